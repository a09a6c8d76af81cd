// The install of a staged new version after the application has quit.

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <variant>

#include "update/bundle_facts.h"
#include "update/code_check.h"
#include "update/offer_decision.h"
#include "update/semver.h"
#include "update/staged_check.h"
#include "update/update_log.h"
#include "update/update_placement.h"
#include "update_helper/bundle_swap.h"
#include "update_helper/data_snapshot.h"
#include "update_helper/file_ops.h"
#include "update_helper/helper_internal.h"
#include "update_helper/proc.h"
#include "update_helper/update_helper.h"

namespace larkspire::update_helper {

namespace fs = std::filesystem;
using helper_internal::asDirectory;
using helper_internal::kBundleID;
using helper_internal::removeQuietly;
using update::UpdateLog;

namespace {

// Drops the fraction for log texts: 12.9 becomes "12" and -0.5 becomes "0". NaN and values beyond
// the 64-bit range are handled first because converting them to an integer is undefined.
std::string wholeSeconds(double seconds) {
    if (std::isnan(seconds))
        return "0";
    constexpr double kLimit = 9.2e18;  // below the largest 64-bit integer
    if (seconds >= kLimit)
        return std::to_string(std::numeric_limits<std::int64_t>::max());
    if (seconds <= -kLimit)
        return std::to_string(std::numeric_limits<std::int64_t>::min());
    return std::to_string(static_cast<std::int64_t>(seconds));
}

std::string problemText(const DataSnapshot::Problem& problem) {
    if (const auto* error = std::get_if<update::UpdateError>(&problem))
        return error->message();
    return std::get<platform::Error>(problem).message;
}

// Line breaks of the probe's output: LF, VT, FF, CR, NEL, LINE SEPARATOR and
// PARAGRAPH SEPARATOR. Pieces are trimmed of blanks and tabs; empty ones go.
std::vector<std::string> outputLines(const std::string& out) {
    std::vector<std::string> lines;
    std::string current;
    // Ends the current piece. A piece of blanks alone is dropped, which also makes CR LF count as
    // one break: the piece between the two is empty.
    const auto finish = [&] {
        std::size_t begin = current.find_first_not_of(" \t");
        if (begin != std::string::npos) {
            std::size_t end = current.find_last_not_of(" \t");
            lines.push_back(current.substr(begin, end - begin + 1));
        }
        current.clear();
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            finish();
        } else if (out.compare(i, 2, "\xC2\x85") == 0) {
            finish();
            // The loop's own ++i skips one byte, so a separator of two bytes needs one more here,
            // and one of three bytes needs two more below.
            i += 1;
        } else if (out.compare(i, 3, "\xE2\x80\xA8") == 0 ||
                   out.compare(i, 3, "\xE2\x80\xA9") == 0) {
            finish();
            i += 2;
        } else {
            current += c;
        }
    }
    // The last line may come without a line break.
    finish();
    return lines;
}

}  // namespace

// Gives the reason why the plan cannot be used, or nothing when it passes. It reads bundles but
// changes nothing, so install() can call it before it waits or takes a lock.
std::optional<std::string> UpdateHelper::validate(const InstallPlan& plan) const {
    const fs::path app = asDirectory(plan.appPath);
    if (!plan.appPath.starts_with("/") || app.extension() != ".app")
        return "App 路径不对";
    const auto facts = update::BundleFacts::read(app);
    if (!facts)
        return "App 路径不对";
    if (facts->bundleID != kBundleID)
        return "不是 Larkspire";
    // A plan without a staged bundle passes here; install() refuses it separately.
    if (!plan.stagedPath)
        return std::nullopt;
    const fs::path staged = asDirectory(*plan.stagedPath);
    // The staged bundle must lie beside the application under the name that belongs to toVersion.
    // This ties the plan to one expected place, and keeps the later swap and backup rename within
    // one folder.
    if (staged.parent_path() != app.parent_path() ||
        staged.filename() != update::UpdatePlacement::stagingName(plan.toVersion))
        return "新版本的位置不对";
    const auto stagedFacts = update::BundleFacts::read(staged);
    if (!stagedFacts || stagedFacts->bundleID != facts->bundleID)
        return "新版本不是 Larkspire";
    return std::nullopt;
}

// Judges the staged bundle shortly before the swap, when the application has quit and the data
// lock is held. The order is facts, signature, trial run: the staged program is not started until
// the checks that merely read it have passed.
std::optional<std::string> UpdateHelper::recheck(const fs::path& staged,
                                                 const InstallPlan& plan) const {
    const auto version = update::SemVer::parse(plan.toVersion);
    if (!version)
        return "版本号不对（" + plan.toVersion + "）";
    if (auto problem = update::StagedCheck::problem(
            update::BundleFacts::read(staged), std::string(kBundleID), *version,
            plan.minMacOS.value_or(""), update::SemVer::parse(plan.fromVersion), hooks_.os,
            update::DataVersionGuard::local(files_.dataDir())))
        return problem;

    const update::SigningInfo running = hooks_.running();
    const auto team = update::CodeCheck::requiredTeam(running, plan.pinnedTeam);
    std::optional<std::string> requirement;
    // Without a required team there is no requirement to test against, and the verdict below rests
    // on the two signatures and the pinned team.
    if (team)
        requirement = update::CodeCheck::requirement(*team, std::string(kBundleID));
    const update::SigningInfo candidate = update::CodeCheck::inspect(staged, requirement);
    const auto verdict =
        update::CodeCheck::verdict(running, candidate, plan.pinnedTeam, std::string(kBundleID));
    if (verdict.kind == update::CodeCheck::Verdict::Kind::reject)
        return verdict.reason;

    const ProbeResult probe = hooks_.probe(staged);
    const std::string expected = "Larkspire " + plan.toVersion;
    if (probe.status == 0) {
        // One matching line is enough, so the program may print other lines as well. The match is
        // exact: for toVersion "2.1.0" the line "Larkspire 2.1.0-beta" does not count.
        for (const std::string& line : outputLines(probe.out)) {
            if (line == expected)
                return std::nullopt;
        }
    }
    std::string detail;
    // A negative status means the probe could not be run, a positive one is its exit code, and 0
    // means it ran but did not print the expected line.
    if (probe.status < 0)
        detail = "无法运行";
    else if (probe.status > 0)
        detail = "退出码 " + std::to_string(probe.status);
    else
        detail = "版本不对";
    return "新版本在这台电脑上运行不起来（" + detail + "）";
}

// Runs the whole install: check the plan, wait for the application to quit, take the data lock,
// check the bundle, write the trial record, take the snapshot, swap. Up to the swap a failure
// leaves the old version in place. Returns 1 when nothing was installed, 0 when installed without
// a relaunch, else the result of watch().
std::int32_t UpdateHelper::install(const InstallPlan& plan) {
    const fs::path app = asDirectory(plan.appPath);
    UpdateLog::log("安装 " + plan.toVersion + "（当前 " + plan.fromVersion + "）" +
                   (plan.relaunch ? "，完成后打开新版本" : "，下次打开时验证"));

    // A plan without a staged bundle has nothing to install: refused like a plan
    // that fails its check, before any file is touched.
    std::optional<std::string> problem = validate(plan);
    if (!problem && !plan.stagedPath)
        problem = "没有要安装的新版本";
    if (problem) {
        UpdateLog::log("安装计划不对，已放弃：" + *problem);
        (void)removeFile(files_.plan());
        // The application may have quit for this install, so it is opened again even though the
        // plan is refused, but not before the old process is gone and not unless a readable bundle
        // stands at the path.
        if (plan.relaunch && Proc::waitGone(plan.appPID, hooks_.waitForApp) &&
            update::BundleFacts::read(app))
            hooks_.launch(app, plan.launchArgs);
        return 1;
    }
    const fs::path staged = asDirectory(*plan.stagedPath);
    // From here on every record read is checked against the bundle installed.
    files_ = files_.forBundle(app);

    // The old process still runs, so there is nothing to open again, and its bundle must not be
    // exchanged under it.
    if (!Proc::waitGone(plan.appPID, hooks_.waitForApp)) {
        UpdateLog::log("Larkspire（PID " + std::to_string(plan.appPID) + "）" +
                       wholeSeconds(hooks_.waitForApp) + " 秒内没有退出，放弃这次安装");
        return 1;
    }

    // Tells two failures apart: a text here means the lock file itself cannot be used; without
    // one, the lock is held and the application counts as open again.
    std::optional<std::string> unusableLock;
    DataLock dataLock = lockData(hooks_.lockWait, &unusableLock);
    if (!dataLock) {
        UpdateLog::log(unusableLock
                           ? "数据目录的锁文件不能用（" + *unusableLock +
                                 "）：这次不安装，旧版本保持不动"
                           : "Larkspire 又打开了（数据目录正在使用）：这次不安装，旧版本保持不动");
        (void)removeFile(files_.plan());
        return 1;
    }

    waitForBackend(app);

    // The data lock covers one data directory. A copy started with another one does not hold it,
    // yet runs from the same bundle, so running processes are looked for as well.
    const std::vector<pid_t> copies = Proc::copies(app);
    if (!copies.empty()) {
        std::string ids;
        for (pid_t pid : copies)
            ids += (ids.empty() ? "" : "、") + std::to_string(pid);
        // failed is false because the new version is not to blame: the staged bundle stays and the
        // version is not marked.
        return giveUp(plan,
                      "另一个 Larkspire（PID " + ids + "，另一个数据目录）正在用这个 App 运行",
                      false, dataLock);
    }

    // Here the new version itself is at fault, so giveUp() also removes it and marks it as failed.
    if (auto failed = recheck(staged, plan)) {
        return giveUp(plan, "新版本 " + plan.toVersion + " 没有通过安装前的核对：" + *failed, true,
                      dataLock);
    }

    fs::path backup = app.parent_path() / std::string(update::UpdatePlacement::backupName);
    if (pathExists(backup))
        removeQuietly(backup);  // a leftover of an earlier update

    // Journal first: from here on every state on disk has a trial record, which
    // tells the next launch what to undo (nothing swapped yet) or finish.
    const fs::path snapshot = files_.newSnapshotDir();
    TrialRecord trial;
    trial.fromVersion = plan.fromVersion;
    trial.toVersion = plan.toVersion;
    trial.appPath = app.string();
    trial.backupPath = backup.string();
    // A forecast of what take() will copy, needed because the record is written before the
    // snapshot exists. It is compared with the real list below.
    trial.snapshotFiles = DataSnapshot::present(files_.dataDir());
    // The helper's process number is recorded only when it stays to watch the new version; without
    // a relaunch it exits after the install.
    if (plan.relaunch)
        trial.helperPID = static_cast<std::int32_t>(::getpid());
    trial.started = update::Date::now();
    trial.deadline = plan.deadline;
    trial.launchArgs = plan.launchArgs;
    trial.snapshotDir = snapshot.string();
    const auto writeTrial = [&] {
        return files_.withLock([&] { return files_.write(trial, files_.trial()); });
    };
    // The snapshot first, then the record: a record left alone names nothing.
    const auto dropJournal = [&] {
        removeQuietly(snapshot);
        files_.withLock([&] { (void)removeFile(files_.trial()); });
    };
    // Nothing has been copied or swapped yet, so a failure here needs no undo.
    if (!writeTrial())
        return giveUp(plan, "无法写入试用记录", false, dataLock);

    auto taken = DataSnapshot::take(files_.dataDir(), snapshot);
    if (!taken) {
        dropJournal();
        return giveUp(plan, problemText(taken.error()), false, dataLock);
    }
    // The files present can change between the forecast and the copy. The record must name what
    // the snapshot really holds, since a restore works from such a list, so it is written again
    // before the swap.
    if (taken.value() != trial.snapshotFiles) {
        trial.snapshotFiles = std::move(taken).value();
        if (!writeTrial()) {
            dropJournal();
            return giveUp(plan, "无法写入试用记录", false, dataLock);
        }
    }
    const std::vector<std::string>& snapshotFiles = trial.snapshotFiles;

    // After this the new version stands at app and the previous one at staged. On failure the
    // record and the snapshot go, as there is no trial to finish or undo.
    if (auto error = BundleSwap::swap(staged, app)) {
        dropJournal();
        return giveUp(plan, error->message(), false, dataLock);
    }
    // The previous version now lies under the staged name; when it cannot take
    // the backup name it stays there, and that is its place for the trial. A
    // launch that finds it there after a crash moves it on (TrialRecovery).
    if (::rename(staged.c_str(), backup.c_str()) != 0) {
        // The record already names the backup path, where nothing was put. It is written again so
        // that it points to the bundle's real place.
        backup = staged;
        trial.backupPath = backup.string();
        (void)writeTrial();
    } else {
        (void)FileOps::system().syncFolder(app.parent_path());
    }

    (void)removeFile(files_.plan());
    UpdateLog::log("已换成 " + plan.toVersion + "；旧版本暂存为 " + backup.filename().string() +
                   "，数据库快照 " + std::to_string(snapshotFiles.size()) + " 个文件");
    // Released before the launch because the application needs the data directory; a held lock is
    // what this function itself reads as "in use".
    dataLock.reset();

    if (!plan.relaunch)
        return 0;
    hooks_.launch(app, plan.launchArgs);
    // The helper stays as the observer of the trial, and its exit code is what watch() finds.
    return watch(update::Date::now());
}

// The common way out once the data lock is held and before anything is swapped. failed tells
// whether the new version is to blame. The lock comes by reference so that it can be released
// here, ahead of the launch.
std::int32_t UpdateHelper::giveUp(const InstallPlan& plan,
                                  const std::string& reason,
                                  bool failed,
                                  DataLock& dataLock) {
    UpdateLog::log(reason + "：放弃这次安装，旧版本保持不动");
    (void)removeFile(files_.plan());
    if (failed) {
        if (plan.stagedPath)
            removeQuietly(asDirectory(*plan.stagedPath));
        // Marking the version and leaving a record are kept to this branch: after an outside
        // cause, such as another running copy, the same version may still be installed later.
        markFailed(plan.toVersion);
        RolledBack record;
        record.fromVersion = plan.fromVersion;
        record.toVersion = plan.toVersion;
        record.reason = reason;
        // Data and application both count as restored because neither was changed; notInstalled
        // sets this case apart from a rollback after a swap.
        record.dataRestored = true;
        record.at = update::Date::now();
        record.appRestored = true;
        record.notInstalled = true;
        (void)files_.write(record, files_.rolledBack());
    }
    dataLock.reset();
    // The old version is opened again if the plan asked for a relaunch, so the user is not left
    // without the application.
    if (plan.relaunch)
        hooks_.launch(asDirectory(plan.appPath), plan.launchArgs);
    return 1;
}

}  // namespace larkspire::update_helper
