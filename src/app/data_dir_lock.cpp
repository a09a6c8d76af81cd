#include <unistd.h>

#include <charconv>
#include <system_error>

#include "app/single_instance.h"
#include "platform/private_file.h"

namespace larkspire::app {

namespace {
constexpr std::size_t kHolderBytes = 32;
constexpr std::size_t kReadLimit = 4096;
}  // namespace

DataDirLock::DataDirLock(std::filesystem::path file) : file_(file), lock_(std::move(file)) {}

DataDirLock::~DataDirLock() {
    unlock();
}

bool DataDirLock::tryLock(pid_t pid) {
    if (held_)
        return true;
    openError_.reset();
    // A folder made here gets ordinary permissions; a failure shows in the open.
    std::error_code ignored;
    std::filesystem::create_directories(file_.parent_path(), ignored);
    // The platform lock opens the file O_NOFOLLOW and takes it only when it is
    // a regular file of ours, so a planted link or foreign file is refused.
    const platform::Expected<bool> taken = lock_.tryLock();
    if (!taken.ok()) {
        openError_ = taken.error();
        return true;
    }
    if (!taken.value())
        return false;
    held_ = true;
    const std::string text = std::to_string(pid) + "\n";
    if (::ftruncate(lock_.fd(), 0) == 0)
        (void)!::pwrite(lock_.fd(), text.data(), text.size(), 0);
    return true;
}

std::optional<pid_t> DataDirLock::holder() const {
    auto content = platform::readFile(file_, kReadLimit);
    if (!content.ok())
        return std::nullopt;
    std::string_view text(content.value());
    if (text.size() > kHolderBytes)
        text = text.substr(0, kHolderBytes);
    // Only ASCII can spell a number; anything else is no holder.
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
    lock_.unlock();
    held_ = false;
}

}  // namespace larkspire::app
