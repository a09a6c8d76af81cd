#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/main_queue.h"

namespace larkspire::platform {

namespace {

ExitStatus statusFromSiginfo(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED)
        return ExitStatus{false, info.si_status};
    return ExitStatus{true, info.si_status};  // CLD_KILLED, CLD_DUMPED
}

// RAII for the posix_spawn attribute objects.
struct SpawnAttributes {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnAttributes() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnAttributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

}  // namespace

// State shared by the ChildProcess object and its reaper thread. The reaper
// outlives the object when the child runs longer.
struct ChildProcess::Shared {
    pid_t pid = -1;
    UniqueFd stdinPipe;
    UniqueFd stdoutPipe;
    UniqueFd stderrPipe;

    // Guards everything below and the reaping itself: signal() checks and
    // sends under it, so it never reaches a process id that was reaped and
    // could have been reused.
    mutable std::mutex mutex;
    std::condition_variable exitedCondition;
    bool reaped = false;
    ExitStatus status;
    bool exitReported = false;  // the reaper's post has run on the main queue
    std::function<void(ExitStatus)> onExit;

    // The status once the child has exited, also while it is an unreaped
    // zombie (read without reaping). Called with mutex held.
    std::optional<ExitStatus> statusLocked() const {
        if (reaped)
            return status;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            return statusFromSiginfo(info);
        }
        return std::nullopt;
    }

    static void reportExit(const std::shared_ptr<Shared>& shared) {
        std::function<void(ExitStatus)> callback;
        ExitStatus status;
        {
            std::lock_guard lock(shared->mutex);
            shared->exitReported = true;
            callback = std::move(shared->onExit);
            shared->onExit = nullptr;
            status = shared->status;
        }
        if (callback)
            callback(status);
    }

    static void reap(const std::shared_ptr<Shared>& shared) {
        siginfo_t info{};
        int result;
        // Wait for the exit without consuming it: the pid stays ours until the
        // waitpid below, which runs under the mutex signal() takes.
        do {
            info = siginfo_t{};
            result = ::waitid(P_PID, static_cast<id_t>(shared->pid), &info, WEXITED | WNOWAIT);
        } while (result != 0 && errno == EINTR);
        {
            std::lock_guard lock(shared->mutex);
            if (result == 0) {
                shared->status = statusFromSiginfo(info);
                int ignored = 0;
                while (::waitpid(shared->pid, &ignored, 0) < 0 && errno == EINTR) {
                }
            } else {
                // Someone else reaped it (a stray waitpid(-1) in a library);
                // the real status is lost.
                shared->status = ExitStatus{false, -1};
            }
            shared->reaped = true;
        }
        shared->exitedCondition.notify_all();
        MainQueue::post([shared] { reportExit(shared); });
    }
};

ChildProcess::ChildProcess(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

ChildProcess::~ChildProcess() {
    // The owner is going away: its exit callback must not run any more.
    std::lock_guard lock(shared_->mutex);
    shared_->onExit = nullptr;
}

Expected<std::unique_ptr<ChildProcess>> ChildProcess::spawn(SpawnOptions options) {
    if (options.executable.empty() || options.executable.front() != '/') {
        return Error{EINVAL, "executable is not an absolute path: " + options.executable};
    }
    auto shared = std::make_shared<Shared>();
    SpawnAttributes spawn;

    // Descriptors that must be closed in the parent once the child has them.
    std::vector<UniqueFd> childEnds;
    UniqueFd* parentEnds[3] = {&shared->stdinPipe, &shared->stdoutPipe, &shared->stderrPipe};
    const Stdio* streams[3] = {&options.in, &options.out, &options.err};
    for (int target = 0; target < 3; ++target) {
        const Stdio& stream = *streams[target];
        int source = -1;
        switch (stream.kind) {
            case Stdio::Kind::Null:
                if (int rc = posix_spawn_file_actions_addopen(&spawn.actions, target, "/dev/null",
                                                              target == 0 ? O_RDONLY : O_WRONLY, 0);
                    rc != 0) {
                    return Error::fromErrno(rc);
                }
                continue;
            case Stdio::Kind::Pipe: {
                auto pipe = makePipe();
                if (!pipe)
                    return pipe.error();
                if (target == 0) {
                    *parentEnds[target] = std::move(pipe->write);
                    childEnds.push_back(std::move(pipe->read));
                } else {
                    *parentEnds[target] = std::move(pipe->read);
                    childEnds.push_back(std::move(pipe->write));
                }
                source = childEnds.back().get();
                break;
            }
            case Stdio::Kind::Fd: {
                // A private duplicate above 2, so that one stream's dup2 can never
                // overwrite the source of another (err = the parent's fd 1, …).
                int copy = ::fcntl(stream.fd, F_DUPFD_CLOEXEC, 3);
                if (copy < 0)
                    return Error::fromErrno(errno);
                childEnds.emplace_back(copy);
                source = copy;
                break;
            }
        }
        if (int rc = posix_spawn_file_actions_adddup2(&spawn.actions, source, target); rc != 0) {
            return Error::fromErrno(rc);
        }
    }
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3); rc != 0) {
        return Error::fromErrno(rc);
    }
    if (options.workingDirectory) {
        if (int rc = posix_spawn_file_actions_addchdir_np(&spawn.actions,
                                                          options.workingDirectory->c_str());
            rc != 0) {
            return Error::fromErrno(rc);
        }
    }

    // Every signal to its default action and nothing blocked, whatever this
    // process (or the calling thread) has set up.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&spawn.attr, &all);
    posix_spawnattr_setsigmask(&spawn.attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.newSession)
        flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&spawn.attr, flags);

    std::vector<char*> argv;
    argv.push_back(options.executable.data());
    for (auto& argument : options.arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : options.environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // glibc reports a failed chdir or exec through the return value as well.
    int rc = ::posix_spawn(&pid, options.executable.c_str(), &spawn.actions, &spawn.attr,
                           argv.data(), envp.data());
    if (rc != 0)
        return Error::fromErrno(rc);
    shared->pid = pid;
    childEnds.clear();

    try {
        std::thread([shared] { Shared::reap(shared); }).detach();
    } catch (const std::system_error& error) {
        // Without a reaper the child would stay a zombie: end it now.
        ::kill(pid, SIGKILL);
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
        return Error{error.code().value(), "cannot start the reaper thread"};
    }
    return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(shared)));
}

pid_t ChildProcess::pid() const {
    return shared_->pid;
}

UniqueFd& ChildProcess::stdinPipe() {
    return shared_->stdinPipe;
}
UniqueFd& ChildProcess::stdoutPipe() {
    return shared_->stdoutPipe;
}
UniqueFd& ChildProcess::stderrPipe() {
    return shared_->stderrPipe;
}

bool ChildProcess::isRunning() const {
    std::lock_guard lock(shared_->mutex);
    return !shared_->statusLocked().has_value();
}

std::optional<ExitStatus> ChildProcess::exitStatus() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->statusLocked();
}

void ChildProcess::setOnExit(std::function<void(ExitStatus)> onExit) {
    bool postNow = false;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->onExit = std::move(onExit);
        postNow = shared_->exitReported && shared_->onExit;
    }
    if (postNow) {
        MainQueue::post([shared = shared_] { Shared::reportExit(shared); });
    }
}

std::optional<ExitStatus> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mutex);
    shared_->exitedCondition.wait_for(lock, timeout, [this] { return shared_->reaped; });
    return shared_->statusLocked();
}

bool ChildProcess::signal(int signo) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->statusLocked())
        return false;
    return ::kill(shared_->pid, signo) == 0;
}

std::vector<std::string> environmentEntries(const Environment& environment) {
    std::vector<std::string> entries;
    entries.reserve(environment.size());
    for (const auto& [name, value] : environment) {
        std::string entry;
        entry.reserve(name.size() + 1 + value.size());
        entry.append(name).append("=").append(value);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

}  // namespace larkspire::platform
