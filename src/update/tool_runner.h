// The one way the update code runs a system tool: no shell, empty standard
// input, standard output and standard error collected together, the tool ended
// at its time-out. Blocks the calling thread; several calls may run at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace larkspire::update {

struct ToolResult {
    // The exit code, or the number of the signal that ended the tool; -1 when it
    // could not be started.
    std::int32_t status = -1;
    // What the tool printed (invalid UTF-8 replaced), or why it did not start.
    std::string out;
};

inline constexpr double kDefaultToolTimeout = 600;

// Starts executable (an absolute path) with arguments (without the program
// name) and this process's environment. Its output is read on a serial queue
// of its own, so a tool that fills the pipe never blocks itself. At the
// time-out the tool is sent SIGTERM; one that still runs 10 s later is killed.
// When the output is not complete 5 s after the exit (a descendant keeps the
// pipe open), out is empty.
ToolResult runTool(const std::string& executable,
                   const std::vector<std::string>& arguments,
                   double timeout = kDefaultToolTimeout);

// Copies an application bundle as a whole (modes, links and times kept, a
// copy-on-write clone where the file system can) to destination, which must
// not exist yet: "cp -a --reflink=auto -T -- source destination".
ToolResult copyBundle(const std::filesystem::path& source,
                      const std::filesystem::path& destination,
                      double timeout);

}  // namespace larkspire::update
