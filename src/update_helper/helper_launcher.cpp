#include "update_helper/helper_launcher.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/child_process.h"
#include "platform/private_file.h"

namespace larkspire::update_helper {

namespace HelperLauncher {

namespace {

constexpr const char* kPassedOn[] = {
    "HOME",
    "USER",
    "LOGNAME",
    "TMPDIR",
    "LANG",
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "XDG_RUNTIME_DIR",
    "DBUS_SESSION_BUS_ADDRESS",
    "XAUTHORITY",
    "XDG_CONFIG_HOME",
    "XDG_DATA_HOME",
    "XDG_STATE_HOME",
    "XDG_CACHE_HOME",
};

constexpr const char* kSetsid = "/usr/bin/setsid";
constexpr std::chrono::seconds kOpenWait{60};

update::UpdateError startFailure(const std::string& text) {
    return update::UpdateError::install("无法启动更新助手（" + text + "）");
}

std::string errorText(const platform::Error& error) {
    // The system's text for its number; this layer's own refusals carry code 0.
    return error.code != 0 ? platform::Error::fromErrno(error.code).message : error.message;
}

// Detached children are reaped by their own reaper thread while this process
// lives; dropping the handle neither waits for nor stops them.
update::Result<pid_t, platform::Error> start(platform::SpawnOptions options) {
    auto child = platform::ChildProcess::spawn(std::move(options));
    if (!child)
        return child.error();
    return (*child)->pid();
}

}  // namespace

std::vector<std::string> environment(const EnvironmentLookup& lookup) {
    std::vector<std::string> entries{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    for (const char* name : kPassedOn) {
        if (auto value = lookup(name))
            entries.push_back(std::string(name) + "=" + *value);
    }
    return entries;
}

update::Result<pid_t, update::UpdateError> spawn(const std::string& executable,
                                                 const std::string& mode,
                                                 const std::filesystem::path& dataDir,
                                                 const std::filesystem::path& log) {
    (void)platform::makePrivateDir(log.parent_path());
    if (executable.empty())
        return startFailure(platform::Error::fromErrno(ENOENT).message);
    auto logFd = platform::openPrivateForAppend(log);
    if (!logFd)
        return startFailure(errorText(logFd.error()));

    platform::SpawnOptions options;
    options.executable = executable;
    options.arguments = {"--update-helper", mode, dataDir.string()};
    options.environment = environment(platform::environmentValue);
    options.in = platform::Stdio::null();
    options.out = platform::Stdio::from(logFd->get());
    options.err = platform::Stdio::from(logFd->get());
    options.newSession = true;
    auto pid = start(std::move(options));
    if (!pid)
        return startFailure(errorText(pid.error()));
    return *pid;
}

std::optional<std::string> openApp(const std::filesystem::path& bundle,
                                   const std::vector<std::string>& arguments) {
    const std::string executable = (bundle / "Contents/MacOS/Larkspire").string();
    if (::access(executable.c_str(), X_OK) != 0)
        return platform::Error::fromErrno(errno).message;
    // setsid forks once more and its first process exits at once, so the
    // application ends up a child of init (or the session's subreaper), in a
    // session of its own, never a child of the helper.
    platform::SpawnOptions options;
    options.executable = kSetsid;
    options.arguments = {"--fork", executable};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = environment(platform::environmentValue);
    options.newSession = true;  // standard streams stay on /dev/null
    auto child = platform::ChildProcess::spawn(std::move(options));
    if (!child)
        return child.error().message;
    auto status = (*child)->waitFor(kOpenWait);
    if (!status) {
        (*child)->signal(SIGKILL);
        return std::string("setsid did not return");
    }
    if (status->code != 0 || status->signalled)
        return "setsid: status " + std::to_string(status->value());
    return std::nullopt;
}

}  // namespace HelperLauncher

}  // namespace larkspire::update_helper
