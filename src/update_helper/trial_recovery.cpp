/*
 * Judges an interrupted update by comparing the trial record with the version found in the bundle
 * on disk. classify only names the case and changes nothing; undoInstall and finishInstall then
 * delete or rename. Neither of them takes a lock, so they rely on the caller holding it.
 */
#include "update_helper/trial_recovery.h"

#include <cstdio>

#include "update/bundle_facts.h"
#include "update/update_log.h"
#include "update/update_placement.h"
#include "update_helper/file_ops.h"
#include "update_helper/helper_internal.h"

namespace larkspire::update_helper::TrialRecovery {

namespace fs = std::filesystem;
using helper_internal::asDirectory;
using update::UpdateLog;

std::optional<std::string> versionAt(const fs::path& bundle) {
    auto facts = update::BundleFacts::read(bundle);
    if (!facts)
        return std::nullopt;
    return std::move(facts->version);
}

Found classify(const TrialRecord& trial, const std::string& myVersion) {
    if (trial.fromVersion != myVersion || trial.rollbackFailed.value_or(false))
        return Found::leftover;
    const auto installed = versionAt(asDirectory(trial.appPath));
    // An unreadable bundle gives nullopt, which equals no version, so the record counts as
    // leftover.
    if (installed != std::optional(myVersion))
        return Found::leftover;
    // Tested before the launch count: a rollback begun at zero launches would otherwise be undone
    // as an install.
    if (trial.rollingBack.value_or(false))
        return Found::rollbackToFinish;
    // Never launched, and the previous version still at its place: the swap
    // never happened, and the data is as the snapshot has it.
    if (trial.launches == 0)
        return Found::unswappedInstall;
    return Found::leftover;
}

void undoInstall(const UpdateFiles& files, const TrialRecord& trial) {
    UpdateLog::log("安装 " + trial.toVersion + " 没有做完：" + trial.fromVersion +
                   " 保持不动，删除这次安装的记录和数据库快照");
    // The snapshot goes first because the record names it; if this stops in between, the next
    // launch can repeat it.
    helper_internal::removeQuietly(files.snapshotURL(trial));
    (void)removeFile(files.trial());
}

void finishInstall(const UpdateFiles& files, const TrialRecord& trial) {
    if (files.helperRunning())
        return;  // the helper at work finishes its own steps
    const fs::path app = asDirectory(trial.appPath);
    const fs::path backup = asDirectory(trial.backupPath);
    const fs::path staged =
        app.parent_path() / update::UpdatePlacement::stagingName(trial.toVersion);
    // After a swap from 1.0 to 1.1, the name staged for 1.1 holds 1.0. The version test proves
    // that, and an existing backup is left alone.
    if (backup != staged && !pathExists(backup) &&
        versionAt(staged) == std::optional(trial.fromVersion)) {
        if (::rename(staged.c_str(), backup.c_str()) == 0) {
            (void)FileOps::system().syncFolder(app.parent_path());
            UpdateLog::log("旧版本 " + trial.fromVersion + " 暂存为 " + backup.filename().string());
        }
    }
    const auto plan = files.read<InstallPlan>(files.plan());
    // A plan from requestRollback sets no stagedPath and so stays.
    if (plan && plan->stagedPath && plan->toVersion == trial.toVersion)
        (void)removeFile(files.plan());
}

}  // namespace larkspire::update_helper::TrialRecovery
