#include "core/log_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/unique_fd.h"

namespace larkspire::core::logio {
namespace {

namespace fs = std::filesystem;

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

bool writeOnce(int fd, std::string_view bytes) {
    for (;;) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written >= 0)
            return static_cast<std::size_t>(written) == bytes.size();
        if (errno != EINTR)
            return false;
    }
}

std::uint64_t fileSize(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return 0;
    return static_cast<std::uint64_t>(info.st_size);
}

std::optional<std::uint64_t> openFileSize(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

std::string readTail(const fs::path& path, std::size_t maxBytes) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return {};
    off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0)
        return {};
    off_t start = end > static_cast<off_t>(maxBytes) ? end - static_cast<off_t>(maxBytes) : 0;
    if (::lseek(fd.get(), start, SEEK_SET) < 0)
        return {};
    std::string tail;
    tail.reserve(static_cast<std::size_t>(end - start));
    char buffer[8192];
    while (tail.size() < maxBytes) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        tail.append(buffer, static_cast<std::size_t>(got));
    }
    if (tail.size() > maxBytes)
        tail.erase(0, tail.size() - maxBytes);  // grew while reading
    return tail;
}

platform::Expected<void> copyOpenFileAside(int openFd,
                                           const fs::path& source,
                                           const fs::path& temporary,
                                           const fs::path& destination) {
    struct stat openInfo {};
    if (::fstat(openFd, &openInfo) != 0)
        return platform::Error::fromErrno(errno);

    platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in)
        return platform::Error::fromErrno(errno);
    struct stat info {};
    if (::fstat(in.get(), &info) != 0)
        return platform::Error::fromErrno(errno);
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_dev != openInfo.st_dev ||
        info.st_ino != openInfo.st_ino) {
        return platform::Error{EPERM, "backend.log is not the open log file"};
    }

    ::unlink(temporary.c_str());
    platform::UniqueFd out(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        return platform::Error::fromErrno(errno);

    auto fail = [&](int err) -> platform::Expected<void> {
        out.reset();
        ::unlink(temporary.c_str());
        return platform::Error::fromErrno(err);
    };
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(errno);
        if (got == 0)
            break;
        if (!writeAll(out.get(), buffer.data(), static_cast<std::size_t>(got)))
            return fail(errno);
    }
    if (::fsync(out.get()) != 0)
        return fail(errno);
    out.reset();
    if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        int err = errno;
        ::unlink(temporary.c_str());
        return platform::Error::fromErrno(err);
    }
    return {};
}

bool truncate(int fd) {
    return ::ftruncate(fd, 0) == 0;
}

}  // namespace larkspire::core::logio
