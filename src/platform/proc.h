// Queries about other processes through /proc, and stopping one with a grace
// period. A zombie (exited, not yet reaped) counts as gone everywhere here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace larkspire::platform {

// True while a process with this id exists and has not exited: kill(pid, 0)
// succeeds or fails only for lack of permission (another user's process is
// alive), and its state is not zombie. Ids of 0 or less are never alive.
bool isProcessAlive(pid_t pid);

// readlink("/proc/<pid>/exe"): the executable's path, or nothing when the
// process is gone or its link cannot be read (another user's process, a kernel
// thread). A deleted executable reads as its old path followed by " (deleted)".
std::optional<std::filesystem::path> processExecutable(pid_t pid);

// "/proc/<pid>/cmdline" split at its NUL bytes (argv[0] first); nothing when it
// cannot be read, empty for a zombie or a kernel thread.
std::optional<std::vector<std::string>> processArguments(pid_t pid);

// Every process id listed in /proc, in the order listed.
std::vector<pid_t> listProcessIds();

// Blocks until the process is gone (true) or the timeout passes (false); true at
// once for ids of 0 or less.
bool waitProcessGone(pid_t pid, std::chrono::milliseconds timeout);

// SIGTERM, then up to grace for the process to go, then SIGKILL and up to 5 s
// more. True when the process is gone (also when it never existed). The
// signals go through a pidfd taken first, so a recycled id is never hit.
bool stopProcess(pid_t pid, std::chrono::milliseconds grace);

}  // namespace larkspire::platform
