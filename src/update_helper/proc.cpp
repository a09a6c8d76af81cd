/*
 * Ties process IDs to a bundle by comparing executable paths. Both sides pass through canonical()
 * and the bundle's side ends in a slash, so the test is a plain text prefix. running() applies it
 * to the system's process list and copies() narrows that result to the main executable. stop()
 * repeats the test itself before it signals, since an ID gathered earlier may have passed to
 * another program.
 */
#include "update_helper/proc.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "platform/proc.h"

namespace larkspire::update_helper {

namespace Proc {

namespace {

constexpr std::string_view kDataVolume = "/System/Volumes/Data";
constexpr const char* kMainExecutable = "Contents/MacOS/Larkspire";

// 0.25 becomes 250 and a negative timeout becomes 0; the cap of 1e9 s gives 1e12 ms, which fits a
// long long.
std::chrono::milliseconds milliseconds(double seconds) {
    // Clamped so that a huge or negative value cannot overflow the duration.
    const double clamped = std::clamp(seconds, 0.0, 1e9);
    return std::chrono::milliseconds(static_cast<long long>(clamped * 1000.0));
}

// The final slash keeps siblings out: "/Apps/A.app/" is no prefix of "/Apps/A.app.old/x", while
// "/Apps/A.app" would be.
std::string bundlePrefix(const std::filesystem::path& bundle) {
    std::string prefix = canonical(bundle.string());
    if (prefix.empty() || prefix.back() != '/')
        prefix += '/';
    return prefix;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool alive(pid_t pid) {
    return platform::isProcessAlive(pid);
}

std::optional<std::string> path(pid_t pid) {
    auto executable = platform::processExecutable(pid);
    if (!executable || executable->empty())
        return std::nullopt;
    return executable->string();
}

std::string canonical(const std::string& path) {
    std::string result = path;
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    // realpath gives null for a path that does not exist; the text then stays as it was passed in.
    if (resolved)
        result = resolved.get();
    // The next character must be a slash: "/System/Volumes/Data/Apps" becomes "/Apps", but
    // "/System/Volumes/Database" stays whole.
    if (result.size() > kDataVolume.size() &&
        result.compare(0, kDataVolume.size(), kDataVolume) == 0 &&
        result[kDataVolume.size()] == '/')
        result.erase(0, kDataVolume.size());
    return result;
}

bool runs(pid_t pid, const std::filesystem::path& bundle) {
    auto executable = path(pid);
    return executable && startsWith(canonical(*executable), bundlePrefix(bundle));
}

std::vector<pid_t> running(const std::filesystem::path& bundle) {
    const std::string prefix = bundlePrefix(bundle);
    const pid_t self = ::getpid();
    std::vector<pid_t> result;
    for (pid_t pid : platform::listProcessIds()) {
        if (pid <= 0 || pid == self)
            continue;
        // Nothing comes back for a process that ended after the listing, so it is left out.
        auto executable = path(pid);
        if (executable && startsWith(canonical(*executable), prefix))
            result.push_back(pid);
    }
    return result;
}

std::vector<pid_t> copies(const std::filesystem::path& bundle) {
    const std::string main = canonical((bundle / kMainExecutable).string());
    std::vector<pid_t> result;
    for (pid_t pid : running(bundle)) {
        auto executable = path(pid);
        if (executable && canonical(*executable) == main)
            result.push_back(pid);
    }
    return result;
}

bool waitGone(pid_t pid, double timeout) {
    return platform::waitProcessGone(pid, milliseconds(timeout));
}

bool stop(pid_t pid, const std::filesystem::path& bundle, double grace) {
    if (pid < 1 || !alive(pid))
        return true;
    auto executable = path(pid);
    if (!executable)
        return true;
    if (!startsWith(canonical(*executable), bundlePrefix(bundle)))
        return true;  // the ID belongs to another program now
    return platform::stopProcess(pid, milliseconds(grace));
}

}  // namespace Proc

}  // namespace larkspire::update_helper
