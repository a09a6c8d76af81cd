// The launch-time trial check, run by the entry point before the application
// object exists: when the trial of this version has failed, it starts a
// rollback helper and the process exits without showing a window. It acts only
// while it holds the data directory's lock, so never beside another running
// copy of the application or an update helper at work.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "update_helper/trial_client.h"

namespace larkspire::update_helper {

namespace UpdateLaunch {

// The running application: its bundle and its main executable.
struct RunningApp {
    std::string appPath;     // the bundle, else the executable's folder
    std::string executable;  // empty when unknown

    static RunningApp current();
};

// The verdict early() reached; nullopt when it did not decide (no trial record,
// or the data directory's lock could not be opened or taken), and the update
// controller then asks UpdateTrialClient::atLaunch itself. Set only by early()
// (tests reset it).
std::optional<UpdateTrialClient::AtLaunch>& verdict();

// False when a rollback helper was started and the process must exit now (with
// status 0). Its own failures never stop the launch. Lines logged meanwhile go
// to "update.log" in logDir, with a time stamp.
bool early(const std::filesystem::path& dataDir,
           const std::filesystem::path& logDir,
           const std::string& version,
           const std::vector<std::string>& launchArgs);
bool early(const std::filesystem::path& dataDir,
           const std::filesystem::path& logDir,
           const std::string& version,
           const std::vector<std::string>& launchArgs,
           const RunningApp& app);

}  // namespace UpdateLaunch

}  // namespace larkspire::update_helper
