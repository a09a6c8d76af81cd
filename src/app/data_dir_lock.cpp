#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "app/single_instance.h"

namespace larkspire::app {

DataDirLock::DataDirLock(std::filesystem::path file) : file_(std::move(file)) {}

DataDirLock::~DataDirLock() {
    unlock();
}

bool DataDirLock::tryLock(pid_t pid) {
    if (held_)
        return true;
    if (!fd_.valid()) {
        openError_.reset();
        // Ordinary permissions for a folder made here; a failure shows in the open.
        std::error_code ignored;
        std::filesystem::create_directories(file_.parent_path(), ignored);
        const int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            openError_ = platform::Error::fromErrno(errno);
            return true;
        }
        fd_.reset(fd);
    }
    int result;
    do {
        result = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0)
        return false;
    held_ = true;
    // Only a regular file of our own gets truncated and our pid.
    struct stat info {};
    if (::fstat(fd_.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
        if (::ftruncate(fd_.get(), 0) == 0) {
            const std::string text = std::to_string(pid) + "\n";
            (void)!::pwrite(fd_.get(), text.data(), text.size(), 0);
        }
    }
    return true;
}

std::optional<pid_t> DataDirLock::holder() const {
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    char buffer[32];
    ssize_t count;
    do {
        count = ::read(fd, buffer, sizeof buffer);
    } while (count < 0 && errno == EINTR);
    ::close(fd);
    if (count <= 0)
        return std::nullopt;
    std::string_view text(buffer, static_cast<std::size_t>(count));
    // Must be valid UTF-8 to count; trim blanks and line ends.
    for (unsigned char c : text) {
        if (c >= 0x80)
            return std::nullopt;
    }
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1)
        return std::nullopt;
    return static_cast<pid_t>(value);
}

void DataDirLock::unlock() {
    if (!fd_.valid())
        return;
    if (held_)
        ::flock(fd_.get(), LOCK_UN);
    fd_.reset();
    held_ = false;
}

}  // namespace larkspire::app
