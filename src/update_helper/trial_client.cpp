#include "update_helper/trial_client.h"

#include <unistd.h>

#include <limits>
#include <string_view>
#include <system_error>

#include "platform/remove_tree.h"
#include "update/update_log.h"
#include "update_helper/helper_launcher.h"
#include "update_helper/proc.h"
#include "update_helper/rollback_policy.h"
#include "update_helper/trial_recovery.h"
#include "update_helper/update_helper.h"

namespace larkspire::update_helper {

namespace UpdateTrialClient {

namespace {

using update::UpdateLog;

// The leading slash makes a match begin at a folder boundary, whatever the bundle itself is
// called.
constexpr std::string_view kMainExecutableSuffix = "/Contents/MacOS/Larkspire";

bool endsWith(std::string_view text, std::string_view suffix) {
    // The size test comes first because the subtraction is unsigned: a text of 5 characters and a
    // suffix of 10 would wrap around, and substr would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool forVersion(const TrialRecord& trial, const std::string& version) {
    return trial.toVersion == version;
}

void removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// The commit itself; the caller holds "trial.lock".
void commitHoldingLock(const UpdateFiles& files) {
    const auto trial = files.readTrial();
    if (!trial)
        return;
    UpdateHelper::removeBackup(*trial);
    (void)platform::removeTree(files.snapshotURL(*trial));
    removeQuietly(files.trial());
    UpdateLog::log("更新到 " + trial->toVersion + " 完成，已删除旧版本 " + trial->fromVersion +
                   " 和数据库快照");
}

}  // namespace

bool helperAlive(const TrialRecord& trial) {
    // This process runs the same executable, so if the helper's number had been reused for it, the
    // path test below would take it for the helper.
    if (!trial.helperPID || *trial.helperPID <= 0 || *trial.helperPID == ::getpid())
        return false;
    const pid_t pid = *trial.helperPID;
    // Alive also counts another user's process (EPERM) and never a zombie.
    if (!Proc::alive(pid))
        return false;
    // The identifier may have been reused by an unrelated program.
    const auto executable = Proc::path(pid);
    // A path that cannot be read counts as no helper.
    return executable && endsWith(*executable, kMainExecutableSuffix);
}

AtLaunch atLaunch(const UpdateFiles& files, const std::string& myVersion) {
    return atLaunch(files, myVersion, ::getpid());
}

AtLaunch atLaunch(const UpdateFiles& files, const std::string& myVersion, pid_t myPID) {
    std::error_code ec;
    // symlink_status does not follow a link, so even a dangling one counts as present here. A
    // launch without a trial ends at this point, before withLock makes a folder or a lock file.
    if (!std::filesystem::exists(std::filesystem::symlink_status(files.trial(), ec)))
        return AtLaunch::none();

    // Carried out of the lambda so that the rollback is finished only after "trial.lock" has been
    // released.
    std::optional<TrialRecord> rollbackToFinish;
    AtLaunch verdict = files.withLock([&]() -> AtLaunch {
        auto trial = files.readTrial();
        if (!trial)
            return AtLaunch::none();
        const bool helper = helperAlive(*trial);
        if (!forVersion(*trial, myVersion)) {
            // A live helper may still be at work on it and owns it then.
            if (helper)
                return AtLaunch::none();
            // "helper.lock" can be held although the record names no live helper. Such a helper
            // keeps an unfinished install or rollback to itself; only a leftover record is still
            // cleared.
            if (files.helperRunning() &&
                TrialRecovery::classify(*trial, myVersion) != TrialRecovery::Found::leftover)
                return AtLaunch::none();
            switch (TrialRecovery::classify(*trial, myVersion)) {
                case TrialRecovery::Found::rollbackToFinish:
                    rollbackToFinish = std::move(trial);
                    break;
                case TrialRecovery::Found::unswappedInstall:
                    TrialRecovery::undoInstall(files, *trial);
                    break;
                case TrialRecovery::Found::leftover:
                    // Left behind by a version that is no longer installed.
                    UpdateLog::log("清理 " + trial->toVersion + " 的试用记录（当前运行 " +
                                   myVersion + "）");
                    removeQuietly(files.trial());
                    break;
            }
            return AtLaunch::none();
        }
        // Runs before any verdict, so that a commit or rollback that follows finds the previous
        // version at the backup place the record names.
        TrialRecovery::finishInstall(files, *trial);
        if (trial->rollbackFailed.value_or(false))
            return AtLaunch::none();
        // A rollback was claimed, yet the new version is still the one running. With no live
        // helper to carry on, it has to be started again; this launch is not counted.
        if (trial->rollingBack.value_or(false)) {
            if (helper)
                return AtLaunch::none();
            return AtLaunch::rollbackNow("上次换回旧版本没有做完");
        }

        // Stops at the largest value, since signed overflow is undefined; a count held there is
        // still above maxLaunches.
        if (trial->launches < std::numeric_limits<std::int64_t>::max())
            trial->launches += 1;
        // What the launch before left behind does not describe this one: its backend is gone, and
        // its quit must not excuse a failure now. A dead helper's number is cleared so that a
        // later process with the same number is not taken for it.
        trial->appPID = myPID;
        trial->backendPID = std::nullopt;
        trial->quitByUser = false;
        if (!helper)
            trial->helperPID = std::nullopt;
        (void)files.write(*trial, files.trial());  // a failed write still gives the verdict

        // With maxLaunches 3, stored counts of 0, 1 and 2 become 1, 2 and 3 and are watched; a
        // stored 3 becomes 4 and asks for a rollback. A healthy trial is exempt from the count.
        if (trial->healthy || trial->launches <= RollbackPolicy::maxLaunches)
            return AtLaunch::watching(!helper, trial->deadline);
        return AtLaunch::rollbackNow(RollbackPolicy::tooManyLaunchesReason());
    });

    if (rollbackToFinish) {
        // This version was swapped back in by a rollback that stopped before
        // its bookkeeping: the notice, the failed list and the snapshot.
        UpdateLog::log("上次换回 " + myVersion + " 没有做完：现在做完");
        (void)UpdateHelper(files).finishRollback(*rollbackToFinish);
        return AtLaunch::none();
    }
    // A trial can be healthy and still uncommitted when its helper died after the health report.
    // The record is read afresh, because the lock was released in between.
    if (verdict.kind == AtLaunch::Kind::watching) {
        const auto again = files.readTrial();
        if (again && again->healthy && !helperAlive(*again)) {
            commitSelf(files);
            return AtLaunch::none();
        }
    }
    return verdict;
}

namespace {

// Open means undecided: neither healthy, nor being rolled back, nor left with a failed rollback.
bool openTrialOf(const TrialRecord& trial, const std::string& myVersion) {
    return forVersion(trial, myVersion) && !trial.healthy && !trial.rollingBack.value_or(false) &&
           !trial.rollbackFailed.value_or(false);
}

}  // namespace

Watcher checkWatcher(const UpdateFiles& files, const std::string& myVersion) {
    // A cheap look first; the record changes only when the helper is gone.
    const auto trial = files.readTrial();
    if (!trial || !openTrialOf(*trial, myVersion))
        return Watcher::over;
    if (helperAlive(*trial))
        return Watcher::watching;
    Watcher found = Watcher::over;
    (void)files.updateTrial([&](TrialRecord& record) {
        // Both tests are repeated under the lock, since the trial may have been decided or a
        // helper recorded after the first look. If the record has vanished, this never runs and
        // found stays over.
        if (!openTrialOf(record, myVersion))
            return;
        if (helperAlive(record)) {
            found = Watcher::watching;
            return;
        }
        record.helperPID.reset();
        found = Watcher::gone;
    });
    return found;
}

void noteBackend(const UpdateFiles& files, std::optional<pid_t> pid, const std::string& myVersion) {
    (void)files.updateTrial([&](TrialRecord& trial) {
        if (forVersion(trial, myVersion))
            trial.backendPID = pid;
    });
}

bool reportHealthy(const UpdateFiles& files, const std::string& myVersion) {
    // Set inside the lambda, so whether health or the rollback came first is settled under the
    // lock and only reported afterwards.
    bool rollbackBegun = false;
    const auto trial = files.updateTrial([&](TrialRecord& record) {
        if (!forVersion(record, myVersion))
            return;
        // A helper that claimed the rollback first wins: the health report comes too late.
        if (record.rollingBack.value_or(false))
            rollbackBegun = true;
        else
            record.healthy = true;
    });
    if (!trial || !forVersion(*trial, myVersion))
        return false;
    if (rollbackBegun) {
        UpdateLog::log("新版本 " + myVersion + " 就绪时，更新助手已经在换回旧版本");
        return false;
    }
    UpdateLog::log("新版本 " + myVersion + " 已正常启动");
    // A live helper is left to end the trial itself. The lock is free again here, as commitSelf
    // requires.
    if (!helperAlive(*trial))
        commitSelf(files);
    return true;
}

void noteQuit(const UpdateFiles& files, const std::string& myVersion) {
    (void)files.updateTrial([&](TrialRecord& trial) {
        // The flag lets RollbackPolicy::decide put off the verdict instead of rolling back when
        // the application is gone; the next counted launch clears it.
        if (forVersion(trial, myVersion) && !trial.healthy)
            trial.quitByUser = true;
    });
}

std::optional<std::string> overdue(const UpdateFiles& files,
                                   const std::string& myVersion,
                                   update::Date launchedAt,
                                   update::Date now) {
    const auto trial = files.readTrial();
    if (!trial || !forVersion(*trial, myVersion))
        return std::nullopt;
    if (helperAlive(*trial) || trial->rollbackFailed.value_or(false) ||
        trial->rollingBack.value_or(false))
        return std::nullopt;
    // This process is the application, so appAlive is true and only the launch count or the
    // deadline can fail the trial. With a deadline of 180 and a launch at second 1000, that
    // happens from second 1180 on.
    TrialDecision decision = RollbackPolicy::decide(*trial, now, launchedAt, true);
    if (decision.kind != TrialDecision::Kind::rollback)
        return std::nullopt;
    return std::move(decision.reason);
}

// A record that was refused stays on disk. A failed removal is ignored, and the next call then
// returns the same record again.
std::optional<RolledBack> takeRolledBack(const UpdateFiles& files) {
    auto record = files.read<RolledBack>(files.rolledBack());
    if (record)
        removeQuietly(files.rolledBack());
    return record;
}

// Does not test whether the trial is healthy: the caller must have settled that, because the
// previous version is deleted here.
void commitSelf(const UpdateFiles& files) {
    files.withLock([&] { commitHoldingLock(files); });
}

bool requestRollback(const UpdateFiles& files,
                     const std::string& version,
                     const std::string& reason,
                     const std::string& appPath,
                     const std::string& executable,
                     const std::vector<std::string>& launchArgs,
                     const std::filesystem::path& log) {
    const auto trial = files.readTrial();
    UpdateLog::log("新版本 " + version + " 没有通过验证（" + reason + "），交给更新助手恢复到 " +
                   (trial ? trial->fromVersion : std::string("上一个版本")));

    InstallPlan plan;
    plan.appPath = appPath;
    // The trial only supplies the previous version's name; without a readable one the plan carries
    // an empty string and is still written.
    plan.fromVersion = trial ? trial->fromVersion : std::string();
    plan.toVersion = version;
    plan.appPID = ::getpid();
    plan.relaunch = true;
    plan.deadline = RollbackPolicy::deadline;
    plan.launchArgs = launchArgs;
    plan.logPath = log.string();
    plan.reason = reason;
    // The plan has to be in place before the helper starts. Its fresh modification time also makes
    // helperPending true until the helper holds its own lock.
    if (!files.write(plan, files.plan())) {
        UpdateLog::log("无法写入恢复计划");
        return false;
    }

    auto helper = HelperLauncher::spawn(executable, "rollback", files.dataDir(), log);
    if (!helper) {
        UpdateLog::log(helper.error().message());
        // A plan left here would make helperPending report a coming helper for up to 600 seconds.
        removeQuietly(files.plan());
        return false;
    }
    return true;
}

}  // namespace UpdateTrialClient

}  // namespace larkspire::update_helper
