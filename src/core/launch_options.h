// The options the application takes from its command line: where the data and
// log directories are, whether the data directory was chosen there, and whether
// the web inspector is allowed. Parsed once per process; parsing never fails and
// ignores what it does not understand.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace larkspire::core {

struct LaunchOptions {
    std::filesystem::path dataDir;
    std::filesystem::path logDir;
    bool customDataDir = false;          // "--data-dir" was given, even with an empty value
    std::optional<std::string> uiRoute;  // never set from the command line
    bool webInspector = false;           // "--inspect"

    // What parsing needs from the system; injectable so that tests do not
    // depend on the real home folder or working directory.
    struct Context {
        std::filesystem::path home;              // "~" expands to this
        std::filesystem::path dataHome;          // $XDG_DATA_HOME
        std::filesystem::path stateHome;         // $XDG_STATE_HOME
        std::filesystem::path workingDirectory;  // relative values are taken against it

        static Context current();
    };

    // args is the full argument list, the program path first.
    static LaunchOptions parse(const std::vector<std::string>& args);
    static LaunchOptions parse(const std::vector<std::string>& args, const Context& context);

    // Hands the process arguments over; main() calls it first thing. Without it,
    // shared() reads them from /proc/self/cmdline.
    static void setProcessArguments(int argc, const char* const* argv);

    // The process-wide options, parsed on first use (thread-safe) and then fixed.
    static const LaunchOptions& shared();

    bool operator==(const LaunchOptions&) const = default;
};

// "--data-dir" and "--log-dir" with their paths when the data directory came
// from the command line, else nothing: how an update helper starts us again.
std::vector<std::string> updateLaunchArgs(const std::filesystem::path& dataDir,
                                          const std::filesystem::path& logDir,
                                          bool customDataDir);

}  // namespace larkspire::core
