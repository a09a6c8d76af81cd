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

// The clean-up at launch of what earlier updates left, run by the application
// while it holds the data directory (on a queue of its own). Nothing while an
// update helper is at work. Files that a process which is gone was writing
// (".NAME.PID.tmp" in the update folder, ".NAME.restore-PID" clones of a
// restore beside the databases) go. Unless a helper is about to start (a fresh
// "plan.json"), the bundles UpdatePlacement::leftovers() finds beside bundle go
// too, one log line each, except one that holds the previous version of a
// trial record (or any bundle while "trial.json" is there but unreadable).
void cleanUp(const UpdateFiles& files, const std::filesystem::path& bundle, update::Date now);

}  // namespace UpdateLaunch

}  // namespace larkspire::update_helper
