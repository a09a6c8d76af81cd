#include "core/launch_options.h"

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/paths.h"

namespace larkspire::core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDataDirOption = "--data-dir";
constexpr std::string_view kLogDirOption = "--log-dir";
constexpr std::string_view kInspectFlag = "--inspect";

bool startsWithDashes(std::string_view argument) {
    return argument.starts_with("--");
}

// "~" and "~/…" expand to the home folder; the path is made absolute against
// the working directory and normalised lexically. Symbolic links are never
// resolved: the entries beside the data directory are named after the path as
// given, and only the lock is placed beside the resolved one.
fs::path optionPath(const std::string& value, const LaunchOptions::Context& context) {
    fs::path path;
    if (value == "~") {
        path = context.home;
    } else if (value.starts_with("~/")) {
        path = context.home / value.substr(2);
    } else {
        path = value;
    }
    if (path.is_relative())
        path = context.workingDirectory / path;
    path = path.lexically_normal();
    if (path.has_relative_path() && !path.has_filename())
        path = path.parent_path();
    return path;
}

std::vector<std::string> argumentsFromProc() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string::size_type start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::mutex& argumentsMutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<std::vector<std::string>>& handedArguments() {
    static std::optional<std::vector<std::string>> arguments;
    return arguments;
}

}  // namespace

LaunchOptions::Context LaunchOptions::Context::current() {
    std::error_code error;
    fs::path cwd = fs::current_path(error);
    if (error)
        cwd = "/";
    return {platform::homeDirectory(), platform::xdgDataHome(), platform::xdgStateHome(), cwd};
}

LaunchOptions LaunchOptions::parse(const std::vector<std::string>& args) {
    return parse(args, Context::current());
}

LaunchOptions LaunchOptions::parse(const std::vector<std::string>& args, const Context& context) {
    std::map<std::string, std::string, std::less<>> values;
    std::set<std::string, std::less<>> flags;

    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& argument = args[i];
        if (auto equals = argument.find('=');
            equals != std::string::npos && startsWithDashes(argument)) {
            // Whatever the name: "--inspect=1" is a value, not the flag.
            values[argument.substr(0, equals)] = argument.substr(equals + 1);
        } else if ((argument == kDataDirOption || argument == kLogDirOption) &&
                   i + 1 < args.size()) {
            values[argument] = args[++i];  // taken as it stands, even when it begins with "--"
        } else if (startsWithDashes(argument)) {
            flags.insert(argument);  // also a value option that stands last without its value
        }
    }

    LaunchOptions options;
    options.dataDir = context.dataHome / "Larkspire";
    options.logDir = context.stateHome / "Larkspire" / "logs";
    if (auto it = values.find(kDataDirOption); it != values.end()) {
        options.customDataDir = true;
        if (!it->second.empty())
            options.dataDir = optionPath(it->second, context);
    }
    if (auto it = values.find(kLogDirOption); it != values.end() && !it->second.empty()) {
        options.logDir = optionPath(it->second, context);
    }
    options.webInspector = flags.contains(kInspectFlag);
    return options;
}

void LaunchOptions::setProcessArguments(int argc, const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc && argv[i] != nullptr; ++i)
        args.emplace_back(argv[i]);
    std::lock_guard lock(argumentsMutex());
    handedArguments() = std::move(args);
}

const LaunchOptions& LaunchOptions::shared() {
    static const LaunchOptions options = [] {
        std::optional<std::vector<std::string>> args;
        {
            std::lock_guard lock(argumentsMutex());
            args = handedArguments();
        }
        return parse(args ? *args : argumentsFromProc());
    }();
    return options;
}

std::vector<std::string> updateLaunchArgs(const std::filesystem::path& dataDir,
                                          const std::filesystem::path& logDir,
                                          bool customDataDir) {
    if (!customDataDir)
        return {};
    return {"--data-dir", dataDir.string(), "--log-dir", logDir.string()};
}

}  // namespace larkspire::core
