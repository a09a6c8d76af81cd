#include "update/bundle_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/expected.h"
#include "platform/unique_fd.h"

namespace larkspire::update {

namespace {

// The root is depth 0, so a folder at depth 64 is still listed and one at depth 65 fails the
// listing.
constexpr int kMaxDepth = 64;

// Only ENOENT and ENOTDIR count as missing. A refused link or a permission error leaves the flag
// false, so callers can tell an absent file from one that could not be opened.
TreeError systemError(const std::string& step, int error) {
    return {error == ENOENT || error == ENOTDIR,
            step + "失败（" + platform::Error::fromErrno(error).message + "）"};
}

// Stands in for the root's empty prefix, so that an error text still names a folder.
std::string shown(const std::string& relative) {
    return relative.empty() ? std::string(".") : relative;
}

// Splits at each slash and keeps empty parts, so that openInside can refuse them: "a//b" gives
// "a", "", "b", and "a/" gives "a", "". Even an empty text gives one empty part, so the result is
// never empty and back() may be used on it.
std::vector<std::string> components(const std::string& relative) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t slash = relative.find('/', start);
        if (slash == std::string::npos)
            slash = relative.size();
        parts.push_back(relative.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// Opens root/relative for reading: every folder on the way is opened with
// O_NOFOLLOW, so a link anywhere below root is refused, not followed. The last
// component must be a regular file.
Result<platform::UniqueFd, TreeError> openInside(const std::filesystem::path& root,
                                                 const std::string& relative,
                                                 struct stat& info) {
    // No O_NOFOLLOW here: the root itself may be reached through a link, and the ban on links
    // starts with the first component below it.
    platform::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return systemError("打开 " + root.string(), errno);
    const std::vector<std::string> parts = components(relative);
    // Stops before the last part, which is opened separately as a file. For "a/b/c" the loop opens
    // a and then b.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // ".." is a real directory entry, not a link, so O_NOFOLLOW would not stop it from leading
        // out of root.
        if (parts[i].empty() || parts[i] == "." || parts[i] == "..")
            return TreeError{false, "路径不对：" + relative};
        platform::UniqueFd next(
            ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return systemError("打开 " + relative, errno);
        // Closes the parent folder; next was already opened relative to it, so the parent is no
        // longer needed.
        dir = std::move(next);
    }
    const std::string& name = parts.back();
    if (name.empty() || name == "." || name == "..")
        return TreeError{false, "路径不对：" + relative};
    // O_NONBLOCK: a FIFO planted in the bundle must not hang the check.
    platform::UniqueFd fd(
        ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return systemError("打开 " + relative, errno);
    // Asks the open descriptor, not the path, so the type, size and mode belong to the very file
    // that the caller goes on to read, even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0)
        return systemError("读取 " + relative, errno);
    if (!S_ISREG(info.st_mode))
        return TreeError{false, relative + " 不是普通文件"};
    return fd;
}

}  // namespace

Result<std::vector<TreeEntry>, TreeError> listTree(const std::filesystem::path& root,
                                                   std::size_t maxEntries) {
    platform::UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd)
        return systemError("打开 " + root.string(), errno);

    // A folder still to be listed. It owns an open descriptor, and prefix is its path below the
    // root, empty for the root itself.
    struct Pending {
        platform::UniqueFd fd;
        std::string prefix;
        int depth;
    };
    // An explicit stack instead of recursion. The visiting order does not matter because the
    // entries are sorted at the end.
    std::vector<Pending> stack;
    stack.push_back({std::move(rootFd), std::string(), 0});
    std::vector<TreeEntry> entries;
    while (!stack.empty()) {
        Pending folder = std::move(stack.back());
        stack.pop_back();
        // fdopendir takes the descriptor over; keep our own for openat.
        const int listFd = ::dup(folder.fd.get());
        if (listFd < 0)
            return systemError("列出 " + shown(folder.prefix), errno);
        DIR* stream = ::fdopendir(listFd);
        if (!stream) {
            // Saved first, because close() may overwrite errno.
            const int error = errno;
            ::close(listFd);
            return systemError("列出 " + shown(folder.prefix), error);
        }
        // Closes the stream, and with it the duplicated descriptor, on every way out of this
        // round, including the early error returns.
        struct DirCloser {
            DIR* d;
            ~DirCloser() { ::closedir(d); }
        } closer{stream};
        while (true) {
            // readdir returns null both at the end and on an error, and leaves errno alone at the
            // end. Without this reset an old errno value would look like a failed listing.
            errno = 0;
            const dirent* item = ::readdir(stream);
            if (!item) {
                if (errno != 0)
                    return systemError("列出 " + shown(folder.prefix), errno);
                break;
            }
            const std::string name = item->d_name;
            if (name == "." || name == "..")
                continue;
            TreeEntry entry;
            entry.path = folder.prefix.empty() ? name : folder.prefix + "/" + name;
            struct stat info {};
            // Looks at the entry itself, so a link is recorded as a link and not as whatever it
            // points to.
            if (::fstatat(folder.fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                return systemError("读取 " + entry.path, errno);
            entry.mode = static_cast<std::uint32_t>(info.st_mode & 07777);
            if (S_ISREG(info.st_mode)) {
                entry.type = TreeEntry::Type::file;
                entry.size = static_cast<std::uint64_t>(info.st_size);
            } else if (S_ISDIR(info.st_mode)) {
                entry.type = TreeEntry::Type::directory;
                if (folder.depth + 1 > kMaxDepth)
                    return TreeError{false, "文件夹层次太深：" + entry.path};
                // Opened with O_NOFOLLOW although the entry was just seen to be a folder: if it
                // has been replaced by a link since, the open fails instead of leaving the tree.
                platform::UniqueFd child(::openat(folder.fd.get(), name.c_str(),
                                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!child)
                    return systemError("打开 " + entry.path, errno);
                stack.push_back({std::move(child), entry.path, folder.depth + 1});
            } else if (S_ISLNK(info.st_mode)) {
                entry.type = TreeEntry::Type::link;
                std::string target(4096, '\0');
                const ssize_t n =
                    ::readlinkat(folder.fd.get(), name.c_str(), target.data(), target.size());
                if (n < 0)
                    return systemError("读取链接 " + entry.path, errno);
                // readlinkat writes no terminating NUL; the returned count alone gives the length
                // of the link text.
                target.resize(static_cast<std::size_t>(n));
                entry.target = std::move(target);
            } else {
                // FIFOs, sockets and devices are listed without being opened, which leaves the
                // decision about them to the caller.
                entry.type = TreeEntry::Type::other;
            }
            entries.push_back(std::move(entry));
            // Tested after adding, so exactly maxEntries entries are accepted and the next one
            // fails the listing.
            if (entries.size() > maxEntries)
                return TreeError{false, "文件太多"};
        }
    }
    // Plain byte order on the whole path, so results do not depend on the order of the file
    // system. A folder's contents need not follow it directly: "a", "a-b", "a/b" is sorted, since
    // "-" comes before "/".
    std::sort(entries.begin(), entries.end(),
              [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
    return entries;
}

Result<std::string, TreeError> readTreeFile(const std::filesystem::path& root,
                                            const std::string& relative,
                                            std::size_t maxBytes) {
    struct stat info {};
    auto fd = openInside(root, relative, info);
    if (!fd)
        return fd.error();
    // Refuses a large file before any of it is read. The test inside the loop is still needed,
    // because the file can grow after fstat.
    if (static_cast<std::uint64_t>(info.st_size) > maxBytes)
        return TreeError{false, relative + " 太大"};
    std::string bytes;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd.value().get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return systemError("读取 " + relative, errno);
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // Checked after each block, so at most one buffer of 65536 bytes is held beyond the limit.
        if (bytes.size() > maxBytes)
            return TreeError{false, relative + " 太大"};
    }
    return bytes;
}

Result<FileDigest, TreeError> hashTreeFile(const std::filesystem::path& root,
                                           const std::string& relative,
                                           FileHasher& hasher) {
    struct stat info {};
    auto fd = openInside(root, relative, info);
    if (!fd)
        return fd.error();
    auto hash = hasher.hash(fd.value().get());
    if (!hash)
        return systemError("读取 " + relative, hash.error());
    FileDigest digest;
    digest.sha256 = hash->sha256;
    digest.size = hash->size;
    digest.mode = static_cast<std::uint32_t>(info.st_mode & 07777);
    return digest;
}

std::optional<std::uint16_t> elfMachine(const std::filesystem::path& file) {
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    // Just enough of the header: 16 identification bytes, the two-byte type, then e_machine at
    // offsets 18 and 19.
    unsigned char header[20];
    std::size_t filled = 0;
    // read may deliver less than asked for, so this goes on until the 20 bytes are there. A file
    // that ends sooner yields nothing.
    while (filled < sizeof header) {
        const ssize_t n = ::read(fd.get(), header + filled, sizeof header - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        filled += static_cast<std::size_t>(n);
    }
    if (header[0] != 0x7f || header[1] != 'E' || header[2] != 'L' || header[3] != 'F')
        return std::nullopt;
    // Byte 5 tells the byte order of the file. In a little-endian file the bytes 0x3E 0x00 give
    // 0x003E, which is 62; a big-endian file stores the same number as 0x00 0x3E.
    if (header[5] == 1)  // ELFDATA2LSB
        return static_cast<std::uint16_t>(header[18] | (header[19] << 8));
    if (header[5] == 2)  // ELFDATA2MSB
        return static_cast<std::uint16_t>((header[18] << 8) | header[19]);
    return std::nullopt;
}

bool isWritableByUser(const std::filesystem::path& path) {
    return ::access(path.c_str(), W_OK) == 0;
}

// A failed statvfs gives false, so false does not prove that the mount is writable.
bool isOnReadOnlyMount(const std::filesystem::path& path) {
    struct statvfs info {};
    return ::statvfs(path.c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

}  // namespace larkspire::update
