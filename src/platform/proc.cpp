#include "platform/proc.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

#include "platform/private_file.h"
#include "platform/unique_fd.h"

namespace larkspire::platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollInterval{100};
constexpr std::chrono::milliseconds kKillWait{5000};

std::string procPath(pid_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The state letter of /proc/<pid>/stat: "pid (comm) S …", where comm may hold
// spaces and parentheses, so the state follows the last ')'.
std::optional<char> processState(pid_t pid) {
    auto stat = readFile(procPath(pid, "stat"), 4096);
    if (!stat)
        return std::nullopt;
    // For "7 (a) b) S 1" the last ')' is at index 7 and the state letter at 9; a text that ends
    // before that letter gives nothing.
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size())
        return std::nullopt;
    return (*stat)[close + 2];
}

// Waits on a pidfd, which turns readable when the process exits.
bool waitPidfd(int pidfd, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Rounded up: a poll cut short to whole milliseconds would end the
        // wait (a grace, say) before its time.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd entry{pidfd, POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready > 0)
            return true;
        if (ready == 0 && Clock::now() >= deadline)
            return false;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// Through syscall(): glibc's <sys/pidfd.h> lacks C linkage for C++ callers.
int openPidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int signalPidfd(int pidfd, int signo) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0));
}

}  // namespace

bool isProcessAlive(pid_t pid) {
    if (pid <= 0)
        return false;
    if (::kill(pid, 0) != 0 && errno != EPERM)
        return false;
    auto state = processState(pid);
    // Unreadable (hidden by the /proc mount, or just gone): ask kill() again.
    if (!state)
        return ::kill(pid, 0) == 0 || errno == EPERM;
    return *state != 'Z' && *state != 'X';
}

std::optional<std::filesystem::path> processExecutable(pid_t pid) {
    if (pid <= 0)
        return std::nullopt;
    std::string link = procPath(pid, "exe");
    char target[PATH_MAX + 1];
    ssize_t length = ::readlink(link.c_str(), target, PATH_MAX);
    if (length <= 0)
        return std::nullopt;
    // readlink() adds no terminating NUL, so the length it returned sets the end of the string.
    return std::filesystem::path(std::string(target, static_cast<size_t>(length)));
}

std::optional<std::vector<std::string>> processArguments(pid_t pid) {
    if (pid <= 0)
        return std::nullopt;
    auto cmdline = readFile(procPath(pid, "cmdline"), std::size_t{4} << 20);
    if (!cmdline)
        return std::nullopt;
    std::vector<std::string> arguments;
    size_t start = 0;
    // An empty argument is kept: "a\0\0b\0" gives "a", "" and "b". The last NUL leaves start at
    // the size, so no extra empty argument follows.
    while (start < cmdline->size()) {
        size_t end = cmdline->find('\0', start);
        if (end == std::string::npos)
            end = cmdline->size();
        arguments.push_back(cmdline->substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

std::vector<pid_t> listProcessIds() {
    std::vector<pid_t> ids;
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return ids;
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (*name < '1' || *name > '9')
            continue;
        long value = 0;
        bool numeric = true;
        for (const char* c = name; *c; ++c) {
            // Checked before the multiplication: a value of at most 214748364 takes one more digit
            // and reaches at most 2147483649, which the comparison with INT_MAX below then sorts
            // out.
            if (*c < '0' || *c > '9' || value > INT_MAX / 10) {
                numeric = false;
                break;
            }
            value = value * 10 + (*c - '0');
        }
        if (numeric && value <= INT_MAX)
            ids.push_back(static_cast<pid_t>(value));
    }
    ::closedir(dir);
    return ids;
}

bool waitProcessGone(pid_t pid, std::chrono::milliseconds timeout) {
    if (pid <= 0)
        return true;
    auto deadline = Clock::now() + timeout;
    // The process is checked before the deadline, so a timeout of 0 still checks once. With 250 ms
    // the checks fall near 0, 100, 200 and 300 ms, and the last one gives up.
    while (isProcessAlive(pid)) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

bool stopProcess(pid_t pid, std::chrono::milliseconds grace) {
    if (!isProcessAlive(pid))
        return true;
    UniqueFd pidfd(openPidfd(pid));
    if (!pidfd) {
        if (errno == ESRCH)
            return true;
        // No pidfd (an old kernel): plain signals by id.
        ::kill(pid, SIGTERM);
        if (waitProcessGone(pid, grace))
            return true;
        ::kill(pid, SIGKILL);
        return waitProcessGone(pid, kKillWait);
    }
    // Check again now that the id is pinned: it may have exited meanwhile.
    if (!isProcessAlive(pid))
        return true;
    // Only ESRCH ends the attempt here; after another failure, such as EPERM, the wait and the
    // SIGKILL still follow.
    if (signalPidfd(pidfd.get(), SIGTERM) != 0 && errno == ESRCH)
        return true;
    if (waitPidfd(pidfd.get(), grace))
        return true;
    if (signalPidfd(pidfd.get(), SIGKILL) != 0 && errno == ESRCH)
        return true;
    return waitPidfd(pidfd.get(), kKillWait);
}

}  // namespace larkspire::platform
