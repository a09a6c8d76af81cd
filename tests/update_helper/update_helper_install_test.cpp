/*
 * Tests the steps of an install one by one and then install as a whole, in the test's own process
 * and with the fixture's substitute hooks. validate judges the paths and products a plan names,
 * recheck judges the staged bundle, and waitForBackend and lockData deal with processes still at
 * work. The install tests mostly break one step and check what is left: plan, staged bundle, trial
 * record, snapshot, list of failed versions and whether the old version was started again. Two
 * tests turn a finished install back into one cut short and let UpdateTrialClient deal with it at
 * the next launch.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/file_permissions_enforced.h"
#include "update_helper/bundle_swap.h"
#include "update_helper/data_snapshot.h"
#include "update_helper/proc.h"
#include "update_helper/trial_client.h"
#include "update_helper_fixture.h"

namespace larkspire::update_helper {
namespace {

using namespace testing;

class InstallTest : public HelperTest {};

TEST_F(InstallTest, ValidateNamesTheFirstProblem) {
    // change alters the plan or the folders before the call. An empty problem means that the plan
    // must pass; otherwise the text must match exactly, which also pins the order of the checks.
    struct Case {
        const char* what;
        std::function<void(InstallPlan&, const fs::path& apps)> change;
        std::optional<std::string> problem;
    };
    const Case cases[] = {
        {"a sound plan", [](InstallPlan&, const fs::path&) {}, std::nullopt},
        {"a relative app path",
         [](InstallPlan& p, const fs::path&) { p.appPath = "Applications/Larkspire.app"; },
         "App 路径不对"},
        {"no .app extension",
         [](InstallPlan& p, const fs::path& apps) {
             // A readable plist is provided so that the absent extension is the only thing to
             // object to.
             fs::create_directories(apps / "Larkspire/Contents");
             writeTextFile(apps / "Larkspire/Contents/Info.plist", infoPlist("1.3.0"));
             p.appPath = (apps / "Larkspire").string();
         },
         "App 路径不对"},
        {"no readable bundle",
         [](InstallPlan& p, const fs::path& apps) { p.appPath = (apps / "Gone.app").string(); },
         "App 路径不对"},
        {"another product",
         [](InstallPlan&, const fs::path& apps) {
             // The path is still right and the plist readable; only the identifier differs, which
             // separates this refusal from the one for a wrong path.
             writeTextFile(apps / "Larkspire.app/Contents/Info.plist",
                           infoPlist("1.3.0", "com.example.other"));
         },
         "不是 Larkspire"},
        {"staged in another folder",
         [](InstallPlan& p, const fs::path& apps) {
             // The bundle is really moved, so it exists where the plan says and only its folder is
             // wrong.
             fs::create_directories(apps / "sub");
             fs::rename(apps / ".Larkspire-1.4.0-update.app",
                        apps / "sub/.Larkspire-1.4.0-update.app");
             p.stagedPath = (apps / "sub/.Larkspire-1.4.0-update.app").string();
         },
         "新版本的位置不对"},
        {"staged under another version's name",
         [](InstallPlan& p, const fs::path&) { p.toVersion = "1.5.0"; }, "新版本的位置不对"},
        {"staged bundle missing",
         [](InstallPlan&, const fs::path& apps) {
             // The location is judged from the path alone, so a bundle that is gone passes that
             // check and fails at the question of what it is.
             fs::remove_all(apps / ".Larkspire-1.4.0-update.app");
         },
         "新版本不是 Larkspire"},
        {"staged bundle of another product",
         [](InstallPlan&, const fs::path& apps) {
             writeTextFile(apps / ".Larkspire-1.4.0-update.app/Contents/Info.plist",
                           infoPlist("1.4.0", "com.example.other"));
         },
         "新版本不是 Larkspire"},
        {"trailing slashes",
         [](InstallPlan& p, const fs::path&) {
             // If the slash were kept, the last part of the path would be empty and the .app
             // extension would not be found.
             p.appPath += "/";
             *p.stagedPath += "/";
         },
         std::nullopt},
        {"no staged path at all", [](InstallPlan& p, const fs::path&) { p.stagedPath.reset(); },
         std::nullopt},
    };
    // The last row passes because a plan without a staged path is no concern of validate; install
    // refuses it with a message of its own.
    for (const Case& c : cases) {
        // Each row gets its own folders because the changes move, delete and rewrite bundles, and
        // the next row must not inherit that.
        larkspire::testing::TempDir scene;
        const fs::path apps = scene / "Applications";
        makeBundle(apps / "Larkspire.app", "1.3.0");
        makeBundle(apps / ".Larkspire-1.4.0-update.app", "1.4.0");
        InstallPlan p = plan();
        p.appPath = (apps / "Larkspire.app").string();
        p.stagedPath = (apps / ".Larkspire-1.4.0-update.app").string();
        // Called after the paths are filled in, so that a row can override them.
        c.change(p, apps);
        EXPECT_EQ(helper().validate(p), c.problem) << c.what;
    }
}

TEST_F(InstallTest, RecheckTestsVersionSystemSignatureAndStart) {
    // change receives copies of the plan, the hooks and the probe's answer, so one row cannot
    // affect the next. The problem is compared as a whole, to show which check spoke.
    struct Case {
        const char* what;
        std::function<void(InstallPlan&, UpdateHelper::Hooks&, UpdateHelper::ProbeResult&)> change;
        std::optional<std::string> problem;
    };
    const auto noChange = [](InstallPlan&, UpdateHelper::Hooks&, UpdateHelper::ProbeResult&) {};
    const Case cases[] = {
        {"everything fits", noChange, std::nullopt},
        {"the line among others, with blanks",
         [](InstallPlan&, UpdateHelper::Hooks&, UpdateHelper::ProbeResult& r) {
             // The output is split at CR LF and at U+2028, and blanks and tabs around a line are
             // dropped. The second line then equals "Larkspire 1.4.0" exactly.
             r.out = "starting\r\n  \t Larkspire 1.4.0 \t\n\u2028done\n";
         },
         std::nullopt},
        {"the line after a paragraph separator",
         [](InstallPlan&, UpdateHelper::Hooks&, UpdateHelper::ProbeResult& r) {
             // U+2029 ends a line too; otherwise this would be one long line that does not match.
             // The last line needs no newline.
             r.out = "x\u2029Larkspire 1.4.0";
         },
         std::nullopt},
        {"a version text that does not parse",
         [](InstallPlan& p, UpdateHelper::Hooks&, UpdateHelper::ProbeResult&) {
             // 1.4 has only two numbers and is refused as a version before it is compared with the
             // bundle's 1.4.0, which would give the message of the next row.
             p.toVersion = "1.4";
         },
         "版本号不对（1.4）"},
        {"the bundle states another version",
         [](InstallPlan& p, UpdateHelper::Hooks&, UpdateHelper::ProbeResult&) {
             p.toVersion = "1.4.1";
         },
         "版本是 1.4.0，更新信息说是 1.4.1"},
        {"a system older than the minimum",
         [](InstallPlan&, UpdateHelper::Hooks& h, UpdateHelper::ProbeResult&) {
             // The bundle's Info.plist asks for 12.0 and the fixture reports 12.8, so the other
             // rows pass this check and 11.0 does not.
             h.os = {11, 0, 0};
         },
         "新版本需要系统 12.0 或更高，这台电脑是 11.0"},
        {"the feed's minimum differs",
         [](InstallPlan& p, UpdateHelper::Hooks&, UpdateHelper::ProbeResult&) {
             // 13.0 is also above the reported 12.8, yet the message is about the difference from
             // the bundle's 12.0: the two statements have to agree.
             p.minMacOS = "13.0";
         },
         "新版本要求系统 12.0，更新信息写的是 13.0"},
        {"another developer required",
         [](InstallPlan&, UpdateHelper::Hooks& h, UpdateHelper::ProbeResult&) {
             // A running copy signed by a team demands that team of its successor. The staged
             // bundle was sealed without a certificate, so it has none to show.
             h.running = [] {
                 update::SigningInfo running;
                 running.identifier = kBundleID;
                 running.teamID = "ABCDE12345";
                 running.valid = true;
                 return running;
             };
         },
         "新版本的代码签名无效：签名身份不符（没有开发者证书）"},
        {"a pinned team",
         [](InstallPlan& p, UpdateHelper::Hooks&, UpdateHelper::ProbeResult&) {
             // A team named in the plan has the same effect even though the running copy is ad
             // hoc.
             p.pinnedTeam = "ZYXWV98765";
         },
         "新版本的代码签名无效：签名身份不符（没有开发者证书）"},
        {"a version with a longer suffix",
         [](InstallPlan&, UpdateHelper::Hooks&, UpdateHelper::ProbeResult& r) {
             // The whole line is compared. The expected text is the beginning of this one, and
             // that must not be enough.
             r.out = "Larkspire 1.4.0-rc.1\n";
         },
         "新版本在这台电脑上运行不起来（版本不对）"},
        {"status 0 without the line",
         [](InstallPlan&, UpdateHelper::Hooks&, UpdateHelper::ProbeResult& r) { r.out = ""; },
         "新版本在这台电脑上运行不起来（版本不对）"},
        {"the right line but status 1",
         [](InstallPlan&, UpdateHelper::Hooks&, UpdateHelper::ProbeResult& r) { r.status = 1; },
         "新版本在这台电脑上运行不起来（退出码 1）"},
        {"not started",
         [](InstallPlan&, UpdateHelper::Hooks&, UpdateHelper::ProbeResult& r) {
             // The negative status selects the wording "cannot be run"; the text beside it is not
             // repeated in the message.
             r = {-1, "No such file"};
         },
         "新版本在这台电脑上运行不起来（无法运行）"},
    };
    for (const Case& c : cases) {
        InstallPlan p = plan();
        UpdateHelper::Hooks h = hooks();
        UpdateHelper::ProbeResult answer = probeAnswer_;
        c.change(p, h, answer);
        // The probe hook reads the member when it is called, so setting it after the hooks were
        // built still takes effect.
        probeAnswer_ = answer;
        UpdateHelper subject(dataDir_, h);
        EXPECT_EQ(subject.recheck(staged(), p), c.problem) << c.what;
    }
    // The last row left the answer of a program that did not start, which would hide the results
    // below.
    probeAnswer_ = {0, "Larkspire 1.4.0\n"};

    // The seal covers the bundle: a file changed after sealing fails it.
    writeTextFile(staged() / "Contents/Resources/version", "tampered");
    // recheck takes the version from Info.plist and not from the changed file, so the version
    // check still passes and the seal is what notices.
    const auto problem = helper().recheck(staged(), plan());
    ASSERT_TRUE(problem);
    EXPECT_TRUE(problem->starts_with("新版本的代码签名无效：")) << *problem;

    // A data directory newer than the new version can read.
    writeTextFile(dataDir_ / "data_version.json", "{\"data_version\": 3}");
    // Sealing again takes the changed file in, so the signature passes. What is left to fail is
    // the data version, 3 on disk against the 2 that the staged plist states.
    sealAdhoc(staged());
    EXPECT_TRUE(helper().recheck(staged(), plan()));
}

TEST_F(InstallTest, InstallsWithoutRelaunch) {
    makeBundle(backup(), "0.9.0");  // left over from an earlier update
    // install works from its argument; the file is written so that the test can see it deleted.
    writePlan(plan());
    UpdateHelper subject = helper();
    EXPECT_EQ(subject.install(plan()), 0);

    // Each version has moved one place: 1.4.0 from the staging name to the app, 1.3.0 from the app
    // to the backup name, and 0.9.0 is gone.
    EXPECT_EQ(versionOf(app()), "1.4.0");
    EXPECT_EQ(versionOf(backup()), "1.3.0") << "the backup name holds the version installed before";
    EXPECT_FALSE(fs::exists(staged()));
    EXPECT_FALSE(fs::exists(files().plan()));
    EXPECT_FALSE(fs::exists(files().rolledBack()));
    EXPECT_TRUE(launches().empty());
    // One probe, and of the staged path: the start test ran before the swap.
    EXPECT_EQ(probed_, std::vector<fs::path>{staged()});

    const auto trial = files().readTrial();
    ASSERT_TRUE(trial);
    EXPECT_EQ(trial->fromVersion, "1.3.0");
    EXPECT_EQ(trial->toVersion, "1.4.0");
    EXPECT_EQ(trial->appPath, app().string());
    EXPECT_EQ(trial->backupPath, backup().string());
    EXPECT_EQ(trial->snapshotFiles,
              (std::vector<std::string>{"larkspire.db", "data_version.json"}));
    // The trial has not begun. Without relaunch nothing was started, so there is no helper, no
    // launch, no process and no verdict to record.
    EXPECT_FALSE(trial->helperPID);
    EXPECT_EQ(trial->launches, 0);
    EXPECT_FALSE(trial->appPID);
    EXPECT_FALSE(trial->healthy);
    EXPECT_EQ(trial->deadline, 180);
    EXPECT_EQ(trial->launchArgs, plan().launchArgs);
    // The time is taken inside install, so it is compared with a tolerance of 60 seconds.
    EXPECT_NEAR(trial->started.secondsSince1970, update::Date::now().secondsSince1970, 60);
    ASSERT_TRUE(trial->snapshotDir);
    const fs::path snapshot = *trial->snapshotDir;
    EXPECT_EQ(snapshot.parent_path(), files().snapshots());
    // Compared with what SetUp wrote: the snapshot holds the data as it was under 1.3.0.
    EXPECT_EQ(readTextFile(snapshot / "larkspire.db"), "live 1.3");
    EXPECT_EQ(readTextFile(snapshot / "data_version.json"), "{\"data_version\": 2}");

    // The whole log is compared, so an extra line fails as well. The 2 in the second line is the
    // number of snapshot files checked above.
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  "安装 1.4.0（当前 1.3.0），下次打开时验证",
                  "已换成 1.4.0；旧版本暂存为 .Larkspire-previous.app，数据库快照 2 个文件",
              }));
    // The data lock was released: the application can open the data directory.
    EXPECT_TRUE(subject.lockData(0));
}

TEST_F(InstallTest, AnInvalidPlanIsDeletedAndTheInstalledVersionStartsAgain) {
    InstallPlan p = plan(true);
    p.toVersion = "1.5.0";  // the staged name does not fit
    // The process is already gone, so the wait for the application ends at once and the plan is
    // judged next.
    p.appPID = deadPid();
    writePlan(p);
    EXPECT_EQ(helper().install(p), 1);
    EXPECT_FALSE(fs::exists(files().plan()));
    EXPECT_EQ(versionOf(app()), "1.3.0");
    EXPECT_TRUE(fs::exists(staged()));
    EXPECT_TRUE(logged("安装计划不对，已放弃：新版本的位置不对"));
    EXPECT_EQ(launches(), (std::vector<Launch>{{app(), p.launchArgs}}));

    // Without a staged path nothing is touched, and nothing starts without relaunch.
    InstallPlan empty = plan(false);
    // validate lets such a plan pass, so this refusal comes from install itself.
    empty.stagedPath.reset();
    writePlan(empty);
    EXPECT_EQ(helper().install(empty), 1);
    EXPECT_TRUE(logged("安装计划不对，已放弃：没有要安装的新版本"));
    EXPECT_FALSE(fs::exists(files().plan()));
    EXPECT_TRUE(fs::exists(staged()));
    EXPECT_FALSE(fs::exists(files().snapshots()));
    // The list keeps growing during a test, so this is still the one launch from the first half.
    EXPECT_EQ(launches().size(), 1u);
}

TEST_F(InstallTest, AnApplicationThatDoesNotExitKeepsThePlan) {
    InstallPlan p = plan(true);
    // The bundle's executable is a copy of sleep started for 30 seconds, so it outlives the wait.
    p.appPID = start(app() / "Contents/MacOS/Larkspire");
    writePlan(p);
    UpdateHelper::Hooks h = hooks();
    // The log shows 1 for 1.6: the fraction is cut off, not rounded.
    h.waitForApp = 1.6;  // written as whole seconds
    EXPECT_EQ(UpdateHelper(dataDir_, h).install(p), 1);
    EXPECT_TRUE(
        logged("Larkspire（PID " + std::to_string(p.appPID) + "）1 秒内没有退出，放弃这次安装"));
    // Unlike the refusals that delete it, this one leaves the plan for another try. Nothing is
    // started either, since the application is still running.
    EXPECT_TRUE(fs::exists(files().plan()));
    EXPECT_EQ(versionOf(app()), "1.3.0");
    EXPECT_TRUE(fs::exists(staged()));
    EXPECT_FALSE(fs::exists(files().trial()));
    EXPECT_FALSE(fs::exists(files().snapshots()));
    EXPECT_TRUE(launches().empty());
}

TEST_F(InstallTest, ADataDirectoryInUseStopsTheInstall) {
    // The plan names no process to wait for, so the held lock is the only sign that the
    // application is open.
    holdLock(files().dataLock());
    writePlan(plan(true));
    EXPECT_EQ(helper().install(plan(true)), 1);
    EXPECT_TRUE(logged("Larkspire 又打开了（数据目录正在使用）：这次不安装，旧版本保持不动"));
    EXPECT_FALSE(fs::exists(files().plan()));
    EXPECT_EQ(versionOf(app()), "1.3.0");
    EXPECT_TRUE(fs::exists(staged()));
    EXPECT_FALSE(fs::exists(files().snapshots()));
    // The plan asks for a relaunch, but whoever holds the lock is already using the data
    // directory, so no second copy is started.
    EXPECT_TRUE(launches().empty());
}

TEST_F(InstallTest, AnotherCopyRunningTheBundleStopsTheInstall) {
    std::vector<pid_t> others;
    // Two copies, so that the joining of several PIDs in the message is tested as well.
    for (int copy = 0; copy < 2; ++copy) {
        others.push_back(start(app() / "Contents/MacOS/Larkspire"));
        // A new process may not show the bundle's executable at once, so it is polled for up to
        // 100 rounds of 20 ms, 2 seconds for each copy.
        for (int i = 0; i < 100 && !Proc::runs(others.back(), app()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::sort(others.begin(), others.end());  // the order the system lists them
    writePlan(plan(true));
    EXPECT_EQ(helper().install(plan(true)), 1);
    EXPECT_TRUE(logged("另一个 Larkspire（PID " + std::to_string(others[0]) + "、" +
                       std::to_string(others[1]) +
                       "，另一个数据目录）正在用这个 App 运行：放弃这次安装，旧版本保持不动"))
        << ::testing::PrintToString(lines());
    EXPECT_FALSE(fs::exists(files().plan()));
    EXPECT_EQ(versionOf(app()), "1.3.0");
    EXPECT_TRUE(fs::exists(staged()));
    // Another running copy says nothing about 1.4.0, so the version is not listed as failed and
    // its staged bundle stays.
    EXPECT_TRUE(update::UpdateState::load(files().dir()).failed.empty());
    // The old version is started although other copies run, because they use another data
    // directory.
    EXPECT_EQ(launches(), (std::vector<Launch>{{app(), plan().launchArgs}}));
    EXPECT_TRUE(helper().lockData(0)) << "the data lock was released before the start";
}

TEST_F(InstallTest, AFailedRecheckDeletesTheStagedVersionAndRecordsIt) {
    // The reason logged and recorded below names only the exit code, not this output.
    probeAnswer_ = {1, "Traceback\n"};
    writePlan(plan(true));
    EXPECT_EQ(helper().install(plan(true)), 1);

    const std::string reason =
        "新版本 1.4.0 没有通过安装前的核对：新版本在这台电脑上运行不起来（退出码 1）";
    EXPECT_TRUE(logged(reason + "：放弃这次安装，旧版本保持不动"));
    // A version that fails its check is discarded and listed as failed, while an install that was
    // merely blocked keeps the staged bundle.
    EXPECT_FALSE(fs::exists(staged()));
    EXPECT_FALSE(fs::exists(files().plan()));
    EXPECT_EQ(versionOf(app()), "1.3.0");
    EXPECT_FALSE(fs::exists(files().trial()));
    EXPECT_FALSE(fs::exists(files().snapshots()));
    EXPECT_EQ(update::UpdateState::load(files().dir()).failed, std::vector<std::string>{"1.4.0"});

    const auto rolledBack = files().read<RolledBack>(files().rolledBack());
    ASSERT_TRUE(rolledBack);
    EXPECT_EQ(rolledBack->fromVersion, "1.3.0");
    EXPECT_EQ(rolledBack->toVersion, "1.4.0");
    EXPECT_EQ(rolledBack->reason, reason);
    // Data and app count as restored because neither was changed; notInstalled tells this record
    // from one written after a swap. No snapshot and no previous app exist, so those two fields
    // stay empty.
    EXPECT_TRUE(rolledBack->dataRestored);
    EXPECT_EQ(rolledBack->appRestored, true);
    EXPECT_EQ(rolledBack->notInstalled, true);
    EXPECT_FALSE(rolledBack->snapshotPath);
    EXPECT_FALSE(rolledBack->previousApp);
    EXPECT_EQ(launches(), (std::vector<Launch>{{app(), plan().launchArgs}}));
}

TEST_F(InstallTest, AFailedRecheckDeletesAStagedVersionWithReadOnlyFolders) {
    // The staged copy keeps the folder modes of the release image.
    fs::permissions(staged() / "Contents/MacOS", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(staged() / "Contents", fs::perms::owner_read | fs::perms::owner_exec);
    // The failing probe is only the way to reach the deletion of the staged bundle.
    probeAnswer_ = {1, ""};
    writePlan(plan());
    {
        // The read-only modes have to bind the helper, or the deletion would succeed without
        // having to open the folders first.
        larkspire::testing::FilePermissionsEnforced enforced;
        if (!enforced.active())
            GTEST_SKIP() << "file permissions cannot be enforced for root here";
        EXPECT_EQ(helper().install(plan()), 1);
    }
    EXPECT_FALSE(fs::exists(staged()));
    EXPECT_EQ(versionOf(app()), "1.3.0");
}

TEST_F(InstallTest, AFailedSnapshotLeavesEverything) {
    // The update folder must exist before a plain file can take the name of the snapshots folder.
    // Making a snapshot below that file then fails even for root.
    files().ensure();
    writeTextFile(files().snapshots(), "not a folder");
    writePlan(plan());
    EXPECT_EQ(helper().install(plan()), 1);
    EXPECT_FALSE(fs::exists(files().plan()));
    EXPECT_EQ(versionOf(app()), "1.3.0");
    EXPECT_TRUE(fs::exists(staged()));
    // The record is written before the snapshot, so the failed snapshot has to take it away again.
    EXPECT_FALSE(fs::exists(files().trial()));
    // Trouble with the disk is no verdict on 1.4.0, so the version can be tried again.
    EXPECT_TRUE(update::UpdateState::load(files().dir()).failed.empty());
    // The first line announces the install, the second reports the failure. The system's error
    // text stands in the middle, so only known parts of it are compared.
    const auto all = lines();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[1].ends_with("：放弃这次安装，旧版本保持不动")) << all[1];
    EXPECT_NE(all[1].find("Not a directory"), std::string::npos) << all[1];
}

TEST_F(InstallTest, AFailedSwapDeletesTheSnapshot) {
    makeBundle(backup(), "0.9.0");
    // The staged bundle vanishes between the start test and the swap.
    UpdateHelper::Hooks h = hooks();
    // The probe hook lets the test act in the middle of install. It removes the bundle but returns
    // a good answer, so the swap is the step that fails.
    h.probe = [this](const fs::path&) {
        fs::remove_all(staged());
        return probeAnswer_;
    };
    writePlan(plan(true));
    EXPECT_EQ(UpdateHelper(dataDir_, h).install(plan(true)), 1);
    EXPECT_EQ(versionOf(app()), "1.3.0");
    EXPECT_FALSE(fs::exists(backup())) << "the leftover is deleted before the swap";
    EXPECT_FALSE(fs::exists(files().plan()));
    EXPECT_FALSE(fs::exists(files().trial()));
    // The folder for snapshots may stay, but the snapshot made for this install must be gone.
    EXPECT_TRUE(fs::is_empty(files().snapshots()));
    const auto all = lines();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[1].starts_with("无法替换 App（")) << all[1];
    EXPECT_EQ(launches(), (std::vector<Launch>{{app(), plan().launchArgs}}));
}

// A folder takes the place of the record file, so writing it fails whatever rights the test runs
// with.
TEST_F(InstallTest, ATrialRecordThatCannotBeWrittenStopsTheInstallBeforeTheSwap) {
    // Without its record the new version would run with no way back.
    fs::create_directories(files().trial());
    writePlan(plan());
    EXPECT_EQ(helper().install(plan()), 1);
    EXPECT_EQ(versionOf(app()), "1.3.0");
    EXPECT_EQ(versionOf(staged()), "1.4.0");
    EXPECT_FALSE(fs::exists(backup()));
    // The snapshots folder may or may not exist by now; only something inside it would be a
    // leftover.
    EXPECT_FALSE(fs::exists(files().snapshots()) && !fs::is_empty(files().snapshots()));
    EXPECT_TRUE(logged("无法写入试用记录：放弃这次安装，旧版本保持不动"));
}

// The trial record is written before the snapshot and the swap, so an install
// cut short anywhere leaves one, and the next launch of whichever version lies
// at the application's path undoes or finishes it.
TEST_F(InstallTest, AnInstallCutShortBeforeTheSwapIsUndoneByTheInstalledVersion) {
    writePlan(plan());
    ASSERT_EQ(helper().install(plan()), 0);
    // Read now because atLaunch deletes the record, and the path of its snapshot is needed
    // afterwards.
    const TrialRecord journal = *files().readTrial();
    // Back to the moment before the swap: the record and the snapshot made.
    ASSERT_FALSE(BundleSwap::swap(backup(), app()));
    // The second swap put 1.3.0 back at the app's path and left 1.4.0 under the backup name, so
    // that bundle gets its staging name back. The finished install had also deleted the plan,
    // which is written again.
    ASSERT_EQ(::rename(backup().c_str(), staged().c_str()), 0);
    writePlan(plan());
    ASSERT_EQ(versionOf(app()), "1.3.0");

    // The version passed in is the one that runs. 1.3.0 is the record's fromVersion, so the swap
    // did not take place, and the launch goes on as an ordinary one.
    EXPECT_EQ(UpdateTrialClient::atLaunch(files(), "1.3.0", 4242),
              UpdateTrialClient::AtLaunch::none());
    EXPECT_FALSE(fs::exists(files().trial()));
    EXPECT_FALSE(fs::exists(*journal.snapshotDir));
    EXPECT_EQ(versionOf(staged()), "1.4.0") << "the staged version stays for the next try";
    EXPECT_EQ(readTextFile(dataDir_ / "larkspire.db"), "live 1.3");
    EXPECT_TRUE(logged("安装 1.4.0 没有做完：1.3.0 保持不动，删除这次安装的记录和数据库快照"));
}

TEST_F(InstallTest, AnInstallCutShortAfterTheSwapIsFinishedByTheNewVersion) {
    writePlan(plan());
    ASSERT_EQ(helper().install(plan()), 0);
    // Back to the moment after the swap: the previous version under the
    // staged name, the plan still there.
    ASSERT_EQ(::rename(backup().c_str(), staged().c_str()), 0);
    writePlan(plan());

    // 1.4.0 is the record's toVersion, so the swap did take place. The client finishes the rest:
    // it moves 1.3.0 to the backup name, deletes the plan and starts to watch the trial.
    const auto verdict = UpdateTrialClient::atLaunch(files(), "1.4.0", 4242);
    EXPECT_EQ(verdict.kind, UpdateTrialClient::AtLaunch::Kind::watching);
    EXPECT_EQ(versionOf(backup()), "1.3.0");
    EXPECT_FALSE(fs::exists(staged()));
    EXPECT_FALSE(fs::exists(files().plan())) << "the plan of a finished install goes";
    ASSERT_TRUE(files().readTrial());
    EXPECT_EQ(files().readTrial()->backupPath, backup().string());

    // A rollback now finds the previous version where the record says.
    EXPECT_EQ(helper().rollback("新版本启动后意外退出", false),
              UpdateHelper::RollbackOutcome::rolledBack);
    EXPECT_EQ(versionOf(app()), "1.3.0");
}

TEST_F(InstallTest, WaitsForABackendThatRunsFromTheInstalledBundle) {
    fs::create_directories(app() / "Contents/Resources/python/bin");
    fs::copy_file("/usr/bin/sleep", app() / "Contents/Resources/python/bin/python3");
    // Ends by itself after half a second: long enough to be found by waitForBackend, which then
    // has to see it go.
    const pid_t backend = start(app() / "Contents/Resources/python/bin/python3", {"0.5"});
    // The blank and the plus sign before the number are accepted, so " +123" is read as 123.
    writeTextFile(dataDir_ / "desktop.backend.pid", " +" + std::to_string(backend) + "\n");
    // waitForBackend ignores a process that does not run from the bundle, so the test first makes
    // sure that this one is seen there.
    for (int i = 0; i < 100 && !Proc::runs(backend, app()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    helper().waitForBackend(app());
    EXPECT_FALSE(Proc::alive(backend));
    EXPECT_EQ(lines(),
              std::vector<std::string>{"等后台服务（PID " + std::to_string(backend) + "）退出"});
}

TEST_F(InstallTest, LeavesOtherBackendsAlone) {
    // Alive, but not from the bundle, as when a stale file names a PID that now belongs to another
    // program.
    const pid_t outside = start("/usr/bin/sleep");
    // Besides the live and the dead PID, these are texts that name no single process: zero, a
    // negative number, digits followed by letters, nothing, and 99999999999, which is above the
    // 2147483647 that a 32-bit PID can hold.
    const std::string cases[] = {
        std::to_string(outside), "0", "-5", std::to_string(deadPid()), "12ab", "", "99999999999",
    };
    for (const std::string& text : cases) {
        writeTextFile(dataDir_ / "desktop.backend.pid", text + "\n");
        const auto begin = std::chrono::steady_clock::now();
        helper().waitForBackend(app());
        // The outside process sleeps for 30 seconds, so waiting for it would break this limit.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5)) << text;
    }
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(Proc::alive(outside));
}

TEST_F(InstallTest, LockDataWaitsForTheHolder) {
    UpdateHelper subject = helper();
    {
        // The block ends before holdLock runs, because the other process would wait for a lock the
        // test still held.
        auto lock = subject.lockData(0);
        ASSERT_TRUE(lock) << "a free lock is taken on the first attempt, even with no time";
    }
    holdLock(files().dataLock());
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(subject.lockData(0.3));
    // Only the lower bound matters: the call must use up its 0.3 seconds before it gives up.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));
}

TEST_F(InstallTest, LockDataGivesUpAtOnceOnALockFileThatCannotBeOpened) {
    const fs::path elsewhere = temp_ / "elsewhere";
    // The target's folder exists, so opening the link for creation could make x.lock. Only then
    // does its absence at the end show that the link was not followed.
    fs::create_directories(elsewhere);
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
    };
    const Case cases[] = {
        {"a folder", [](const fs::path& lock) { fs::create_directory(lock); }},
        {"a link", [&](const fs::path& lock) { fs::create_symlink(elsewhere / "x.lock", lock); }},
    };
    for (const Case& c : cases) {
        std::error_code ignored;
        // Clears what the row before planted. With an error code the call does not throw, and in
        // the first round there is nothing to remove.
        fs::remove_all(files().dataLock(), ignored);
        c.plant(files().dataLock());
        const auto begin = std::chrono::steady_clock::now();
        // Up to 30 seconds are allowed but fewer than 10 may pass, which tells giving up from
        // waiting for a lock that cannot become free.
        EXPECT_FALSE(helper().lockData(30)) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10)) << c.what;
    }
    EXPECT_FALSE(fs::exists(elsewhere / "x.lock")) << "the link was not followed";
}

TEST_F(InstallTest, MarkFailedAddsAVersionOnce) {
    UpdateHelper subject = helper();
    subject.markFailed("1.4.0");
    subject.markFailed("1.5.0");
    // A repeated version is neither added again nor moved to the end, so the list keeps the order
    // of the first entries. It is read back from disk below.
    subject.markFailed("1.4.0");
    const update::UpdateState state = update::UpdateState::load(files().dir());
    EXPECT_EQ(state.failed, (std::vector<std::string>{"1.4.0", "1.5.0"}));
}

// Needs no fixture, because only texts are compared and neither bundle has to exist. The
// executable's path comes first and the relaunch arguments follow unchanged and in order.
TEST(OpenArgumentsTest, TheMainExecutableAndTheRelaunchArguments) {
    EXPECT_EQ(UpdateHelper::openArguments("/Applications/Larkspire.app", {}),
              std::vector<std::string>{"/Applications/Larkspire.app/Contents/MacOS/Larkspire"});
    EXPECT_EQ(
        UpdateHelper::openArguments("/opt/Larkspire.app", {"--data-dir", "/d", "--log-dir", "/l"}),
        (std::vector<std::string>{"/opt/Larkspire.app/Contents/MacOS/Larkspire", "--data-dir", "/d",
                                  "--log-dir", "/l"}));
}

}  // namespace
}  // namespace larkspire::update_helper
