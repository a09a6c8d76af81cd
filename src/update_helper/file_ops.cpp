/*
 * Carries out the file operations of FileOps with direct system calls and reports failures as
 * error numbers. Copying is the involved part: cloneFile() decides by file type, opens both ends
 * and hands the bytes to copyData(), which tries the cheapest method first. The copy gets its
 * final permissions and is flushed before success is reported, and it is removed on failure.
 * FileOps::system() binds these functions into the one table that callers use by default.
 */
#include "update_helper/file_ops.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "platform/unique_fd.h"

namespace larkspire::update_helper {

namespace {

namespace fs = std::filesystem;

int exchangePaths(const fs::path& a, const fs::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
        return errno;
    return 0;
}

int renamePath(const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Data through the kernel where it can, else through a buffer.
int copyData(int in, int out, off_t size) {
    // Shares the source's blocks instead of copying them. A failure here, whatever the reason,
    // leads to the next method.
    if (::ioctl(out, FICLONE, in) == 0)
        return 0;
    off_t left = size;
    bool rangeWorks = true;
    while (left > 0 && rangeWorks) {
        // The null offsets make the call use and advance both file positions, so the next round
        // continues where this one stopped. A round asks for at most 1 GiB.
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr,
                                      static_cast<size_t>(std::min<off_t>(left, 1 << 30)), 0);
        if (n > 0) {
            left -= n;
            continue;
        }
        if (n == 0)
            break;  // the file shrank meanwhile
        if (errno == EINTR)
            continue;
        // These errors are taken to mean that the method does not work for this pair of files, so
        // the buffer loop gets its turn. Others, such as a full disk, would fail there too.
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
            errno != EBADF)
            return errno;
        // For a 3 GiB file that fails after the first GiB, left is 2 GiB and differs from size, so
        // the error is returned and cloneFile() removes the partial copy.
        if (left != size)
            return errno;  // part copied already: do not mix two methods
        rangeWorks = false;
    }
    if (rangeWorks)
        return 0;
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        // write() may take fewer bytes than asked; done keeps the position within the buffer until
        // the whole piece is out.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return errno;
            done += w;
        }
    }
}

int cloneLink(const fs::path& from, const fs::path& to) {
    // readlink() adds no terminator, so the extra byte leaves room for one after a target of
    // PATH_MAX bytes.
    char target[PATH_MAX + 1];
    ssize_t length = ::readlink(from.c_str(), target, PATH_MAX);
    if (length < 0)
        return errno;
    target[length] = '\0';
    return ::symlink(target, to.c_str()) == 0 ? 0 : errno;
}

int cloneFile(const fs::path& from, const fs::path& to) {
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0)
        return errno;
    if (S_ISLNK(info.st_mode))
        return cloneLink(from, to);
    if (!S_ISREG(info.st_mode))
        return EINVAL;
    platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in)
        return errno;
    // Size and mode are read again from the opened file, since the path may have come to name
    // another file after lstat().
    if (::fstat(in.get(), &info) != 0)
        return errno;
    // O_EXCL makes an existing destination an error. That return comes before the cleanup below,
    // so a file this call did not create is not unlinked.
    platform::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  info.st_mode & 0777));
    if (!out)
        return errno;
    int error = copyData(in.get(), out.get(), info.st_size);
    // The mode given to open() is reduced by the process's umask; fchmod() sets the source's bits
    // exactly.
    if (error == 0 && ::fchmod(out.get(), info.st_mode & 0777) != 0)
        error = errno;
    if (error == 0 && ::fsync(out.get()) != 0)
        error = errno;
    if (error != 0) {
        out.reset();
        ::unlink(to.c_str());
    }
    return error;
}

int syncFolderAt(const fs::path& folder) {
    platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return errno;
    return ::fsync(fd.get()) == 0 ? 0 : errno;
}

}  // namespace

const FileOps& FileOps::system() {
    // The order must match the fields of FileOps: exchange, rename, clone, syncFolder. The
    // function types are the same for the first three, so the compiler would not notice a mix-up.
    static const FileOps ops{exchangePaths, renamePath, cloneFile, syncFolderAt};
    return ops;
}

int removeFile(const fs::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        return 0;
    return errno;
}

bool pathExists(const fs::path& path) {
    struct stat info {};
    // lstat() looks at the link itself. Other failures, such as a folder that may not be searched,
    // also read as "not there".
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace larkspire::update_helper
