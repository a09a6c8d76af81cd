#include <unistd.h>

#include "update_controller_fixture.h"

namespace larkspire::update_controller::testing {
namespace {

using Style = core::AlertSpec::Style;

TEST_F(ControllerTest, BuildWithoutKeysSchedulesNothingAndSaysSo) {
    withKeys = false;
    make();
    EXPECT_EQ(controller->summary(), "未启用（这个构建没有更新签名公钥）");
    controller->backendReady();
    controller->backendReady();
    EXPECT_EQ(std::count(
                  lines.begin(), lines.end(),
                  std::string(update::UpdateLog::kPrefix) + "这个构建没有更新签名公钥，不检查更新"),
              1);
    EXPECT_EQ(scheduler.pendingCount(), 0u);

    controller->checkForUpdatesMenu();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.last().message, "这个版本没有开启自动更新");
    EXPECT_EQ(alerts.last().informative,
              "构建时还没有更新签名公钥，所以不会检查更新。请到发布页面下载新版本，拖进「应用程序」"
              "替换。");
    EXPECT_EQ(alerts.last().style, Style::informational);
    EXPECT_EQ(alerts.last().buttons, std::vector<std::string>{"好"});
    EXPECT_EQ(transport->size(), 0u);
    EXPECT_TRUE(controller->canCheck());
}

TEST_F(ControllerTest, FirstCheckDependsOnTheLastCheckTime) {
    struct Case {
        const char* name;
        std::optional<double> lastCheckAgo;  // seconds before now; negative: in the future
        bool firstCheck;
    };
    const Case cases[] = {
        {"never checked", std::nullopt, true}, {"59 minutes ago", 59 * 60, false},
        {"exactly an hour ago", 3600, true},   {"a day ago", 86400, true},
        {"in the future", -600, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        update::UpdateState state;
        if (c.lastCheckAgo)
            state.lastCheck = now + (-*c.lastCheckAgo);
        fs::create_directories(dataDir / "desktop-update");
        state.save(dataDir / "desktop-update");
        scheduler.entries.clear();
        make();
        controller->backendReady();
        EXPECT_EQ(scheduler.pending(kFirstCheck, false), c.firstCheck ? 1u : 0u);
        EXPECT_EQ(scheduler.pending(kInterval, true), 1u);
        controller.reset();
    }
}

TEST_F(ControllerTest, ScheduleRunsOncePerProcessAndTheTimersCheck) {
    writeFile(dataDir / "larkspire.env", "LARKSPIRE_UPDATE_CHANNEL=beta\n");  // no beta address
    make();
    controller->backendReady();
    controller->backendReady();  // a backend restart
    EXPECT_EQ(scheduler.entries.size(), 2u);
    const auto notes = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("测试版渠道没有可用的地址") != std::string::npos;
    });
    EXPECT_EQ(notes, 1);

    scheduler.fire(kFirstCheck);
    ASSERT_EQ(transport->size(), 1u);
    EXPECT_TRUE(logged("检查更新（正式版渠道）"));
    EXPECT_FALSE(controller->canCheck());
    failFetch(0, "没有连接到互联网");
    failFetch(1, "没有连接到互联网");
    EXPECT_TRUE(controller->canCheck());

    scheduler.fire(kInterval);
    EXPECT_EQ(transport->size(), 3u);
    EXPECT_TRUE(alerts.shown.empty());  // automatic checks report nothing
}

TEST_F(ControllerTest, AnUpdateFolderOfAnotherUserLooksForNothing) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    const fs::path folder = dataDir / "desktop-update";
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    make();
    controller->backendReady();
    EXPECT_EQ(scheduler.pendingCount(), 0u);
    EXPECT_TRUE(
        loggedContaining("更新文件夹不可信（" + folder.string() + " belongs to another user）"));

    controller->checkForUpdatesMenu();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.last().message, "这个数据目录不能自动更新");
    EXPECT_EQ(transport->size(), 0u);
    EXPECT_FALSE(fs::exists(folder / "state.json")) << "nothing is written there";
}

TEST_F(ControllerTest, AutomaticChecksOffStillLetTheMenuCheck) {
    writeFile(dataDir / "larkspire.env", "LARKSPIRE_UPDATE_CHECK=no\n");
    make();
    controller->backendReady();
    EXPECT_TRUE(logged("自动检查已关闭（LARKSPIRE_UPDATE_CHECK=off）"));
    EXPECT_EQ(scheduler.pendingCount(), 0u);
    EXPECT_NE(
        controller->summary().find("正式版渠道 · 自动检查已关闭 · 上次检查 从未（—）· 公钥 1 把"),
        std::string::npos);
    controller->checkForUpdatesMenu();
    EXPECT_EQ(transport->size(), 1u);
}

TEST_F(ControllerTest, ControllerGoneBeforeTheScheduledCheckDoesNothing) {
    make();
    controller->backendReady();
    auto task = scheduler.entries.front().task;
    controller.reset();
    task();  // the timer's closure outlived the controller
    EXPECT_EQ(transport->size(), 0u);
}

TEST_F(ControllerTest, FirstSourceFailingAsksTheMirrorAndLogsWhereTheFeedCameFrom) {
    make();
    controller->check(false);
    ASSERT_EQ(transport->size(), 1u);
    EXPECT_EQ(transport->take(0).request.url, update::UpdateSettings::stableFeedURL());
    const auto headers = transport->take(0).request.headers;
    EXPECT_NE(std::find(headers.begin(), headers.end(),
                        std::pair<std::string, std::string>("Cache-Control", "no-cache")),
              headers.end());
    failFetch(0, "连接超时");
    ASSERT_EQ(transport->size(), 2u);
    EXPECT_EQ(transport->take(1).request.url,
              *update::FeedSources::mirror(update::UpdateSettings::stableFeedURL()));
    answerFetch(1, feed(payload("1.2.0")));

    const auto all = log();
    const auto from = std::find_if(all.begin(), all.end(), [](const std::string& l) {
        return l.rfind("更新信息取自", 0) == 0;
    });
    ASSERT_NE(from, all.end());
    EXPECT_EQ(*from, "更新信息取自备用地址（updates-mirror.quendal.com），签名核对通过");
    // The notes about the failed first source come before it.
    EXPECT_TRUE(std::any_of(all.begin(), from, [](const std::string& l) {
        return l.find("连接超时") != std::string::npos;
    }));
    EXPECT_TRUE(logged("已是最新版本（更新信息序号 12，最新 1.2.0）"));
    EXPECT_EQ(controller->state().seq.at("stable"), 12);
    EXPECT_EQ(controller->state().lastCheck, now);
    EXPECT_EQ(controller->state().lastResult, "已是最新（1.2.0）");
    EXPECT_EQ(update::UpdateState::load(dataDir / "desktop-update"), controller->state());
}

TEST_F(ControllerTest, ValidFirstSourceNeverAsksTheMirror) {
    make();
    controller->check(false);
    answerFetch(0, feed(payload("1.2.0")));
    settle();
    EXPECT_EQ(transport->size(), 1u);
    EXPECT_FALSE(loggedContaining("更新信息取自"));
}

TEST_F(ControllerTest, ManualRequestDuringAnAutomaticCheckIsAnsweredByThatCheck) {
    make();
    controller->check(false);
    controller->checkForUpdatesMenu();
    controller->check(false);
    EXPECT_EQ(transport->size(), 1u);
    answerFetch(0, feed(payload("1.2.0")));
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.last().message, "Larkspire 已是最新版本");
    EXPECT_EQ(alerts.last().informative, "当前版本 1.2.0（正式版渠道）。");
    EXPECT_EQ(alerts.last().style, Style::informational);
    EXPECT_EQ(activated, 1);  // no window for a sheet: the application comes forward
    EXPECT_FALSE(alerts.shown.back().sheet);
}

TEST_F(ControllerTest, AlertsGoOnTheWindowWhenItTakesASheet) {
    make();
    int window = 0;
    controller->window = [&] { return reinterpret_cast<core::NativeWindow*>(&window); };
    sheetAccepted = true;
    controller->check(true);
    answerFetch(0, feed(payload("1.2.0")));
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_TRUE(alerts.shown.back().sheet);
    EXPECT_EQ(activated, 0);

    sheetAccepted = false;  // minimised, hidden or already showing a sheet
    controller->check(true);
    answerFetch(1, feed(payload("1.2.0")));
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_FALSE(alerts.shown.back().sheet);
    EXPECT_EQ(activated, 1);
}

TEST_F(ControllerTest, FailedCheckIsStoredLoggedAndShownOnlyWhenAsked) {
    for (bool manual : {false, true}) {
        SCOPED_TRACE(manual);
        alerts.shown.clear();
        lines.clear();
        make();
        const std::size_t first = transport->size();
        controller->check(manual);
        answerFetch(first, "<html>portal</html>");
        answerFetch(first + 1, "", 404);
        ASSERT_TRUE(controller->state().lastResult.has_value());
        const std::string text =
            controller->state().lastResult->substr(std::string("失败：").size());
        EXPECT_EQ(controller->state().lastResult->rfind("失败：", 0), 0u);
        EXPECT_FALSE(text.empty());
        EXPECT_TRUE(logged("检查失败：" + text));
        EXPECT_EQ(controller->state().lastCheck, now);
        EXPECT_EQ(update::UpdateState::load(dataDir / "desktop-update").lastResult,
                  controller->state().lastResult);
        if (manual) {
            ASSERT_EQ(alerts.shown.size(), 1u);
            EXPECT_EQ(alerts.last().message, "无法检查更新");
            EXPECT_EQ(alerts.last().informative,
                      text + "\n\n可以稍后再试。不检查更新不影响 Larkspire 的使用。");
        } else {
            EXPECT_TRUE(alerts.shown.empty());
        }
        controller.reset();
    }
}

TEST_F(ControllerTest, RunningVersionThatDoesNotParseFailsTheCheck) {
    version = "1.2";
    make();
    controller->check(true);
    answerFetch(0, feed(payload()));
    EXPECT_EQ(controller->state().lastResult, "失败：读不出当前版本号 1.2");
    EXPECT_EQ(controller->state().seq.at("stable"), 12);  // the accepted feed still counts
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.last().informative,
              "读不出当前版本号 1.2\n\n可以稍后再试。不检查更新不影响 Larkspire 的使用。");
}

TEST_F(ControllerTest, ReleaseForANewerSystemIsNotOffered) {
    make();
    auto p = payload();
    p["release"]["min_macos"] = "13.1";
    controller->check(true);
    answerFetch(0, feed(p));
    EXPECT_EQ(controller->state().lastResult, "1.3.0 需要系统 13.1");
    EXPECT_TRUE(logged("新版本 1.3.0 需要系统 13.1 或更高，不提供"));
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.last().message, "新版本 1.3.0 需要系统 13.1 或更高");
    EXPECT_EQ(alerts.last().informative, "升级系统后再更新 Larkspire。");
    EXPECT_EQ(transport->count(update::TransferTransport::Kind::download), 0u);
}

TEST_F(ControllerTest, SequenceNumbersLowerThanTheStoredOneAreRefused) {
    update::UpdateState state;
    state.seq["stable"] = 12;
    fs::create_directories(dataDir / "desktop-update");
    state.save(dataDir / "desktop-update");
    make();
    controller->check(false);
    answerFetch(0, feed(payload("1.2.0", 11)));
    answerFetch(1, feed(payload("1.2.0", 11)));
    EXPECT_EQ(controller->state().lastResult->rfind("失败：", 0), 0u);
    EXPECT_EQ(controller->state().seq.at("stable"), 12);

    controller->check(false);
    answerFetch(2, feed(payload("1.2.0", 12)));  // an equal number passes
    EXPECT_EQ(controller->state().lastResult, "已是最新（1.2.0）");
    EXPECT_EQ(controller->state().seq.at("stable"), 12);
}

TEST_F(ControllerTest, SkippedReleaseStaysQuietOnAutomaticChecks) {
    update::UpdateState state;
    state.skipped = "1.3.0";
    fs::create_directories(dataDir / "desktop-update");
    state.save(dataDir / "desktop-update");
    make();
    controller->check(false);
    answerFetch(0, feed(payload()));
    EXPECT_EQ(controller->state().lastResult, "有新版本 1.3.0");
    const auto all = log();
    const auto quiet = std::find_if(all.begin(), all.end(), [](const std::string& l) {
        return l.rfind("有新版本 1.3.0，但", 0) == 0;
    });
    ASSERT_NE(quiet, all.end());
    EXPECT_NE(quiet->find("：不提示（检查更新…仍可安装）"), std::string::npos);
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_EQ(transport->count(update::TransferTransport::Kind::download), 0u);
}

TEST_F(ControllerTest, ChannelLabelIsTestOnlyForExactlyBeta) {
    EXPECT_EQ(update_controller::UpdateController::channelLabel("beta"), "测试版");
    EXPECT_EQ(update_controller::UpdateController::channelLabel("Beta"), "正式版");
    EXPECT_EQ(update_controller::UpdateController::channelLabel("stable"), "正式版");
    EXPECT_EQ(update_controller::UpdateController::channelLabel(""), "正式版");
}

TEST_F(ControllerTest, SummaryNamesTrialFailuresAndKeptSnapshots) {
    update::UpdateState state;
    state.lastCheck = now;
    state.lastResult = "已是最新（1.2.0）";
    state.failed = {"1.1.0", "1.1.5"};
    const fs::path updates = dataDir / "desktop-update";
    fs::create_directories(updates / "snapshots" / "1000-1-aaaaaaaa");
    fs::create_directories(updates / "snapshots" / "2000-1-bbbbbbbb");
    state.save(updates);
    update_helper::TrialRecord trial;
    trial.fromVersion = "1.1.0";
    trial.toVersion = "1.2.0";
    trial.appPath = bundle.string();
    trial.backupPath = (bundle.parent_path() / ".Larkspire-previous.app").string();
    trial.launches = 2;
    trial.snapshotDir = (updates / "snapshots" / "2000-1-bbbbbbbb").string();
    update_helper::UpdateFiles files(dataDir);
    ASSERT_TRUE(files.write(trial, files.trial()));
    make();

    const std::string summary = controller->summary();
    EXPECT_EQ(summary.rfind("正式版渠道 · 自动检查 · 上次检查 ", 0), 0u) << summary;
    EXPECT_NE(summary.find("（已是最新（1.2.0））· 公钥 1 把 · 正在验证 1.2.0（第 2 次打开） · "
                           "这台电脑上安装失败过：1.1.0、1.1.5 · 保留的数据库快照 1 份（数据目录 "
                           "desktop-update/snapshots）"),
              std::string::npos)
        << summary;

    trial.rollbackFailed = true;
    ASSERT_TRUE(files.write(trial, files.trial()));
    EXPECT_NE(controller->summary().find(" · 1.2.0 没能自动换回 1.1.0（旧版本在 " +
                                         trial.backupPath + "）"),
              std::string::npos);
}

}  // namespace
}  // namespace larkspire::update_controller::testing
