// The one way this program starts another program: posix_spawn, never a shell.
//
// The child gets exactly the environment given (nothing is inherited), default
// dispositions for every signal and an empty signal mask (a parent that ignores
// or blocks SIGTERM does not pass that on), only descriptors 0–2 open, and the
// working directory given. Each child has its own reaper (no waitpid(-1), no
// SIG_IGN on SIGCHLD); the exit is seen without reaping first, so signal() can
// never hit a reused process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/expected.h"
#include "platform/unique_fd.h"

namespace larkspire::platform {

// How a child ended: its exit code, or the number of the signal that ended it.
struct ExitStatus {
    bool signalled = false;
    int code = 0;  // exit code, or signal number when signalled

    int value() const { return code; }  // "the status" of log lines and errors
    bool operator==(const ExitStatus&) const = default;
};

struct Stdio {
    enum class Kind { Null, Pipe, Fd };
    Kind kind = Kind::Null;
    int fd = -1;  // Kind::Fd: dup'ed onto the child's stream; the caller keeps ownership

    static Stdio null() { return {}; }
    static Stdio pipe() { return {Kind::Pipe, -1}; }
    static Stdio from(int fd) { return {Kind::Fd, fd}; }
};

struct SpawnOptions {
    std::string executable;                // absolute path; also argv[0]
    std::vector<std::string> arguments;    // argv[1…]
    std::vector<std::string> environment;  // "NAME=value", exactly these
    std::optional<std::string> workingDirectory;
    Stdio in = Stdio::null();
    Stdio out = Stdio::null();
    Stdio err = Stdio::null();
    bool newSession = false;  // setsid: detached from our terminal and process group
};

class ChildProcess {
  public:
    // Launches the child. A failure is reported here, with the system's text.
    static Expected<std::unique_ptr<ChildProcess>> spawn(SpawnOptions options);

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Does not stop the child; its reaper goes on until it exits and reaps it.
    // The exit callback is dropped: it never runs once the object is gone.
    ~ChildProcess();

    pid_t pid() const;
    // Parent ends of the pipes asked for (invalid otherwise); callers may take them.
    UniqueFd& stdinPipe();
    UniqueFd& stdoutPipe();
    UniqueFd& stderrPipe();

    // True until the child has exited (a zombie counts as exited).
    bool isRunning() const;
    std::optional<ExitStatus> exitStatus() const;

    // Called once on the main queue when the child has exited (at once, posted,
    // when it already has). Set it before the main loop turns, or accept a post.
    // Setting it again replaces a callback that has not run yet.
    void setOnExit(std::function<void(ExitStatus)> onExit);

    // Blocks up to timeout for the exit; the status when it came.
    std::optional<ExitStatus> waitFor(std::chrono::milliseconds timeout);

    // Sends a signal while the child has not exited; false otherwise.
    bool signal(int signo);

  private:
    struct Shared;
    explicit ChildProcess(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

using Environment = std::map<std::string, std::string>;

// "NAME=value" entries for SpawnOptions::environment.
std::vector<std::string> environmentEntries(const Environment& environment);

// A variable of this process's own environment; nothing when it is unset.
std::optional<std::string> environmentValue(const char* name);

}  // namespace larkspire::platform
