// The update helper's side of a trial: watching the new version until the trial
// is decided, and rolling back to the previous version.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "update/update_log.h"
#include "update_helper/bundle_swap.h"
#include "update_helper/data_snapshot.h"
#include "update_helper/file_ops.h"
#include "update_helper/helper_internal.h"
#include "update_helper/proc.h"
#include "update_helper/rollback_policy.h"
#include "update_helper/trial_client.h"
#include "update_helper/trial_recovery.h"
#include "update_helper/update_helper.h"

namespace larkspire::update_helper {

namespace fs = std::filesystem;
using helper_internal::asDirectory;
using helper_internal::removeQuietly;
using update::UpdateLog;

namespace {

constexpr double kAppGrace = 10;
constexpr double kOtherGrace = 5;
constexpr double kAskingAppGrace = 5;

void sleepSeconds(double seconds) {
    // Never a busy loop, whatever the hook says.
    const double clamped = std::isfinite(seconds) ? std::clamp(seconds, 0.01, 3600.0) : 0.5;
    std::this_thread::sleep_for(std::chrono::duration<double>(clamped));
}

std::int32_t ownPID() {
    return static_cast<std::int32_t>(::getpid());
}

}  // namespace

std::int32_t UpdateHelper::rollbackRequested(const InstallPlan& plan) {
    // The plan names the application that asked; the trial must be about that
    // very bundle.
    files_ = files_.forBundle(asDirectory(plan.appPath));
    const std::optional<TrialRecord> trial = files_.readTrial();
    if (!trial || trial->toVersion != plan.toVersion) {
        UpdateLog::log("没有正在试用的更新，不需要恢复");
        return 1;
    }
    const fs::path installed = asDirectory(trial->appPath);
    if (!Proc::waitGone(plan.appPID, hooks_.waitForApp))
        (void)Proc::stop(plan.appPID, installed, kAskingAppGrace);
    (void)removeFile(files_.plan());

    const RollbackOutcome outcome = rollback(plan.reason.value_or("新版本没有正常启动"), true);
    // The application that asked was stopped above: a trial that turned out
    // healthy gets it back.
    if (outcome == RollbackOutcome::committed)
        hooks_.launch(installed, trial->launchArgs);
    return 0;
}

std::int32_t UpdateHelper::watch(update::Date since) {
    for (;;) {
        const std::optional<TrialRecord> trial = files_.readTrial();
        if (!trial) {
            UpdateLog::log("试用记录不见了，停止看护");
            return 1;
        }
        std::optional<bool> appAlive;
        if (trial->appPID)
            appAlive = *trial->appPID > 0 && Proc::alive(*trial->appPID);

        const TrialDecision decision =
            RollbackPolicy::decide(*trial, update::Date::now(), since, appAlive);
        switch (decision.kind) {
            case TrialDecision::Kind::wait:
                sleepSeconds(hooks_.poll);
                continue;
            case TrialDecision::Kind::commit:
                commit();
                return 0;
            case TrialDecision::Kind::deferToNextLaunch:
                (void)files_.updateTrial([](TrialRecord& record) { record.helperPID.reset(); });
                UpdateLog::log("新版本还没就绪就被退出了：下次打开时再验证");
                return 0;
            case TrialDecision::Kind::rollback:
                (void)rollback(decision.reason, true);
                return 0;
        }
    }
}

void UpdateHelper::commit() const {
    UpdateTrialClient::commitSelf(files_);
}

UpdateHelper::RollbackOutcome UpdateHelper::rollback(const std::string& reason, bool relaunch) {
    // Claim the trial: from here on the application no longer marks it healthy.
    // A claim of a rollback that was cut short keeps the first one's reason.
    std::optional<TrialRecord> record;
    bool wasHealthy = false;
    files_.withLock([&] {
        record = files_.readTrial();
        if (!record)
            return;
        if (record->healthy) {
            wasHealthy = true;
            return;
        }
        record->rollingBack = true;
        record->helperPID = ownPID();
        if (!record->rollbackReason)
            record->rollbackReason = reason;
        (void)files_.write(*record, files_.trial());
    });
    if (!record)
        return RollbackOutcome::abandoned;
    if (wasHealthy) {
        UpdateLog::log("新版本 " + record->toVersion + " 在最后一刻已正常启动：保留，不回滚");
        commit();
        return RollbackOutcome::committed;
    }

    UpdateLog::log("更新到 " + record->toVersion + " 未成功（" + *record->rollbackReason +
                   "），恢复到 " + record->fromVersion);
    const fs::path installed = asDirectory(record->appPath);

    // Only processes whose executables lie inside the installed bundle are
    // stopped (Proc::stop checks), and never this helper.
    if (record->appPID && *record->appPID != ownPID())
        (void)Proc::stop(*record->appPID, installed, kAppGrace);
    if (record->backendPID && *record->backendPID != ownPID())
        (void)Proc::stop(*record->backendPID, installed, kAppGrace);
    for (pid_t pid : Proc::running(installed))
        (void)Proc::stop(pid, installed, kOtherGrace);

    std::optional<std::string> unusableLock;
    DataLock dataLock = lockData(hooks_.lockWait, &unusableLock);
    if (!dataLock) {
        UpdateLog::log(unusableLock
                           ? "数据目录的锁文件不能用（" + *unusableLock +
                                 "）：这次不恢复（新版本下次打开时再处理）"
                           : "Larkspire 仍在使用数据目录：这次不恢复（新版本下次打开时再处理）");
        (void)files_.updateTrial([](TrialRecord& trial) {
            trial.rollingBack.reset();
            trial.helperPID.reset();
            trial.rollbackReason.reset();
        });
        return RollbackOutcome::abandoned;
    }
    const bool restored = finishRollback(*record);
    dataLock.reset();

    if (restored && relaunch)
        hooks_.launch(installed, record->launchArgs);
    return RollbackOutcome::rolledBack;
}

namespace {

// Clones and aside folders that a restore cut short left behind, whoever made
// them. Called once the databases are in place: what they hold is then either
// a copy of the snapshot or the data the restore replaced.
void removeRestoreLeftovers(const UpdateFiles& files) {
    std::error_code ec;
    for (fs::directory_iterator it(files.dataDir(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        for (std::string_view entry : DataSnapshot::names) {
            if (name.starts_with("." + std::string(entry) + ".restore-"))
                (void)removeFile(it->path());
        }
    }
    for (fs::directory_iterator it(files.dir(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with("aside-"))
            removeQuietly(it->path());
    }
}

}  // namespace

bool UpdateHelper::finishRollback(const TrialRecord& record) {
    const fs::path installed = asDirectory(record.appPath);
    const fs::path previous = asDirectory(record.backupPath);
    const std::string reason = record.rollbackReason.value_or("新版本没有正常启动");
    const fs::path snapshot = files_.snapshotURL(record);

    // Restored once, recorded at once: the restore runs again only when it did
    // not get to its end, never over data that a restored version has changed.
    bool dataRestored = false;
    if (record.dataRestored) {
        dataRestored = *record.dataRestored;
    } else {
        const fs::path aside = files_.dir() / ("aside-" + std::to_string(ownPID()));
        const auto restoreError =
            DataSnapshot::restore(files_.dataDir(), snapshot, record.snapshotFiles, aside);
        dataRestored = !restoreError;
        if (restoreError) {
            UpdateLog::log(restoreError->message() + "：数据保持原样，快照保留在 " +
                           snapshot.string());
        } else {
            removeRestoreLeftovers(files_);
        }
        (void)files_.updateTrial([&](TrialRecord& trial) { trial.dataRestored = dataRestored; });
    }

    // A crash after the swap back leaves the previous version at appPath and the
    // new one (or nothing) at the backup's place: the swap is done then.
    using TrialRecovery::versionAt;
    const bool swappedBack = previous != installed &&
                             versionAt(installed) == std::optional(record.fromVersion) &&
                             versionAt(previous) != std::optional(record.fromVersion);
    bool appRestored = swappedBack;
    bool previousRemains = false;
    if (!swappedBack && previous == installed) {
        // A record that names the installed bundle as its own backup has nothing
        // to swap back; swapping and deleting "the new version" would delete the
        // only application.
        UpdateLog::log("没能换回 " + record.fromVersion + "，旧版本也不在了");
    } else if (!swappedBack) {
        if (auto swapError = BundleSwap::swap(previous, installed)) {
            previousRemains = pathExists(previous);
            UpdateLog::log(
                swapError->message() + "：没能换回 " + record.fromVersion +
                (previousRemains ? "，旧版本留在 " + previous.string() : "，旧版本也不在了"));
        } else {
            appRestored = true;
        }
    }
    if (appRestored)
        removeQuietly(previous);  // the new version lies there, or what is left of it

    RolledBack rolledBack;
    rolledBack.fromVersion = record.fromVersion;
    rolledBack.toVersion = record.toVersion;
    rolledBack.reason = reason;
    rolledBack.dataRestored = dataRestored;
    rolledBack.at = update::Date::now();
    rolledBack.appRestored = appRestored;
    if (!dataRestored)
        rolledBack.snapshotPath = snapshot.string();
    if (previousRemains)
        rolledBack.previousApp = previous.string();
    (void)files_.write(rolledBack, files_.rolledBack());

    markFailed(record.toVersion);

    // The snapshot goes before the record: a crash in between leaves a record
    // that says the data was restored, and the next finish ends the same.
    files_.withLock([&] {
        if (dataRestored)
            removeQuietly(snapshot);
        if (appRestored) {
            (void)removeFile(files_.trial());
        } else if (auto trial = files_.readTrial()) {
            trial->rollingBack.reset();
            trial->rollbackFailed = true;
            trial->helperPID.reset();
            (void)files_.write(*trial, files_.trial());
        }
    });

    if (dataRestored && appRestored) {
        UpdateLog::log("已恢复到 " + record.fromVersion + "，数据库也已恢复到更新前");
        return true;
    }
    UpdateLog::log("恢复没有全部完成：不自动打开 Larkspire，下次打开时说明情况");
    return false;
}

}  // namespace larkspire::update_helper
