/*
 * Runs the update helper against an installed update that is still on trial and checks how the
 * trial ends: committed, rolled back, or left for later. The fixture installs 1.4.0 over 1.3.0 and
 * then changes the live data, so a test begins with a trial record, a backup bundle and a snapshot
 * that differs from the data directory. Tests alter the record, processes, locks or files, call
 * the helper inside the test process, and compare the resulting files, launches and log lines. The
 * trial record is the shared state: the application reports health, pid and quitting through it,
 * while the helper claims it through rollingBack and helperPID.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/file_permissions_enforced.h"
#include "update_helper/bundle_swap.h"
#include "update_helper/proc.h"
#include "update_helper/trial_client.h"
#include "update_helper_fixture.h"

namespace larkspire::update_helper {
namespace {

using namespace testing;
using Outcome = UpdateHelper::RollbackOutcome;
using AtLaunch = UpdateTrialClient::AtLaunch;

// A new version installed without relaunch, on trial, with the databases
// changed since the snapshot.
class TrialTest : public HelperTest {
  protected:
    // The order matters: install takes the snapshot while the databases still say "live 1.3", and
    // only then is the live data changed. A restore is therefore visible as "live 1.4" turning
    // back to "live 1.3" and harness.db disappearing.
    void SetUp() override {
        HelperTest::SetUp();
        writePlan(plan());
        ASSERT_EQ(helper().install(plan()), 0);
        ASSERT_EQ(versionOf(app()), "1.4.0");
        ASSERT_EQ(versionOf(backup()), "1.3.0");
        writeTextFile(dataDir_ / "larkspire.db", "live 1.4");
        writeTextFile(dataDir_ / "harness.db", "made by 1.4");
        // Kept in a member because a finished trial deletes its record, and the checks afterwards
        // still need to know where the snapshot was.
        snapshot_ = *files().readTrial()->snapshotDir;
        // Taken last, so that newLines() leaves out what the install itself logged.
        startLines_ = lines().size();
    }

    // Relies on the log only growing: the lines counted in SetUp are skipped by position, not by
    // content.
    std::vector<std::string> newLines() {
        auto all = lines();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(startLines_),
                                        all.end());
    }

    // A failing ASSERT returns from this function only, so the test would carry on with the record
    // unchanged and the failure already noted.
    void change(const std::function<void(TrialRecord&)>& body) {
        ASSERT_TRUE(files().updateTrial(body));
    }

    // A process of the installed (new) version.
    pid_t startNewVersion() {
        const pid_t pid = start(app() / "Contents/MacOS/Larkspire");
        // Waits at most 100 times 20 ms, about 2 seconds, for the process to be seen running from
        // the bundle. Tests that expect the helper to find a process by its bundle need this; on a
        // timeout the pid is returned all the same.
        for (int i = 0; i < 100 && !Proc::runs(pid, app()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return pid;
    }

    // The complete end state of a successful rollback. It reads snapshot_, so a test that moves
    // the snapshot must update that member first.
    void expectRestored() {
        EXPECT_EQ(versionOf(app()), "1.3.0");
        EXPECT_FALSE(fs::exists(backup())) << "the new version is deleted at the backup place";
        EXPECT_EQ(readTextFile(dataDir_ / "larkspire.db"), "live 1.3");
        EXPECT_FALSE(fs::exists(dataDir_ / "harness.db")) << "the snapshot had no harness.db";
        EXPECT_FALSE(fs::exists(files().trial()));
        EXPECT_FALSE(fs::exists(snapshot_));
        // Compared as a whole list, so recording 1.4.0 twice, as a repeated finish might do, fails
        // here too.
        EXPECT_EQ(update::UpdateState::load(files().dir()).failed,
                  std::vector<std::string>{"1.4.0"});
        // The aside- folders exist only while a restore is in progress; one left behind means the
        // cleanup was missed.
        for (const auto& entry : fs::directory_iterator(files().dir()))
            EXPECT_FALSE(entry.path().filename().string().starts_with("aside-")) << entry.path();
    }

    RolledBack rolledBack() {
        auto record = files().read<RolledBack>(files().rolledBack());
        // A missing notice is reported as a failure, and the empty record returned instead lets
        // the caller's comparisons run without reading an empty optional.
        EXPECT_TRUE(record);
        return record.value_or(RolledBack{});
    }

    fs::path snapshot_;
    std::size_t startLines_ = 0;
};

// Covers three kinds of process: the recorded application, the recorded backend, and one that runs
// from the bundle without being in the record. All must be gone before the databases and the
// bundle are replaced under them.
TEST_F(TrialTest, RollbackRestoresDataAndApplicationAndStartsThePreviousVersion) {
    fs::create_directories(app() / "Contents/Resources/python/bin");
    // A copy of sleep stands in for the backend's interpreter, which gives that process an
    // executable path inside the bundle.
    fs::copy_file("/usr/bin/sleep", app() / "Contents/Resources/python/bin/python3");
    const pid_t appPid = startNewVersion();
    const pid_t backendPid = start(app() / "Contents/Resources/python/bin/python3");
    // This pid is deliberately kept out of the record below, so it can only be found through the
    // bundle it runs from.
    const pid_t unrecorded = startNewVersion();
    change([&](TrialRecord& r) {
        r.appPID = appPid;
        r.backendPID = backendPid;
        r.launches = 1;
    });

    EXPECT_EQ(helper().rollback("新版本启动后意外退出", true), Outcome::rolledBack);
    expectRestored();
    for (pid_t pid : {appPid, backendPid, unrecorded})
        EXPECT_FALSE(Proc::alive(pid)) << pid;

    const RolledBack record = rolledBack();
    EXPECT_EQ(record.fromVersion, "1.3.0");
    EXPECT_EQ(record.toVersion, "1.4.0");
    EXPECT_EQ(record.reason, "新版本启动后意外退出");
    EXPECT_TRUE(record.dataRestored);
    EXPECT_EQ(record.appRestored, true);
    EXPECT_FALSE(record.notInstalled);
    EXPECT_FALSE(record.snapshotPath);
    EXPECT_FALSE(record.previousApp);
    EXPECT_NEAR(record.at.secondsSince1970, update::Date::now().secondsSince1970, 60);
    EXPECT_EQ(launches(), (std::vector<Launch>{{app(), plan().launchArgs}}));
    EXPECT_EQ(newLines(), (std::vector<std::string>{
                              "更新到 1.4.0 未成功（新版本启动后意外退出），恢复到 1.3.0",
                              "已恢复到 1.3.0，数据库也已恢复到更新前",
                          }));
    // With a wait of 0 the lock must be free at once, which shows that rollback did not keep it
    // after returning.
    EXPECT_TRUE(helper().lockData(0)) << "the data lock was released";
}

TEST_F(TrialTest, RollbackWithoutRelaunchStartsNothing) {
    EXPECT_EQ(helper().rollback("x", false), Outcome::rolledBack);
    expectRestored();
    EXPECT_TRUE(launches().empty());
}

// A pid in the record is not enough to get a process stopped. The record names the test process
// itself and a sleep outside the bundle, as could happen once a pid has been reused; the test
// reaching its checks is half of the proof.
TEST_F(TrialTest, RollbackLeavesThisProcessAndOutsidersAlone) {
    const pid_t outsider = start("/usr/bin/sleep");
    change([&](TrialRecord& r) {
        r.appPID = ::getpid();
        r.backendPID = outsider;
    });
    EXPECT_EQ(helper().rollback("x", true), Outcome::rolledBack);
    EXPECT_TRUE(Proc::alive(outsider));
    expectRestored();
}

// Deleting a folder's entries needs write permission on that folder, so the rollback must cope
// with the modes before it can remove the new version.
TEST_F(TrialTest, RollbackDeletesANewVersionWithReadOnlyFolders) {
    // The new version was copied from its release image with the image's modes.
    fs::permissions(app() / "Contents/MacOS", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(app() / "Contents", fs::perms::owner_read | fs::perms::owner_exec);
    {
        // Root ignores permission bits, and the deletion would then succeed without proving
        // anything. The scope ends before the checks, so enforcement covers just the rollback.
        larkspire::testing::FilePermissionsEnforced enforced;
        if (!enforced.active())
            GTEST_SKIP() << "file permissions cannot be enforced for root here";
        EXPECT_EQ(helper().rollback("x", false), Outcome::rolledBack);
    }
    expectRestored();
}

// A missing record and an unreadable one both end in abandoned, with the installed version
// untouched. The unreadable file must also survive byte for byte, not be replaced by a fresh
// record.
TEST_F(TrialTest, NoTrialRecordAbandons) {
    fs::remove(files().trial());
    EXPECT_EQ(helper().rollback("x", true), Outcome::abandoned);
    EXPECT_TRUE(newLines().empty());
    EXPECT_EQ(versionOf(app()), "1.4.0");
    EXPECT_FALSE(fs::exists(files().rolledBack()));

    writeTextFile(files().trial(), "{not json");
    EXPECT_EQ(helper().rollback("x", true), Outcome::abandoned);
    EXPECT_EQ(readTextFile(files().trial()), "{not json");
}

// Health that is recorded before the rollback claims the trial wins. The commit drops the backup
// and the snapshot, keeps the live 1.4 data, and does not put 1.4.0 on the failed list.
TEST_F(TrialTest, AHealthyTrialIsCommittedInstead) {
    change([](TrialRecord& r) { r.healthy = true; });
    EXPECT_EQ(helper().rollback("x", true), Outcome::committed);
    EXPECT_EQ(versionOf(app()), "1.4.0");
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_FALSE(fs::exists(snapshot_));
    EXPECT_FALSE(fs::exists(files().trial()));
    EXPECT_EQ(readTextFile(dataDir_ / "larkspire.db"), "live 1.4");
    EXPECT_FALSE(fs::exists(files().rolledBack()));
    EXPECT_TRUE(update::UpdateState::load(files().dir()).failed.empty());
    // Nothing is started although relaunch was requested; a commit reached through rollback()
    // leaves launching to its caller.
    EXPECT_TRUE(launches().empty());
    const auto added = newLines();
    ASSERT_FALSE(added.empty());
    EXPECT_EQ(added.front(), "新版本 1.4.0 在最后一刻已正常启动：保留，不回滚");
}

// The new version is stopped before the data lock is tried, so it is dead even though the rollback
// is then given up. Apart from that, both bundles, the data and the snapshot stay as they were.
TEST_F(TrialTest, ADataDirectoryInUseAbandonsAfterStoppingTheNewVersion) {
    const pid_t appPid = startNewVersion();
    change([&](TrialRecord& r) { r.appPID = appPid; });
    holdLock(files().dataLock());

    EXPECT_EQ(helper().rollback("x", true), Outcome::abandoned);
    EXPECT_FALSE(Proc::alive(appPid));
    EXPECT_EQ(versionOf(app()), "1.4.0");
    EXPECT_EQ(versionOf(backup()), "1.3.0");
    EXPECT_EQ(readTextFile(dataDir_ / "larkspire.db"), "live 1.4");
    EXPECT_TRUE(fs::exists(snapshot_));
    EXPECT_FALSE(fs::exists(files().rolledBack()));
    EXPECT_TRUE(update::UpdateState::load(files().dir()).failed.empty());
    EXPECT_TRUE(launches().empty());
    const auto trial = files().readTrial();
    ASSERT_TRUE(trial);
    // The claim has to be withdrawn on the way out; a record still marked rollingBack would look
    // like a rollback cut short and could not turn healthy.
    EXPECT_FALSE(trial->rollingBack);
    EXPECT_FALSE(trial->helperPID);
    EXPECT_EQ(newLines().back(),
              "Larkspire 仍在使用数据目录：这次不恢复（新版本下次打开时再处理）");
}

// A failed data restore does not stop the bundle swap. The snapshot is then the only copy of the
// old data, so it is kept and its path goes into the notice; with the job incomplete, nothing is
// launched despite the relaunch request.
TEST_F(TrialTest, AFailedRestoreStillSwapsBackButStartsNothing) {
    fs::remove(snapshot_ / "larkspire.db");
    EXPECT_EQ(helper().rollback("x", true), Outcome::rolledBack);

    EXPECT_EQ(versionOf(app()), "1.3.0");
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_EQ(readTextFile(dataDir_ / "larkspire.db"), "live 1.4")
        << "the live data stays as it was";
    EXPECT_TRUE(fs::exists(snapshot_));
    EXPECT_FALSE(fs::exists(files().trial()));
    const RolledBack record = rolledBack();
    EXPECT_FALSE(record.dataRestored);
    EXPECT_EQ(record.appRestored, true);
    EXPECT_EQ(record.snapshotPath, snapshot_.string());
    EXPECT_TRUE(launches().empty());
    const auto added = newLines();
    // An ASSERT, because the lines below index into the vector.
    ASSERT_EQ(added.size(), 3u);
    EXPECT_TRUE(added[1].starts_with("无法恢复数据库（")) << added[1];
    EXPECT_TRUE(added[1].ends_with("：数据保持原样，快照保留在 " + snapshot_.string())) << added[1];
    EXPECT_EQ(added[2], "恢复没有全部完成：不自动打开 Larkspire，下次打开时说明情况");
}

// The data is restored before the bundles are swapped, so a missing backup leaves 1.4.0 installed
// over 1.3 data. The trial record stays, marked rollbackFailed, and 1.4.0 still counts as failed.
TEST_F(TrialTest, AFailedSwapBackMarksTheTrial) {
    fs::remove_all(backup());
    // The outcome rolledBack says that the rollback ran to its end, not that both parts worked;
    // dataRestored and appRestored in the notice tell them apart.
    EXPECT_EQ(helper().rollback("x", true), Outcome::rolledBack);

    EXPECT_EQ(versionOf(app()), "1.4.0");
    EXPECT_EQ(readTextFile(dataDir_ / "larkspire.db"), "live 1.3");
    EXPECT_FALSE(fs::exists(snapshot_)) << "the data was restored";
    const auto trial = files().readTrial();
    ASSERT_TRUE(trial);
    EXPECT_EQ(trial->rollbackFailed, true);
    EXPECT_FALSE(trial->rollingBack);
    EXPECT_FALSE(trial->helperPID);
    const RolledBack record = rolledBack();
    EXPECT_TRUE(record.dataRestored);
    EXPECT_EQ(record.appRestored, false);
    EXPECT_FALSE(record.previousApp);
    EXPECT_EQ(update::UpdateState::load(files().dir()).failed, std::vector<std::string>{"1.4.0"});
    EXPECT_TRUE(launches().empty());
    const auto added = newLines();
    ASSERT_EQ(added.size(), 3u);
    EXPECT_TRUE(added[1].ends_with("：没能换回 1.3.0，旧版本也不在了")) << added[1];
    EXPECT_EQ(added[2], "恢复没有全部完成：不自动打开 Larkspire，下次打开时说明情况");
}

// Here the swap fails because the installed bundle is missing, while the old version is intact.
// The notice must then point to it through previousApp, which stays empty when the backup is gone
// as well.
TEST_F(TrialTest, AFailedSwapBackKeepsThePreviousVersionWhereItIs) {
    fs::remove_all(app());
    EXPECT_EQ(helper().rollback("x", true), Outcome::rolledBack);
    EXPECT_EQ(versionOf(backup()), "1.3.0");
    const RolledBack record = rolledBack();
    EXPECT_EQ(record.appRestored, false);
    EXPECT_EQ(record.previousApp, backup().string());
    EXPECT_TRUE(newLines()[1].ends_with("：没能换回 1.3.0，旧版本留在 " + backup().string()))
        << newLines()[1];
    EXPECT_EQ(files().readTrial()->rollbackFailed, true);
    EXPECT_TRUE(launches().empty());
}

// Once a rollback has claimed the trial, a late health report must be refused, or the application
// would believe it was accepted while being replaced.
TEST_F(TrialTest, AClaimedTrialCannotTurnHealthy) {
    holdLock(files().dataLock());
    UpdateHelper::Hooks h = hooks();
    // The lock is held throughout, so this wait keeps the claim in place long enough for the other
    // thread to see it.
    h.lockWait = 1.5;
    // The application reports its backend ready while the helper waits for
    // the data directory, after it claimed the trial.
    std::atomic<int> reported{-1};
    // Starts at -1 so that 0 can only come from a refused report, not from a thread that never got
    // that far. The thread polls for the claim up to 100 times 10 ms, about a second, before
    // reporting.
    std::thread application([&] {
        for (int i = 0; i < 100 && !files().readTrial()->rollingBack; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        reported = UpdateTrialClient::reportHealthy(files(), "1.4.0") ? 1 : 0;
    });
    EXPECT_EQ(UpdateHelper(dataDir_, h).rollback("x", true), Outcome::abandoned);
    // Must come before reported is read, and a std::thread destroyed while still joinable would
    // end the whole test program.
    application.join();
    EXPECT_EQ(reported, 0);
    const auto trial = files().readTrial();
    ASSERT_TRUE(trial);
    EXPECT_FALSE(trial->healthy);
    EXPECT_FALSE(trial->rollingBack);
}

// A finished trial deletes what lies at the backup place. With backupPath equal to appPath that
// would be the installed application, so the record is refused before anything, even the claim, is
// written.
TEST_F(TrialTest, ARecordNamingTheAppAsItsBackupIsNotActedOn) {
    change([&](TrialRecord& r) { r.backupPath = r.appPath; });
    const std::string before = readTextFile(files().trial());
    EXPECT_EQ(helper().rollback("x", true), Outcome::abandoned);
    EXPECT_EQ(versionOf(app()), "1.4.0");
    EXPECT_EQ(versionOf(backup()), "1.3.0");
    EXPECT_EQ(readTextFile(dataDir_ / "larkspire.db"), "live 1.4");
    EXPECT_EQ(readTextFile(files().trial()), before) << "left alone";
    EXPECT_TRUE(logged("不采用 " + files().trial().string() + "：backupPath 不对（" +
                       app().string() + "）"));
}

// Without snapshotDir the helper falls back to the folder "snapshot" in its own directory.
TEST_F(TrialTest, ARecordWithoutSnapshotFolderUsesTheOldPlace) {
    fs::rename(snapshot_, files().dir() / "snapshot");
    change([](TrialRecord& r) { r.snapshotDir.reset(); });
    EXPECT_EQ(helper().rollback("x", true), Outcome::rolledBack);
    // Points expectRestored() at the folder that was really used; the former path no longer exists
    // and would pass its check without meaning.
    snapshot_ = files().dir() / "snapshot";
    expectRestored();
}

TEST_F(TrialTest, WatchCommitsAHealthyTrial) {
    change([](TrialRecord& r) {
        r.healthy = true;
        r.helperPID = ::getpid();
    });
    EXPECT_EQ(helper().watch(update::Date::now()), 0);
    EXPECT_FALSE(fs::exists(files().trial()));
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_FALSE(fs::exists(snapshot_));
    EXPECT_EQ(versionOf(app()), "1.4.0");
}

// The watch starts on a trial that is not yet healthy, and the record changes about 300 ms later
// from another thread. The watch must reread the record to notice, and must leave the running
// application alone when it commits.
TEST_F(TrialTest, WatchCommitsWhenHealthArrives) {
    const pid_t appPid = startNewVersion();
    change([&](TrialRecord& r) {
        r.appPID = appPid;
        r.launches = 1;
    });
    std::thread application([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        files().updateTrial([](TrialRecord& r) { r.healthy = true; });
    });
    EXPECT_EQ(helper().watch(update::Date::now()), 0);
    application.join();
    EXPECT_FALSE(fs::exists(files().trial()));
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_TRUE(Proc::alive(appPid)) << "a committed version keeps running";
}

// quitByUser separates a deliberate quit from a crash, as the pid is dead in both cases. The
// helper gives up its helperPID and leaves the record for the next launch.
TEST_F(TrialTest, WatchDefersWhenTheUserQuitBeforeReady) {
    change([&](TrialRecord& r) {
        r.appPID = deadPid();
        r.quitByUser = true;
        r.helperPID = ::getpid();
    });
    // The watch is given a start 1000 seconds in the past, so the time already gone must not turn
    // the quit into a rollback either.
    EXPECT_EQ(helper().watch(update::Date::now() + -1000), 0);
    const auto trial = files().readTrial();
    ASSERT_TRUE(trial);
    EXPECT_FALSE(trial->helperPID);
    EXPECT_EQ(versionOf(app()), "1.4.0");
    EXPECT_EQ(newLines(), std::vector<std::string>{"新版本还没就绪就被退出了：下次打开时再验证"});
}

// The same dead pid as after a user's quit, but without quitByUser, counts as a crash and rolls
// back at once with a relaunch.
TEST_F(TrialTest, WatchRollsBackACrashedVersion) {
    change([&](TrialRecord& r) { r.appPID = deadPid(); });
    EXPECT_EQ(helper().watch(update::Date::now()), 0);
    expectRestored();
    EXPECT_EQ(rolledBack().reason, "新版本启动后意外退出");
    EXPECT_EQ(launches(), (std::vector<Launch>{{app(), plan().launchArgs}}));
}

// The test records no application pid, so the deadline is what ends this watch.
TEST_F(TrialTest, WatchRollsBackAtTheDeadline) {
    change([](TrialRecord& r) { r.deadline = 0.4; });
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(helper().watch(update::Date::now()), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(400));
    expectRestored();
    // The deadline is printed in whole seconds, so 0.4 appears as 0.
    EXPECT_EQ(rolledBack().reason, "新版本的后台服务 0 秒内没有就绪");
}

// Returns 1 rather than 0: without a record there is nothing to commit or restore, so the
// installed version stays.
TEST_F(TrialTest, WatchEndsWhenTheRecordIsGone) {
    fs::remove(files().trial());
    EXPECT_EQ(helper().watch(update::Date::now()), 1);
    EXPECT_EQ(newLines(), std::vector<std::string>{"试用记录不见了，停止看护"});
    EXPECT_EQ(versionOf(app()), "1.4.0");
}

// The request asks to undo 1.5.0 while 1.4.0 is on trial, so it must not touch that trial. The
// request file is left in place, unlike after a request that was carried out.
TEST_F(TrialTest, RollbackModeIgnoresATrialOfAnotherVersion) {
    InstallPlan request = plan(true);
    request.stagedPath.reset();
    request.toVersion = "1.5.0";
    writePlan(request);
    EXPECT_EQ(helper().rollbackRequested(request), 1);
    EXPECT_EQ(newLines(), std::vector<std::string>{"没有正在试用的更新，不需要恢复"});
    EXPECT_TRUE(fs::exists(files().plan()));
    EXPECT_EQ(versionOf(app()), "1.4.0");

    // The version now matches, but no trial is left, which is refused in the same way.
    fs::remove(files().trial());
    EXPECT_EQ(helper().rollbackRequested(plan(true)), 1);
    EXPECT_TRUE(fs::exists(files().plan()));
}

// The request comes from the running application, so the helper has to stop it before it can swap
// the bundles. The request's reason ends up in the notice.
TEST_F(TrialTest, RollbackModeStopsTheAskingApplicationAndRollsBack) {
    InstallPlan request = plan(true);
    request.stagedPath.reset();
    request.appPID = startNewVersion();
    request.reason = "新版本的后台服务 180 秒内没有就绪";
    // These must not reach the previous version, whose arguments come from the trial record.
    request.launchArgs = {"--ignored"};
    writePlan(request);
    EXPECT_EQ(helper().rollbackRequested(request), 0);
    EXPECT_FALSE(Proc::alive(request.appPID));
    EXPECT_FALSE(fs::exists(files().plan()));
    expectRestored();
    EXPECT_EQ(rolledBack().reason, *request.reason);
    EXPECT_EQ(launches(), (std::vector<Launch>{{app(), plan().launchArgs}}))
        << "the previous version starts with the record's arguments";
}

// A request without a reason gets a default text, so the notice still has one to show.
TEST_F(TrialTest, RollbackModeWithoutReason) {
    InstallPlan request = plan(true);
    request.stagedPath.reset();
    request.appPID = deadPid();
    writePlan(request);
    EXPECT_EQ(helper().rollbackRequested(request), 0);
    EXPECT_EQ(rolledBack().reason, "新版本没有正常启动");
    expectRestored();
}

// The request loses against health already recorded, and the trial is committed. Since the asking
// application has gone, the helper opens the kept version again with the record's arguments, where
// a plain rollback() of a healthy trial launches nothing.
TEST_F(TrialTest, RollbackModeRestartsTheApplicationOfAHealthyTrial) {
    change([](TrialRecord& r) {
        r.healthy = true;
        r.launchArgs = {"--log-dir", "/logs"};
    });
    InstallPlan request = plan(true);
    request.stagedPath.reset();
    request.appPID = deadPid();
    writePlan(request);
    EXPECT_EQ(helper().rollbackRequested(request), 0);
    EXPECT_EQ(versionOf(app()), "1.4.0");
    EXPECT_FALSE(fs::exists(files().trial()));
    EXPECT_FALSE(fs::exists(files().plan()));
    EXPECT_EQ(launches(), (std::vector<Launch>{{app(), {"--log-dir", "/logs"}}}))
        << "the stopped application is started again";
}

// The whole road: install with relaunch, the new version starts and crashes,
// the watching helper rolls back and starts the previous version.
// A rollback killed after each of its steps: whoever finds it next (the new
// version through a rollback helper, or the previous version once it is back)
// finishes it, and it ends as a whole rollback would, with its first reason.
TEST_F(TrialTest, ARollbackCutShortIsFinishedByWhoeverFindsIt) {
    // swappedBack decides which version finds the interrupted rollback; outcomeWritten adds a
    // notice and failed list that the finish must not double or spoil.
    struct Case {
        const char* name;
        bool swappedBack;
        bool outcomeWritten;
    };
    const Case cases[] = {
        {"claimed, data restored, not swapped back", false, false},
        {"swapped back, nothing recorded", true, false},
        {"swapped back, notice and failed list written", true, true},
    };
    // Copied before the loop, because finishing a case deletes the record that the next case is
    // built from.
    const TrialRecord installed = *files().readTrial();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The scene of SetUp again: the new version installed.
        fs::remove_all(app());
        fs::remove_all(backup());
        makeBundle(app(), "1.4.0");
        makeBundle(backup(), "1.3.0");
        fs::create_directories(snapshot_);
        writeTextFile(snapshot_ / "larkspire.db", "live 1.3");
        writeTextFile(snapshot_ / "data_version.json", "{\"data_version\": 2}");
        writeTextFile(dataDir_ / "larkspire.db", "live 1.3");  // restored
        fs::remove(dataDir_ / "harness.db");
        fs::remove(files().rolledBack());
        update::UpdateState().save(files().dir());

        TrialRecord cut = installed;
        cut.launches = 2;
        cut.rollingBack = true;
        // The claim belongs to a process that no longer lives, so another one may take it over.
        cut.helperPID = deadPid();
        cut.rollbackReason = "新版本启动后意外退出";
        // Tells the finisher that the data step is done. The snapshot is overwritten below with a
        // text that would show up in larkspire.db if the step were repeated.
        cut.dataRestored = true;
        ASSERT_TRUE(files().write(cut, files().trial()));
        // Changed after the restore: a finish must not restore it again.
        writeTextFile(snapshot_ / "larkspire.db", "not to be restored twice");
        if (c.swappedBack) {
            // swap returns something that tests true on failure, hence the ASSERT_FALSE.
            ASSERT_FALSE(BundleSwap::swap(backup(), app()));
        }
        if (c.outcomeWritten) {
            RolledBack early;
            early.fromVersion = "1.3.0";
            early.toVersion = "1.4.0";
            early.reason = "新版本启动后意外退出";
            early.dataRestored = true;
            early.appRestored = true;
            ASSERT_TRUE(files().write(early, files().rolledBack()));
            update::UpdateState state;
            state.failed = {"1.4.0"};
            state.save(files().dir());
        }

        // After the swap 1.3.0 is what starts, and atLaunch finishes the remaining steps itself
        // and returns none. Before the swap 1.4.0 starts, and it cannot replace itself: atLaunch
        // only answers that a rollback is due, and the helper carries it out.
        if (c.swappedBack) {
            EXPECT_EQ(UpdateTrialClient::atLaunch(files(), "1.3.0", 4242), AtLaunch::none());
            EXPECT_TRUE(logged("上次换回 1.3.0 没有做完：现在做完"));
        } else {
            EXPECT_EQ(UpdateTrialClient::atLaunch(files(), "1.4.0", 4242),
                      AtLaunch::rollbackNow("上次换回旧版本没有做完"));
            EXPECT_EQ(helper().rollback("上次换回旧版本没有做完", false), Outcome::rolledBack);
        }
        expectRestored();
        EXPECT_EQ(readTextFile(dataDir_ / "larkspire.db"), "live 1.3");
        const RolledBack notice = rolledBack();
        // The helper was called with a different reason in the first case; the one stored in the
        // record must win, because it names what really went wrong.
        EXPECT_EQ(notice.reason, "新版本启动后意外退出");
        EXPECT_TRUE(notice.dataRestored);
        EXPECT_EQ(notice.appRestored, true);
        EXPECT_EQ(notice.fromVersion, "1.3.0");
    }
}

// Leftovers carry the pid of the process that made them. Here that process is dead, so the next
// rollback has to remove both the clone beside the database and the aside folder, not just those
// under its own pid.
TEST_F(TrialTest, ARestoreCutShortLeavesNoClonesOrAsideFolders) {
    const pid_t gone = deadPid();
    const fs::path clone = dataDir_ / (".larkspire.db.restore-" + std::to_string(gone));
    const fs::path aside = files().dir() / ("aside-" + std::to_string(gone));
    writeTextFile(clone, "live 1.3");
    fs::create_directories(aside);
    writeTextFile(aside / "harness.db", "made by 1.4");
    EXPECT_EQ(helper().rollback("新版本启动后意外退出", false), Outcome::rolledBack);
    expectRestored();
    EXPECT_FALSE(fs::exists(clone));
    EXPECT_FALSE(fs::exists(aside));
}

// Built on HelperTest, not TrialTest, because the install itself is under test here and must not
// have happened already.
TEST_F(HelperTest, InstallWithRelaunchWatchesTheNewVersion) {
    std::optional<TrialRecord> seenAtLaunch;
    UpdateHelper::Hooks h = hooks();
    std::vector<Launch> started;
    h.launch = [&](const fs::path& bundle, const std::vector<std::string>& arguments) {
        started.push_back({bundle, arguments});
        // The hook is called twice: first for the new version, then for the restored one. The
        // second call must not touch the trial, which is over by then.
        if (started.size() > 1)
            return;
        // Read inside the hook to prove that helperPID is recorded before the new version starts,
        // so the application can already see that it is being watched.
        seenAtLaunch = files().readTrial();
        // The new version counts its launch, then dies before it is ready.
        const pid_t pid = start(bundle / "Contents/MacOS/Larkspire", {"0.3"});
        files().updateTrial([&](TrialRecord& r) {
            r.launches = 1;
            r.appPID = pid;
        });
    };
    writePlan(plan(true));
    // install returns only after its watch has ended, and gives 0 even though the update was
    // rolled back.
    EXPECT_EQ(UpdateHelper(dataDir_, h).install(plan(true)), 0);

    ASSERT_TRUE(seenAtLaunch);
    EXPECT_EQ(seenAtLaunch->helperPID, ::getpid()) << "the helper watches this trial";
    ASSERT_EQ(started.size(), 2u);
    // Both launches name the same path and arguments; what differs is the bundle there, 1.4.0 at
    // the first and 1.3.0 at the second.
    EXPECT_EQ(started[0], (Launch{app(), plan().launchArgs}));
    EXPECT_EQ(started[1], (Launch{app(), plan().launchArgs}));
    EXPECT_EQ(versionOf(app()), "1.3.0");
    EXPECT_EQ(readTextFile(dataDir_ / "larkspire.db"), "live 1.3");
    EXPECT_FALSE(fs::exists(files().trial()));
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_TRUE(logged("安装 1.4.0（当前 1.3.0），完成后打开新版本"));
    EXPECT_TRUE(logged("更新到 1.4.0 未成功（新版本启动后意外退出），恢复到 1.3.0"));
}

}  // namespace
}  // namespace larkspire::update_helper
