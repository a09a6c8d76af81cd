// Queries about the product's processes (whether one lives, what it runs, which
// run from inside a given application bundle) and stopping one with a grace
// period. Built on the platform's /proc layer: a zombie counts as gone. Nothing
// here throws; a process whose executable cannot be read is skipped or left
// alone.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace larkspire::update_helper {

namespace Proc {

// The ID is above 0 and the process exists (also one of another user).
bool alive(pid_t pid);

// The path of its executable, or nothing.
std::optional<std::string> path(pid_t pid);

// Links resolved when the path exists; a path under "/System/Volumes/Data/"
// loses that prefix (its leading "/" stays), so the same file reached both ways
// compares equal.
std::string canonical(const std::string& path);

// The canonical executable path begins with the canonical bundle path and "/".
bool runs(pid_t pid, const std::filesystem::path& bundle);

// The other processes (never this one) whose executables lie inside bundle, in
// the order the system lists them.
std::vector<pid_t> running(const std::filesystem::path& bundle);

// The other processes that run the bundle's main executable
// "Contents/MacOS/Larkspire" (also when started through a link to the bundle).
std::vector<pid_t> copies(const std::filesystem::path& bundle);

// True when the process is gone, false when it still lives at the deadline;
// polls every 0.1 s.
bool waitGone(pid_t pid, double timeout);

// True when no process of bundle is left under pid. A process that is gone, or
// runs something outside the bundle (the ID was reused), is not touched.
// Otherwise SIGTERM, up to grace seconds, then SIGKILL and up to 5 s more.
bool stop(pid_t pid, const std::filesystem::path& bundle, double grace);

}  // namespace Proc

}  // namespace larkspire::update_helper
