// The records through which the application, the update helper and the next
// launch hand an update over: "plan.json", "trial.json" and "rolledback.json".
// Each is one compact JSON object with sorted keys; an optional field without a
// value is left out; a required field that is missing, null or of another type
// makes the whole record undecodable; unknown keys are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/date.h"

namespace larkspire::update_helper {

using update::Date;

struct InstallPlan {
    std::string appPath;
    std::optional<std::string> stagedPath;
    std::string fromVersion;
    std::string toVersion;
    std::int32_t appPID = 0;
    bool relaunch = false;
    double deadline = 180;
    std::vector<std::string> launchArgs;
    std::optional<std::string> logPath;
    std::optional<std::string> reason;
    std::optional<std::string> pinnedTeam;
    std::optional<std::string> minMacOS;

    bool operator==(const InstallPlan&) const = default;

    std::string encode() const;
    static std::optional<InstallPlan> decode(std::string_view bytes);
};

class UpdateFiles;

struct TrialRecord {
    std::string fromVersion;
    std::string toVersion;
    std::string appPath;
    std::string backupPath;
    std::vector<std::string> snapshotFiles;
    std::optional<std::int32_t> helperPID;
    Date started;
    std::int64_t launches = 0;
    std::optional<std::int32_t> appPID;
    std::optional<std::int32_t> backendPID;
    bool healthy = false;
    bool quitByUser = false;
    double deadline = 180;
    std::vector<std::string> launchArgs;
    std::optional<std::string> snapshotDir;
    std::optional<bool> rollingBack;
    std::optional<bool> rollbackFailed;
    // Written by a rollback as it goes, so that whoever finds it cut short can
    // finish it as it would have: why it began, and whether the databases were
    // put back (set once the restore has ended, either way).
    std::optional<std::string> rollbackReason;
    std::optional<bool> dataRestored;

    bool operator==(const TrialRecord&) const = default;

    std::string encode() const;
    static std::optional<TrialRecord> decode(std::string_view bytes);
};

struct RolledBack {
    std::string fromVersion;
    std::string toVersion;
    std::string reason;
    bool dataRestored = false;
    Date at;
    std::optional<bool> appRestored;
    std::optional<bool> notInstalled;
    std::optional<std::string> snapshotPath;
    std::optional<std::string> previousApp;

    bool operator==(const RolledBack&) const = default;

    std::string encode() const;
    static std::optional<RolledBack> decode(std::string_view bytes);
};

}  // namespace larkspire::update_helper
