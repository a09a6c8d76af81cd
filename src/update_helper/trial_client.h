// The application's side of a trial run of a newly installed version: each
// launch counts itself in "trial.json", records its backend, reports when the
// backend became ready and notes a quit before that; a healthy trial that no
// update helper watches is committed here; a failed one is handed to an update
// helper started in mode "rollback". Every change of "trial.json" is made under
// "trial.lock". Nothing here reports an error: what cannot be read counts as
// absent, what cannot be written is skipped.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "update/date.h"
#include "update_helper/update_files.h"
#include "update_helper/update_records.h"

namespace larkspire::update_helper {

namespace UpdateTrialClient {

// The verdict for one launch of the application.
struct AtLaunch {
    enum class Kind { watching, rollbackNow, none };

    Kind kind = Kind::none;
    // watching: no update helper is alive, so the application tests the
    // deadline itself (overdue()).
    bool selfWatch = false;
    // watching: the trial record's deadline in seconds.
    double deadline = 0;
    // rollbackNow: why.
    std::string reason;

    static AtLaunch watching(bool selfWatch, double deadline) {
        return {Kind::watching, selfWatch, deadline, {}};
    }
    static AtLaunch rollbackNow(std::string reason) {
        return {Kind::rollbackNow, false, 0, std::move(reason)};
    }
    static AtLaunch none() { return {}; }

    bool operator==(const AtLaunch&) const = default;
};

// The trial's update helper lives: the record names a process other than this
// one, it exists (a zombie does not), and it runs some bundle's
// "Contents/MacOS/Larkspire".
bool helperAlive(const TrialRecord& trial);

// Counts this launch in a trial of myVersion and says what to do. Also clears
// a record of another version that no helper watches, and commits a healthy
// trial that no helper watches (then none).
AtLaunch atLaunch(const UpdateFiles& files, const std::string& myVersion, pid_t myPID);
AtLaunch atLaunch(const UpdateFiles& files, const std::string& myVersion);  // this process

// What the running version finds when it looks at the helper watching its trial.
enum class Watcher {
    watching,  // the helper lives
    gone,      // it is gone: the record lost its helperPID, this process watches now
    over,      // no open trial of this version (healthy, rolling back, failed, none)
};
Watcher checkWatcher(const UpdateFiles& files, const std::string& myVersion);

// The backend of this launch started (pid) or is gone (nullopt).
void noteBackend(const UpdateFiles& files, std::optional<pid_t> pid, const std::string& myVersion);

// The backend became ready: marks this version's trial healthy and commits it
// when no helper is alive. False when there is no such trial or a helper has
// already begun to roll it back.
bool reportHealthy(const UpdateFiles& files, const std::string& myVersion);

// The user quits: remembered in a trial of this version that is not healthy yet.
void noteQuit(const UpdateFiles& files, const std::string& myVersion);

// For a self-watching application: the rollback reason once this version's
// trial has failed by launchedAt's deadline; nullopt while it has not, or when a
// helper decides (alive, rolling back, or its rollback failed).
std::optional<std::string> overdue(const UpdateFiles& files,
                                   const std::string& myVersion,
                                   update::Date launchedAt,
                                   update::Date now);

// "rolledback.json", read once: the file is deleted when it decoded.
std::optional<RolledBack> takeRolledBack(const UpdateFiles& files);

// Ends a successful trial under "trial.lock": the previous version's bundle
// (UpdateHelper::removeBackup), the snapshot folder and "trial.json" are
// deleted, and the completion is logged. Nothing when no record decodes. Takes
// "trial.lock" itself: never call it while holding that lock.
void commitSelf(const UpdateFiles& files);

// Writes a rollback plan for version to "plan.json" and starts this executable
// in mode "rollback", its output appended to log. True when the helper was
// started (the caller then quits so that it can proceed); false, with the reason
// logged and no plan left behind, otherwise.
bool requestRollback(const UpdateFiles& files,
                     const std::string& version,
                     const std::string& reason,
                     const std::string& appPath,
                     const std::string& executable,
                     const std::vector<std::string>& launchArgs,
                     const std::filesystem::path& log);

}  // namespace UpdateTrialClient

}  // namespace larkspire::update_helper
