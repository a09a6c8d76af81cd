/*
 * Moves a finished download to its destination and turns failed system calls into texts for the
 * user. A plain rename is tried first; only when source and destination lie on different file
 * systems is the data copied to a hidden partial file in the destination's folder, flushed, and
 * renamed. The destination's name therefore holds either the old file or the complete new one. For
 * moving and removing, an empty optional means success, while for fileSize it means failure.
 */
#include "update/file_move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/expected.h"
#include "platform/unique_fd.h"

namespace larkspire::update {

namespace {

// One write may take fewer bytes than asked, so the loop goes on from where it stopped: if 40960
// of 65536 bytes are taken, the next pass offers 24576. On false, errno is still that of the
// failed write, and copyAcross reads it at once.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies from into a new file beside to, flushes it and renames it over to.
std::optional<std::string> copyAcross(const std::filesystem::path& from,
                                      const std::filesystem::path& to) {
    platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in)
        return systemFailure("无法读取下载的文件", errno);
    // Lies in the destination's folder so that the final rename stays on one file system;
    // "app.zip" gives ".app.zip.partial". A leftover of that name is removed first, because O_EXCL
    // would refuse to open it.
    const std::filesystem::path partial =
        to.parent_path() / ("." + to.filename().string() + ".partial");
    ::unlink(partial.c_str());
    platform::UniqueFd out(
        ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out)
        return systemFailure("无法写入下载的文件", errno);
    // The error number is passed in by value, so it is read before unlink can overwrite errno.
    const auto fail = [&](const char* step, int error) {
        ::unlink(partial.c_str());
        return systemFailure(step, error);
    };
    char buffer[1 << 16];
    while (true) {
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail("无法读取下载的文件", errno);
        }
        if (n == 0)
            break;
        if (!writeAll(out.get(), buffer, static_cast<std::size_t>(n)))
            return fail("无法写入下载的文件", errno);
    }
    // Flushed before the rename; otherwise a crash could leave the final name on incomplete data.
    if (::fsync(out.get()) != 0)
        return fail("无法写入下载的文件", errno);
    // release() hands over the descriptor so that UniqueFd does not close it a second time. The
    // result is checked because some file systems report a late write error only on close.
    if (::close(out.release()) != 0)
        return fail("无法写入下载的文件", errno);
    if (::rename(partial.c_str(), to.c_str()) != 0)
        return fail("无法移动下载的文件", errno);
    // Flushing the folder makes the rename itself durable. A failure here is not reported, since
    // the new file is already in place.
    platform::UniqueFd dir(::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir)
        ::fsync(dir.get());
    ::unlink(from.c_str());
    return std::nullopt;
}

}  // namespace

std::string systemFailure(const std::string& step, int error) {
    return step + "（" + platform::Error::fromErrno(error).message + "）";
}

std::optional<std::string> moveFileIntoPlace(const std::filesystem::path& from,
                                             const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) {
        platform::UniqueFd dir(
            ::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir)
            ::fsync(dir.get());
        return std::nullopt;
    }
    // EXDEV is the one failure that a copy can get around.
    if (errno != EXDEV)
        return systemFailure("无法移动下载的文件", errno);
    return copyAcross(from, to);
}

std::optional<std::string> removeFileIfPresent(const std::filesystem::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0)
        return std::nullopt;
    // lstat judged the name itself, so a link to a folder is unlinked below and its target stays.
    // rmdir takes only an empty folder; one with contents is reported as a failure.
    if (S_ISDIR(st.st_mode)) {
        if (::rmdir(file.c_str()) != 0)
            return systemFailure("无法删除已有的文件", errno);
        return std::nullopt;
    }
    // ENOENT means the file vanished after lstat, which is the wanted outcome.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        return systemFailure("无法删除已有的文件", errno);
    return std::nullopt;
}

std::optional<std::int64_t> fileSize(const std::filesystem::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0)
        return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

}  // namespace larkspire::update
