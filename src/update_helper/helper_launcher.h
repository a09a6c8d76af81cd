// Starting the application's own executable in update-helper mode, detached:
// in its own session, with no descriptor of ours but the log, standard output
// and standard error appended to "update.log", and a small fixed environment.
// Also the helper's way to start the installed application again.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "update/result.h"
#include "update/update_error.h"

namespace larkspire::update_helper {

namespace HelperLauncher {

// Looks up a variable of the environment; nothing when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// "PATH=/usr/bin:/bin:/usr/sbin:/sbin", then HOME, USER, LOGNAME, TMPDIR and
// LANG, then what a desktop program needs to reach the user's session and
// folders (DISPLAY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS,
// XAUTHORITY, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_CACHE_HOME):
// each that is set, as "NAME=value", in this order.
std::vector<std::string> environment(const EnvironmentLookup& lookup);

// Starts executable with "--update-helper", mode and the data directory's path.
// The log's folder is made 0700 when missing; the log is opened for appending
// (0600 when created). Gives the helper's process ID; the caller does not wait
// for it. Fails with UpdateError::install "无法启动更新助手（…）".
update::Result<pid_t, update::UpdateError> spawn(const std::string& executable,
                                                 const std::string& mode,
                                                 const std::filesystem::path& dataDir,
                                                 const std::filesystem::path& log);

// Starts the bundle's "Contents/MacOS/Larkspire" with arguments, detached: in a
// session of its own, standard streams on /dev/null, never a child of this
// process, with the environment above. Nothing once it is on its way, else why
// it could not be started.
std::optional<std::string> openApp(const std::filesystem::path& bundle,
                                   const std::vector<std::string>& arguments);

}  // namespace HelperLauncher

}  // namespace larkspire::update_helper
