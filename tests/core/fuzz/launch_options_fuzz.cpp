// Fuzzes the command line: the input is the argument list as /proc/self/cmdline
// holds it (NUL-separated, the program first). Both folders always come out
// absolute and normalised, and a chosen data directory handed on to an update
// helper as its launch arguments parses back to the same options.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/launch_options.h"

using larkspire::core::LaunchOptions;

namespace {

const LaunchOptions::Context kContext{"/home/user", "/home/user/.local/share",
                                      "/home/user/.local/state", "/work/here"};

bool normalisedAbsolute(const std::filesystem::path& path) {
    if (!path.is_absolute() || path.lexically_normal() != path)
        return false;
    return path == "/" || path.has_filename();  // no trailing "/"
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string all(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    const LaunchOptions options = LaunchOptions::parse(args, kContext);
    if (!normalisedAbsolute(options.dataDir) || !normalisedAbsolute(options.logDir))
        std::abort();
    if (options.uiRoute)
        std::abort();
    std::vector<std::string> handedOn = {"/opt/Larkspire.app/Contents/MacOS/Larkspire"};
    for (std::string& argument :
         larkspire::core::updateLaunchArgs(options.dataDir, options.logDir, options.customDataDir))
        handedOn.push_back(std::move(argument));
    const LaunchOptions again = LaunchOptions::parse(handedOn, kContext);
    if (again.customDataDir != options.customDataDir)
        std::abort();
    if (options.customDataDir &&
        (again.dataDir != options.dataDir || again.logDir != options.logDir))
        std::abort();
    return 0;
}
