#include <sys/wait.h>
#include <unistd.h>

#include "update_controller_fixture.h"
#include "update_helper/rollback_policy.h"

namespace larkspire::update_controller::testing {
namespace {

using update_helper::InstallPlan;
using update_helper::RolledBack;
using update_helper::TrialRecord;
using update_helper::UpdateFiles;
using AtLaunch = update_helper::UpdateTrialClient::AtLaunch;

class ControllerLaunchTest : public ControllerTest {
  protected:
    UpdateFiles files() const { return UpdateFiles(dataDir); }
    std::optional<InstallPlan> plan() const { return files().read<InstallPlan>(files().plan()); }
    // A trial of the running version, installed over 1.1.0 beside the bundle.
    TrialRecord trialOfThisVersion(std::int64_t launches) const {
        TrialRecord trial;
        trial.fromVersion = "1.1.0";
        trial.toVersion = kRunning;
        trial.appPath = bundle.string();
        trial.backupPath = (bundle.parent_path() / ".Larkspire-previous.app").string();
        trial.started = now;
        trial.launches = launches;
        return trial;
    }
};

TEST_F(ControllerLaunchTest, RolledBackNoticeTextsByRecord) {
    const std::string ending =
        "\n\n这个版本不会再自动提示（「Larkspire → 检查更新…」仍可再试）。如果需要帮助，请在「帮助 "
        "→ "
        "导出诊断信息…」导出后发给发行方。";
    struct Case {
        const char* name;
        RolledBack record;
        std::string title;
        std::string text;
    };
    // Where a rollback leaves them: beside the bundle, in the update folder.
    const fs::path previousApp = bundle.parent_path() / ".Larkspire-previous.app";
    const fs::path snapshotPath = files().snapshots() / "1";
    RolledBack base;
    base.fromVersion = "1.2.0";
    base.toVersion = "1.3.0";
    base.reason = "后台服务 180 秒内没有就绪";
    base.at = update::Date{update::testing::kNow};
    auto with = [&](auto change) {
        RolledBack r = base;
        change(r);
        return r;
    };
    const Case cases[] = {
        {"restored with data", with([](RolledBack& r) { r.dataRestored = true; }),
         "更新到 1.3.0 未成功，已恢复到 1.2.0",
         "原因：后台服务 180 秒内没有就绪。\n\n数据库也已恢复到更新前的状态。"},
        {"restored, data not, no snapshot path", with([](RolledBack& r) { r.appRestored = true; }),
         "更新到 1.3.0 未成功，已恢复到 1.2.0",
         "原因：后台服务 180 "
         "秒内没有就绪。\n\n数据库没能自动恢复，数据保持新版本留下的样子；更新前的"
         "数据库快照保留在「数据目录的 desktop-update/snapshots」，请不要删除它。"},
        {"app not restored, previous kept", with([&](RolledBack& r) {
             r.appRestored = false;
             r.previousApp = previousApp.string();
             r.snapshotPath = snapshotPath.string();
         }),
         "更新到 1.3.0 未成功，也没能自动换回 1.2.0",
         "原因：后台服务 180 秒内没有就绪。\n\n旧版本 1.2.0 "
         "保留在「" +
             previousApp.string() +
             "」。"
             "请从发布页面重新下载 "
             "1.2.0，拖进「应用程序」替换。数据库没能自动恢复，数据保持新版本留下的"
             "样子；更新前的数据库快照保留在「" +
             snapshotPath.string() + "」，请不要删除它。"},
        {"not installed", with([](RolledBack& r) {
             r.notInstalled = true;
             r.appRestored = false;
         }),
         "没有更新到 1.3.0，仍在使用 1.2.0",
         "原因：后台服务 180 "
         "秒内没有就绪。\n\n新版本在安装前的核对中没有通过，旧版本和数据都没有动。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        alerts.shown.clear();
        scheduler.entries.clear();
        ASSERT_TRUE(files().write(c.record, files().rolledBack()));
        make();
        EXPECT_TRUE(controller->atLaunch());
        EXPECT_FALSE(fs::exists(files().rolledBack()));
        EXPECT_TRUE(alerts.shown.empty());  // shown 0.8 s later
        scheduler.fire(std::chrono::milliseconds(800));
        ASSERT_EQ(alerts.shown.size(), 1u);
        EXPECT_EQ(alerts.last().message, c.title);
        EXPECT_EQ(alerts.last().informative, c.text + ending);
        EXPECT_EQ(alerts.last().style, core::AlertSpec::Style::warning);
        EXPECT_EQ(alerts.last().buttons, std::vector<std::string>{"好"});
        controller.reset();
    }
    // A second launch shows nothing.
    alerts.shown.clear();
    scheduler.entries.clear();
    make();
    EXPECT_TRUE(controller->atLaunch());
    EXPECT_EQ(scheduler.pending(std::chrono::milliseconds(800), false), 0u);
}

TEST_F(ControllerLaunchTest, ARolledBackNoticeShowsABoundedPartOfItsTexts) {
    RolledBack record;
    record.fromVersion = "1.2.0";
    record.toVersion = "1.3.0";
    record.dataRestored = true;
    record.at = update::Date{update::testing::kNow};
    struct Case {
        const char* name;
        std::string reason;
        std::optional<std::string> shown;  // nothing: no notice
    };
    // 1000 user-perceived characters of two scalars each (e + combining acute).
    std::string accented;
    for (int i = 0; i < 1000; ++i)
        accented += "e\xCC\x81";
    std::string accentedShown;
    for (int i = 0; i < 400; ++i)
        accentedShown += "e\xCC\x81";
    const Case cases[] = {
        {"a short reason", "后台服务 180 秒内没有就绪", "后台服务 180 秒内没有就绪"},
        {"a long reason is cut at a character", accented, accentedShown + "…"},
        {"a reason of 3.9 MB is not read at all", std::string(3900 * 1024, 'x'), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        alerts.shown.clear();
        scheduler.entries.clear();
        record.reason = c.reason;
        ASSERT_TRUE(files().write(record, files().rolledBack()));
        make();
        EXPECT_TRUE(controller->atLaunch());
        scheduler.fire(std::chrono::milliseconds(800));
        if (!c.shown) {
            EXPECT_TRUE(alerts.shown.empty());
            EXPECT_TRUE(fs::exists(files().rolledBack())) << "left where it is";
            EXPECT_TRUE(loggedContaining("不采用 " + files().rolledBack().string() + "：大于 "));
        } else {
            ASSERT_EQ(alerts.shown.size(), 1u);
            EXPECT_TRUE(alerts.last().informative.starts_with("原因：" + *c.shown + "。\n\n"))
                << alerts.last().informative.substr(0, 200);
        }
        fs::remove(files().rolledBack());
        controller.reset();
    }
}

TEST_F(ControllerLaunchTest, SelfWatchedTrialGetsItsTimerUntilTheBackendIsHealthy) {
    TrialRecord trial = trialOfThisVersion(1);
    ASSERT_TRUE(files().write(trial, files().trial()));
    update_helper::UpdateLaunch::verdict() = AtLaunch::watching(true, 180.9);
    make();
    EXPECT_TRUE(controller->atLaunch());
    EXPECT_TRUE(logged("正在验证新版本 1.2.0（180 秒内后台服务要就绪）"));
    EXPECT_EQ(scheduler.pending(std::chrono::milliseconds(181900), false), 1u);

    controller->backendReady();  // marks the trial healthy and commits it
    EXPECT_EQ(scheduler.pending(std::chrono::milliseconds(181900), false), 0u);
    EXPECT_FALSE(files().readTrial().has_value());
}

TEST_F(ControllerLaunchTest, HelperWatchedTrialGetsNoTimerOnlyALookAtItsHelper) {
    update_helper::UpdateLaunch::verdict() = AtLaunch::watching(false, 180);
    make();
    EXPECT_TRUE(controller->atLaunch());
    EXPECT_TRUE(logged("正在验证新版本 1.2.0（更新助手在看护）"));
    EXPECT_EQ(scheduler.pending(std::chrono::milliseconds(5000), true), 1u);
    EXPECT_EQ(scheduler.pendingCount(), 1u);

    // No open trial to watch (here: no record at all): the looks stop.
    scheduler.fire(std::chrono::milliseconds(5000));
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST_F(ControllerLaunchTest, AWatchingHelperThatIsGoneIsReplacedWithTheDeadlineThatRemains) {
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    TrialRecord trial = trialOfThisVersion(1);
    trial.deadline = 30;
    trial.helperPID = gone;
    ASSERT_TRUE(files().write(trial, files().trial()));
    update_helper::UpdateLaunch::verdict() = AtLaunch::watching(false, 30);
    make();
    ASSERT_TRUE(controller->atLaunch());

    now = now + 12;
    scheduler.fire(std::chrono::milliseconds(5000));
    EXPECT_TRUE(
        logged("看护新版本的更新助手不在了：由 Larkspire 自己看护（18 秒内后台服务要就绪）"));
    ASSERT_TRUE(files().readTrial());
    EXPECT_FALSE(files().readTrial()->helperPID.has_value());
    EXPECT_EQ(scheduler.pending(std::chrono::milliseconds(5000), true), 0u);
    ASSERT_EQ(scheduler.pending(std::chrono::milliseconds(19000), false), 1u);

    now = now + 19;
    scheduler.fire(std::chrono::milliseconds(19000));
    EXPECT_EQ(terminated, 1);
    ASSERT_TRUE(plan().has_value());
    EXPECT_EQ(plan()->reason, "新版本的后台服务 30 秒内没有就绪");
}

TEST_F(ControllerLaunchTest, OverdueSelfWatchedTrialIsRolledBack) {
    TrialRecord trial = trialOfThisVersion(1);
    trial.deadline = 10;
    ASSERT_TRUE(files().write(trial, files().trial()));
    update_helper::UpdateLaunch::verdict() = AtLaunch::watching(true, 10);
    make();
    ASSERT_TRUE(controller->atLaunch());
    now = now + 11;
    scheduler.fire(std::chrono::milliseconds(11000));
    EXPECT_EQ(terminated, 1);
    EXPECT_EQ(modalsAborted, 1);
    const auto rollback = plan();
    ASSERT_TRUE(rollback.has_value());
    EXPECT_EQ(rollback->reason.has_value(), true);
    EXPECT_EQ(rollback->appPath, bundle.string());
}

TEST_F(ControllerLaunchTest, RollbackVerdictQuitsWhenTheHelperStartsAndGoesOnWhenNot) {
    update_helper::UpdateLaunch::verdict() =
        AtLaunch::rollbackNow("新版本前 3 次打开都没有正常启动");
    make();
    EXPECT_FALSE(controller->atLaunch());
    EXPECT_EQ(terminated, 1);
    EXPECT_EQ(modalsAborted, 1);
    ASSERT_TRUE(plan().has_value());
    EXPECT_EQ(plan()->reason, "新版本前 3 次打开都没有正常启动");
    controller.reset();
    fs::remove(files().plan());

    executable = (dir.path() / "no-such-executable").string();
    terminated = 0;
    make();
    EXPECT_TRUE(controller->atLaunch());
    EXPECT_EQ(terminated, 0);
    EXPECT_FALSE(plan().has_value());
}

TEST_F(ControllerLaunchTest, LeftoversAreCleanedUnlessAHelperIsAboutToRun) {
    const fs::path leftover = bundle.parent_path() / ".Larkspire-1.1.0-update.app";
    fs::create_directories(leftover / "Contents");
    ASSERT_FALSE(update::UpdatePlacement::leftovers(bundle, std::optional<fs::path>()).empty());

    ASSERT_TRUE(files().write(InstallPlan{}, files().plan()));  // written just now
    make();
    EXPECT_TRUE(controller->atLaunch());
    controller.reset();  // runs what the update queue holds
    EXPECT_TRUE(fs::exists(leftover));
    EXPECT_FALSE(loggedContaining("清理上次更新留下的"));

    fs::remove(files().plan());
    make();
    EXPECT_TRUE(controller->atLaunch());
    controller.reset();
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(logged("清理上次更新留下的 .Larkspire-1.1.0-update.app"));
    EXPECT_TRUE(fs::exists(bundle));
}

TEST_F(ControllerLaunchTest, ATrialThatIsNotBelievedKeepsThePreviousVersion) {
    // Possibly the only copy of the previous version: the clean-up would delete
    // it if the trial naming it were taken as absent.
    const fs::path previous = bundle.parent_path() / ".Larkspire-previous.app";
    fs::create_directories(previous / "Contents");
    struct Case {
        const char* name;
        std::function<void()> spoil;
    };
    const Case cases[] = {
        {"a trial that does not decode", [&] { writeFile(files().trial(), "{"); }},
        {"a trial about another bundle",
         [&] {
             TrialRecord trial = trialOfThisVersion(1);
             trial.appPath = (dir.path() / "elsewhere/Larkspire.app").string();
             trial.backupPath = (dir.path() / "elsewhere/.Larkspire-previous.app").string();
             ASSERT_TRUE(files().write(trial, files().trial()));
         }},
        {"a link at the trial record",
         [&] {
             const fs::path real = dir.path() / "trial.json";
             ASSERT_TRUE(files().write(trialOfThisVersion(1), files().trial()));
             fs::rename(files().trial(), real);
             fs::create_symlink(real, files().trial());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        make();
        EXPECT_TRUE(controller->atLaunch());
        controller.reset();  // runs what the update queue holds
        EXPECT_TRUE(fs::exists(previous));
        EXPECT_FALSE(loggedContaining("清理上次更新留下的"));
        fs::remove(files().trial());
    }
    // Without any trial record it is a leftover.
    make();
    EXPECT_TRUE(controller->atLaunch());
    controller.reset();
    EXPECT_FALSE(fs::exists(previous));
}

TEST_F(ControllerLaunchTest, LeftoversWithReadOnlyFoldersAreCleanedToo) {
    if (writesIntoReadOnlyFolders(dir.path()))
        GTEST_SKIP() << "this process writes into read-only folders";
    const fs::path leftover = bundle.parent_path() / ".Larkspire-1.1.0-update.app";
    const fs::path failed = bundle.parent_path() / ".Larkspire-1.3.0-failed.app";
    writeReadOnlyBundle(leftover);
    writeReadOnlyBundle(failed);
    make();
    EXPECT_TRUE(controller->atLaunch());
    controller.reset();
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_FALSE(fs::exists(failed));
    EXPECT_TRUE(fs::exists(bundle));
}

TEST_F(ControllerLaunchTest, BackendPidIsRecordedInThisVersionsTrial) {
    TrialRecord trial = trialOfThisVersion(0);
    ASSERT_TRUE(files().write(trial, files().trial()));
    make();
    controller->backendStarted(31337);
    EXPECT_EQ(files().readTrial()->backendPID, 31337);
    controller->willQuit(true);
    EXPECT_TRUE(files().readTrial()->quitByUser);
}

TEST_F(ControllerLaunchTest, LaunchArgumentsOnlyForACommandLineDataDirectory) {
    core::LaunchOptions options;
    options.dataDir = "/data/dir";
    options.logDir = "/logs/dir";
    options.customDataDir = false;
    EXPECT_TRUE(update_controller::UpdateController::launchArgs(options).empty());
    options.customDataDir = true;
    EXPECT_EQ(update_controller::UpdateController::launchArgs(options),
              (std::vector<std::string>{"--data-dir", "/data/dir", "--log-dir", "/logs/dir"}));
}

TEST_F(ControllerLaunchTest, QuitWithInstallChosenWritesThePlanAndStartsTheHelper) {
    launchArgs = {"--data-dir", dataDir.string(), "--log-dir", logDir.string()};
    make();
    auto p = payload();
    p["team_id"] = "ABCDE12345";
    reachPrompt(false, p);
    alerts.answer(0, 0);  // "立即重新启动并更新"
    ASSERT_EQ(terminated, 1);
    controller->willQuit(true);

    const auto written = plan();
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->appPath, bundle.string());
    EXPECT_EQ(written->stagedPath, (bundle.parent_path() / ".Larkspire-1.3.0-update.app").string());
    EXPECT_EQ(written->fromVersion, "1.2.0");
    EXPECT_EQ(written->toVersion, "1.3.0");
    EXPECT_EQ(written->appPID, 4242);
    EXPECT_TRUE(written->relaunch);
    EXPECT_EQ(written->deadline, update_helper::RollbackPolicy::deadline);
    EXPECT_EQ(written->launchArgs, launchArgs);
    EXPECT_EQ(written->logPath, (logDir / "update.log").string());
    EXPECT_FALSE(written->reason.has_value());
    EXPECT_EQ(written->pinnedTeam, "ABCDE12345");
    EXPECT_EQ(written->minMacOS, "12.0");
    EXPECT_TRUE(loggedContaining("）将在 Larkspire 退出后安装 1.3.0（日志 "));
    EXPECT_EQ(holds.back(), false);
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST_F(ControllerLaunchTest, InstallOnQuitChoiceGivesAPlanWithoutRelaunch) {
    make();
    reachPrompt();
    alerts.answer(0, 1);  // "退出时更新"
    controller->willQuit(true);
    ASSERT_TRUE(plan().has_value());
    EXPECT_FALSE(plan()->relaunch);
}

TEST_F(ControllerLaunchTest, QuitThatMustNotInstallWritesNoPlan) {
    struct Case {
        const char* name;
        bool install;
        bool powerOff;
        std::string line;
    };
    const Case cases[] = {
        {"import cancelled", false, false,
         "退出时正在导入终端版数据：这次不安装，下次打开 Larkspire 时再提示"},
        {"shutting down", true, true,
         "系统正在关机或注销：这次不安装，下次打开 Larkspire 时再提示"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        alerts.shown.clear();
        make();
        reachPrompt();
        alerts.answer(alerts.shown.size() - 1, 1);  // "退出时更新"
        ASSERT_TRUE(controller->installOnQuit());
        if (c.powerOff)
            powerOff();
        controller->willQuit(c.install);
        EXPECT_TRUE(logged(c.line));
        EXPECT_FALSE(plan().has_value());
        controller.reset();
        fs::remove_all(bundle.parent_path() / ".Larkspire-1.3.0-update.app");
    }
}

TEST_F(ControllerLaunchTest, QuitWithoutAStagedCopyDoesNothing) {
    placement = update::UpdatePlacement::translocated();
    make();
    reachPrompt();
    lines.clear();
    controller->willQuit(true);
    EXPECT_TRUE(log().empty());
    EXPECT_FALSE(plan().has_value());
}

TEST_F(ControllerLaunchTest, HelperThatCannotStartLeavesThePlan) {
    executable = (dir.path() / "no-such-executable").string();
    make();
    reachPrompt();
    alerts.answer(0, 1);
    controller->willQuit(true);
    EXPECT_TRUE(plan().has_value());
    EXPECT_TRUE(loggedContaining("无法启动更新助手"));
    EXPECT_FALSE(loggedContaining("将在 Larkspire 退出后安装"));
}

TEST_F(ControllerLaunchTest, PlanThatCannotBeWrittenStartsNoHelper) {
    make();
    reachPrompt();
    alerts.answer(0, 1);
    fs::create_directories(files().plan());  // a folder where the plan goes
    controller->willQuit(true);
    EXPECT_TRUE(logged("无法写入安装计划，这次不安装"));
    EXPECT_FALSE(loggedContaining("更新助手（PID"));
}

}  // namespace
}  // namespace larkspire::update_controller::testing
