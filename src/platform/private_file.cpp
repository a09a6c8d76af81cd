/*
 * Creates, checks, reads and replaces files and folders meant to belong to this user. Writing
 * fills an exclusively created temporary file beside the destination, syncs it and renames it into
 * place, so readers see the old content or the new, not a mixture. openPrivateFolderAt() and
 * readOwnFileAt() open without following a link and then examine the descriptor, so the object
 * checked is the object used. Refusals by policy carry code 0 and a message; other failures carry
 * an errno value.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace larkspire::platform {

namespace fs = std::filesystem;

namespace {

Error refusal(const fs::path& path, const char* why) {
    return Error{0, path.string() + ": " + why};
}

// The policy check on an lstat/fstat result.
Expected<void> checkOwnRegular(const fs::path& path, const struct stat& info) {
    // A link can show up here only when info comes from lstat(); fstat() describes the file that
    // was opened.
    if (S_ISLNK(info.st_mode))
        return refusal(path, "is a symbolic link");
    if (!S_ISREG(info.st_mode))
        return refusal(path, "is not a regular file");
    // The effective user id is compared because it is the one that owns files this process
    // creates.
    if (info.st_uid != ::geteuid())
        return refusal(path, "belongs to another user");
    return {};
}

Expected<void> writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return Error::fromErrno(errno);
        }
        // write() may take only part: if 4,096 of 10,000 bytes went out, the next round sends the
        // remaining 5,904. Empty input succeeds without a call.
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

// Creates the temporary file exclusively, so neither a planted link nor a hard
// link to another file is ever written through. A stale temporary file of our
// own (left by a crash) is removed first; anything else is refused.
Expected<UniqueFd> createTemporary(const fs::path& temporary) {
    // The first round may meet a leftover file and clear it away; the second must succeed, and its
    // error is final.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFd fd(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd)
            return fd;
        if (errno != EEXIST || attempt > 0)
            return Error::fromErrno(errno);
        struct stat info {};
        if (::lstat(temporary.c_str(), &info) != 0)
            continue;  // gone meanwhile: retry
        if (auto own = checkOwnRegular(temporary, info); !own)
            return own.error();
        // ENOENT is fine: somebody else removed the file, and the name is free for the next round.
        if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
            return Error::fromErrno(errno);
    }
    return Error::fromErrno(EEXIST);
}

}  // namespace

Expected<void> makePrivateDir(const fs::path& dir) {
    return makeDirs(dir, 0700);
}

Expected<void> makeDirs(const fs::path& dir, unsigned mode) {
    if (dir.empty())
        return Error::fromErrno(ENOENT);
    fs::path prefix;
    // "/a/b/c" is handled as "/", "/a", "/a/b", "/a/b/c". mkdir() comes first and the look at an
    // existing entry second, so a folder that another process makes in between is accepted.
    // Folders that already exist keep their mode.
    for (const fs::path& component : dir.lexically_normal()) {
        if (component.empty())
            continue;  // the trailing "" of "a/b/"
        prefix /= component;
        if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) == 0) {
            // Exactly this mode whatever the umask says.
            ::chmod(prefix.c_str(), static_cast<mode_t>(mode));
            continue;
        }
        // Saved because the stat() below may overwrite errno.
        int err = errno;
        struct stat info {};
        // An existing component may be a link to a folder (/home → /usr/home).
        if (::stat(prefix.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode))
                return Error::fromErrno(ENOTDIR);
            continue;
        }
        // After EEXIST the error from stat() says more, such as ENOENT for a link that leads
        // nowhere. Otherwise the reason mkdir() gave, such as EACCES, is reported.
        return Error::fromErrno(err == EEXIST ? errno : err);
    }
    return {};
}

fs::path privateTemporaryPath(const fs::path& file, TemporaryName naming) {
    std::string name = "." + file.filename().string();
    if (naming == TemporaryName::WithProcessId)
        name += "." + std::to_string(::getpid());
    // "notes.txt" becomes ".notes.txt.tmp", or ".notes.txt.4321.tmp" with process id 4321. It
    // stays in the same folder because rename() cannot cross file systems.
    name += ".tmp";
    return file.parent_path() / name;
}

Expected<void> writePrivateAtomically(const fs::path& file,
                                      std::string_view bytes,
                                      TemporaryName naming) {
    if (file.filename().empty())
        return Error::fromErrno(EISDIR);
    fs::path folder = file.parent_path();
    if (folder.empty())
        folder = ".";
    (void)makePrivateDir(folder);  // a failure shows in the open below

    fs::path temporary = privateTemporaryPath(file, naming);
    auto fd = createTemporary(temporary);
    if (!fd)
        return fd.error();
    // Used for each failure between creating the temporary file and renaming it; the destination
    // keeps its old content. The error is built before unlink() runs, so its errno is the original
    // one.
    auto fail = [&](Error error) -> Expected<void> {
        ::unlink(temporary.c_str());
        return error;
    };
    // The umask can take bits away from the mode given to open(); this sets exactly 0600.
    if (::fchmod(fd->get(), 0600) != 0)
        return fail(Error::fromErrno(errno));
    if (auto written = writeAll(fd->get(), bytes); !written)
        return fail(written.error());
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // empty or partial file.
    if (::fsync(fd->get()) != 0)
        return fail(Error::fromErrno(errno));
    // Checked because a network file system may report a failed write only at close.
    if (::close(fd->release()) != 0)
        return fail(Error::fromErrno(errno));

    // The rename replaces a link rather than following it, but a destination
    // that is not our own regular file is not ours to replace. A folder is
    // left to the rename, which refuses it with the system's error.
    struct stat info {};
    if (::lstat(file.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
        if (auto own = checkOwnRegular(file, info); !own)
            return fail(own.error());
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0)
        return fail(Error::fromErrno(errno));

    // Make the rename itself durable.
    UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The new content is already in place, so a failure to open or sync the folder is not
    // reported.
    if (directory)
        ::fsync(directory.get());
    return {};
}

Expected<UniqueFd> openPrivateForAppend(const fs::path& file) {
    // O_NONBLOCK keeps a planted FIFO from blocking the open; cleared below.
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    // Exclusive creation tells a new file from an existing one. A new file is given mode 0600; an
    // existing one is reopened without O_CREAT, must pass the ownership check and keeps its mode.
    UniqueFd fd(::open(file.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
    if (fd) {
        ::fchmod(fd.get(), 0600);
    } else {
        if (errno != EEXIST)
            return Error::fromErrno(errno);
        fd.reset(::open(file.c_str(), kFlags));
        if (!fd)
            return Error::fromErrno(errno);
        if (auto own = checkOwnRegularFile(fd.get(), file); !own)
            return own.error();
    }
    // F_SETFL replaces the whole set of status flags, so the current ones are read first; O_APPEND
    // has to survive.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

Expected<void> checkOwnRegularFile(const fs::path& file) {
    struct stat info {};
    // lstat() judges the name itself, so a link is refused even when it leads to this user's own
    // file.
    if (::lstat(file.c_str(), &info) != 0)
        return Error::fromErrno(errno);
    return checkOwnRegular(file, info);
}

Expected<void> checkOwnRegularFile(int fd, const fs::path& file) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return Error::fromErrno(errno);
    return checkOwnRegular(file, info);
}

namespace {

// The rest of an open file, at most maxBytes of it.
Expected<std::string> readOpenFile(int fd, std::size_t maxBytes) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return Error::fromErrno(errno);
    if (S_ISDIR(info.st_mode))
        return Error::fromErrno(EISDIR);
    // Only a regular file has a size worth testing in advance; a pipe or device is bounded by the
    // count in the loop. Exactly maxBytes is accepted.
    if (S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
        return Error::fromErrno(EFBIG);
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return Error::fromErrno(errno);
        }
        if (got == 0)
            break;
        // The size may have grown since fstat; the limit holds for what is read.
        if (content.size() + static_cast<size_t>(got) > maxBytes)
            return Error::fromErrno(EFBIG);
        content.append(buffer, static_cast<size_t>(got));
    }
    return content;
}

Error notPrivateFolder(const fs::path& path) {
    return Error{0, path.string() + " is not a private folder of this user"};
}

}  // namespace

Expected<std::string> readFile(const fs::path& file, std::size_t maxBytes) {
    // O_NOFOLLOW covers the last component only; links in the folders above are followed. Owner
    // and mode are not examined, unlike in readOwnFileAt().
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return Error::fromErrno(errno);
    return readOpenFile(fd.get(), maxBytes);
}

Expected<UniqueFd> openPrivateFolderAt(int parent, const fs::path& path, MissingFolder missing) {
    const fs::path name = path.filename();
    // The name must be a plain entry of the parent: "." would open the parent itself and ".." the
    // folder above it. The rest of path serves only for messages.
    if (name.empty() || name == "." || name == "..")
        return notPrivateFolder(path);
    // EEXIST is no failure, because whatever is already there has to pass the same checks as a new
    // folder.
    if (missing == MissingFolder::Create && ::mkdirat(parent, name.c_str(), 0700) != 0 &&
        errno != EEXIST)
        return Error::fromErrno(errno);
    UniqueFd folder(
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        // A link and a plain file both make this open fail, so the entry is examined to name a
        // link clearly. The first error is saved because fstatat() may change errno.
        const int err = errno;
        struct stat link {};
        if (::fstatat(parent, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(link.st_mode))
            return Error{0, path.string() + " is a symbolic link"};
        return Error::fromErrno(err);
    }
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0)
        return Error::fromErrno(errno);
    if (!S_ISDIR(info.st_mode))
        return notPrivateFolder(path);
    if (info.st_uid != ::geteuid())
        return Error{0, path.string() + " belongs to another user"};
    // 077 covers group and others: 0755 leaves 055 and is closed to 0700, while 0700 leaves 0 and
    // is not touched.
    if ((info.st_mode & 077) != 0 && ::fchmod(folder.get(), 0700) != 0)
        return Error::fromErrno(errno);
    return folder;
}

Expected<UniqueFd> openPrivateFolder(const fs::path& dir, MissingFolder missing) {
    fs::path folder = dir;
    while (folder.has_parent_path() && folder.filename().empty())
        folder = folder.parent_path();  // "a/b/" names b
    fs::path parentPath = folder.parent_path();
    if (parentPath.empty())
        parentPath = ".";
    UniqueFd parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent)
        return Error::fromErrno(errno);
    struct stat info {};
    if (::fstat(parent.get(), &info) != 0)
        return Error::fromErrno(errno);
    // Whoever controls the parent can exchange the folder inside it, so the parent must belong to
    // this user or to root.
    if (info.st_uid != ::geteuid()) {
        if (info.st_uid != 0)
            return Error{0, parentPath.string() + " belongs to another user"};
        // 022 is write access for group and others. A root-owned parent with mode 1777 passes,
        // since the sticky bit keeps users from renaming or removing each other's entries; 0755
        // passes too, but 0777 is refused.
        if ((info.st_mode & 022) != 0 && (info.st_mode & S_ISVTX) == 0)
            return Error{0, parentPath.string() + " can be changed by other users"};
    }
    return openPrivateFolderAt(parent.get(), folder, missing);
}

Expected<std::string> readOwnFileAt(int dir, const fs::path& path, std::size_t maxBytes) {
    // O_NONBLOCK keeps a planted FIFO from blocking the open.
    UniqueFd fd(::openat(dir, path.filename().c_str(),
                         O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        // O_NOFOLLOW reports a link in the last component as ELOOP, which becomes a refusal with a
        // clear message.
        if (errno == ELOOP)
            return refusal(path, "is a symbolic link");
        return Error::fromErrno(errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return Error::fromErrno(errno);
    if (auto own = checkOwnRegular(path, info); !own)
        return own.error();
    // Others may read the file but not write it: 0644 leaves 0 and passes, 0664 leaves 020 and is
    // refused.
    if ((info.st_mode & 022) != 0)
        return refusal(path, "can be changed by other users");
    return readOpenFile(fd.get(), maxBytes);
}

}  // namespace larkspire::platform
