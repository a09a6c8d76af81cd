// The delegate's launch, supervision and quit, driven headless through fakes.
#include "app/app_delegate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "app/app_fakes.h"
#include "app/session_end.h"

namespace larkspire::app {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeAlerts;
using testing::FakeBackend;
using testing::FakeMainWindow;
using testing::FakeProbe;
using testing::FakeStateLine;
using testing::FakeWorkspace;
using ::testing::HasSubstr;
using testing::RecordingUpdateController;
using Kind = SingleInstance::Decision::Kind;

class AppDelegateTest : public ::testing::Test {
  protected:
    // The shell reports the end of the app through this callback, so a quit shows up as a status
    // in `exits` and the test process lives on. `exits` is declared before `shell` and so outlives
    // it.
    AppDelegateTest() : shell([this](int status) { exits.push_back(status); }) {
        platform::MainQueue::bindToCurrentThread();
    }

    // A launch of a new delegate on a shell of its own, for cases that run
    // several launches in one test.
    void launchOn(core::AppShell& fresh) {
        AppServices s = services();
        s.shell = &fresh;
        delegate = std::make_unique<AppDelegate>(std::move(s));
        fresh.setDelegate(delegate.get());
        delegate->applicationDidFinishLaunching();
    }

    AppServices services() {
        AppServices s;
        s.backend = &backend;
        s.healthProbe = &probe;
        s.alerts = &alerts;
        s.workspace = &workspace;
        s.shell = &shell;
        s.stateLine = &state;
        s.dataDir = "/home/u/.local/share/Larkspire";
        s.logDir = "/home/u/.local/state/Larkspire/logs";
        s.me = 777;
        s.takeDataDir = [this] {
            order.push_back("takeDataDir");
            return decision;
        };
        s.releaseDataDir = [this] { order.push_back("releaseDataDir"); };
        s.postShowMainWindow = [this](pid_t pid) {
            order.push_back("postShow:" + std::to_string(pid));
        };
        s.observeShowMainWindow = [this](pid_t me, std::function<void()> show) {
            order.push_back("observeShow:" + std::to_string(me));
            showRequest = std::move(show);
        };
        s.installSignalHandlers = [this](std::function<void()> quit) {
            order.push_back("signals");
            signalQuit = std::move(quit);
        };
        s.observeSleep = [this](std::function<void()> sleep, std::function<void()> wake) {
            order.push_back("observeSleep");
            systemSleep = std::move(sleep);
            systemWake = std::move(wake);
        };
        s.makeMainWindow = [this](std::function<void()> becameActive) {
            order.push_back("makeMainWindow");
            windowBecameActive = std::move(becameActive);
            return std::make_unique<FakeMainWindow>(window);
        };
        s.makeStatusItem = [this] { order.push_back("makeStatusItem"); };
        s.isTranslocated = [this] {
            order.push_back("placement");
            return translocated;
        };
        s.pythonHasQuarantine = [this] { return quarantined; };
        s.clearRuntimeQuarantine = [this] {
            order.push_back("clearQuarantine");
            now += 1500ms;
            return QuarantineCounts{12, failedMarks};
        };
        s.makeUpdateController = [this]() -> std::unique_ptr<core::UpdateController> {
            order.push_back("makeUpdateController");
            auto controller = std::make_unique<RecordingUpdateController>(&updateCalls);
            controller->atLaunchAnswer = atLaunchAnswer;
            updates = controller.get();
            return controller;
        };
        s.setUpdateLogSink = [this](std::function<void(std::string_view)> sink) {
            order.push_back("updateLogSink");
            updateSink = std::move(sink);
        };
        s.recoverUnfinishedImport = [this] {
            order.push_back("recover");
            if (duringRecovery)
                duringRecovery();
        };
        s.offersFirstRunImport = [this] {
            order.push_back("offersImport");
            return firstRun;
        };
        s.runImport = [this](bool firstRunImport) {
            order.push_back(std::string("runImport:") + (firstRunImport ? "true" : "false"));
            delegate->startBackend(std::nullopt);
        };
        s.cancelImportForQuit = [this] { order.push_back("cancelImport"); };
        s.exportDiagnostics = [this](std::function<void()> then) {
            order.push_back("export");
            afterExport = std::move(then);
        };
        s.post = [this](platform::Task task) { posted.push_back(std::move(task)); };
        s.after = [this](double seconds, platform::Task task) {
            delays.push_back(seconds);
            delayed.push_back(std::move(task));
        };
        s.now = [this] { return now; };
        return s;
    }

    void launch() {
        // A second launch in one test replaces the delegate but keeps the fakes, the shell and the
        // recorded lists, so a test that launches twice clears what it wants to compare afresh.
        delegate = std::make_unique<AppDelegate>(services());
        shell.setDelegate(delegate.get());
        delegate->applicationDidFinishLaunching();
    }
    // Launches and brings the backend up.
    void launchReady() {
        launch();
        backend.becomeReady();
    }
    void drainPosted() {
        while (!posted.empty()) {
            // The task is taken out of the list before it runs, because it may post another and so
            // change the list. Tasks posted that way are run in the same drain.
            auto task = std::move(posted.front());
            posted.erase(posted.begin());
            task();
        }
    }
    void runDelayed() {
        // The whole batch is taken out first. A task that schedules a further delay puts it into
        // the emptied list, where it waits for the next call, so one call stands for one round of
        // delays and cannot loop.
        auto tasks = std::move(delayed);
        delayed.clear();
        for (auto& task : tasks)
            task();
    }
    // Four misses in a row through the watchdog.
    void makeUnresponsive() {
        // Each round asks, lets 25 seconds pass and answers no, so the clock ends 100 seconds
        // later. Any good answer in between would have to come from the test itself.
        for (int i = 0; i < 4; ++i) {
            delegate->watchdog().checkNow();
            now += 25s;
            probe.answer(false);
        }
    }

    FakeBackend backend;
    FakeProbe probe;
    FakeAlerts alerts;
    FakeWorkspace workspace;
    FakeStateLine state;
    std::vector<int> exits;
    core::AppShell shell;
    std::shared_ptr<FakeMainWindow::Record> window = std::make_shared<FakeMainWindow::Record>();
    std::vector<std::string> order;
    std::vector<std::string> updateCalls;
    RecordingUpdateController* updates = nullptr;
    SingleInstance::Decision decision = SingleInstance::Decision::run();
    bool translocated = false;
    bool quarantined = false;
    int failedMarks = 0;
    bool firstRun = false;
    bool atLaunchAnswer = true;
    std::function<void()> duringRecovery;
    std::function<void()> showRequest, signalQuit, systemSleep, systemWake, windowBecameActive,
        afterExport;
    std::function<void(std::string_view)> updateSink;
    std::vector<platform::Task> posted;
    std::vector<platform::Task> delayed;
    std::vector<double> delays;
    // Starts 1000 hours past the clock's epoch, so that a moment some minutes back is still a
    // positive time.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
    // Declared last and so destroyed first, while the fakes and the shell it was given pointers to
    // still exist.
    std::unique_ptr<AppDelegate> delegate;
};

TEST_F(AppDelegateTest, LaunchRunsItsStepsInOrderAndLoadsThePageWhenReady) {
    launch();
    // The match is exact, so a step added, dropped or swapped fails here. "clearQuarantine" is
    // missing because `quarantined` is false, and no "runImport" follows because `firstRun` is
    // false.
    EXPECT_THAT(order, ElementsAre("signals", "takeDataDir", "observeShow:777", "makeMainWindow",
                                   "makeStatusItem", "updateLogSink", "makeUpdateController",
                                   "observeSleep", "placement", "recover", "offersImport"));
    EXPECT_EQ(window->events.front(), "show");
    EXPECT_EQ(backend.starts, 1);
    EXPECT_EQ(state.stateText(), "Larkspire 正在启动…");
    EXPECT_THAT(updateCalls, ElementsAre("atLaunch"));

    // The pid given here has to reach the update controller as "backendStarted:4242", ahead of
    // "backendReady".
    backend.becomeReady(4242);
    EXPECT_EQ(state.stateText(), "Larkspire 运行中");
    // Nothing follows the colon: a first start has no earlier route to go back to. After a restart
    // the route stands there, as in "load:/settings".
    EXPECT_EQ(window->events.back(), "load:");
    EXPECT_TRUE(delegate->watchdog().running());
    EXPECT_THAT(updateCalls, ElementsAre("atLaunch", "backendStarted:4242", "backendReady"));

    // The update code's lines go to the backend log.
    updateSink("[desktop] 自动更新：检查");
    EXPECT_TRUE(backend.hasLine("[desktop] 自动更新：检查"));
}

TEST_F(AppDelegateTest, RefusalsShowTheirAlertAndQuitWithoutWiring) {
    struct Case {
        SingleInstance::Decision decision;
        std::string message;
        std::string informative;
    };
    const std::vector<Case> cases = {
        {SingleInstance::Decision::updating(), "Larkspire 正在安装更新",
         "请等一会儿再打开 Larkspire。"},
        {SingleInstance::Decision::busy(), "Larkspire 已在运行",
         "同一个数据目录已被另一个 Larkspire 使用：/home/u/.local/share/Larkspire"},
        {{Kind::lockFailed, 0, "/home/u/.local/share/.Larkspire.desktop.lock：权限不够",
          "无法打开数据目录的锁文件：/home/u/.local/share/.Larkspire.desktop.lock：权限不够\n\n"
          "请检查「/home/u/.local/share」这个文件夹的权限，再打开 Larkspire。"},
         "Larkspire 无法锁定数据目录",
         "无法打开数据目录的锁文件：/home/u/.local/share/.Larkspire.desktop.lock：权限不够\n\n"
         "请检查「/home/u/.local/share」这个文件夹的权限，再打开 Larkspire。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);

        alerts.shown.clear();
        order.clear();
        exits.clear();
        decision = c.decision;
        core::AppShell fresh([this](int status) { exits.push_back(status); });
        launchOn(fresh);
        ASSERT_NE(alerts.current(), nullptr);
        EXPECT_EQ(alerts.current()->content.message, c.message);
        EXPECT_EQ(alerts.current()->content.informative, c.informative);
        EXPECT_THAT(alerts.current()->content.buttons, ElementsAre("好"));
        EXPECT_FALSE(alerts.current()->sheet);
        EXPECT_TRUE(exits.empty());
        alerts.click(core::kFirstButton);
        EXPECT_THAT(exits, ElementsAre(0));
        // The signals are handled from before the decision; nothing else is wired.
        EXPECT_EQ(order, (std::vector<std::string>{"signals", "takeDataDir", "releaseDataDir"}));
        EXPECT_EQ(backend.starts, 0);
        delegate.reset();
    }
}

TEST_F(AppDelegateTest, SignalDuringARefusalAlertQuitsInOrderWithStatusZero) {
    for (const auto& refused :
         {SingleInstance::Decision::updating(), SingleInstance::Decision::busy()}) {
        exits.clear();
        order.clear();
        decision = refused;
        core::AppShell fresh([this](int status) { exits.push_back(status); });
        launchOn(fresh);
        ASSERT_NE(alerts.current(), nullptr);
        ASSERT_TRUE(signalQuit) << "no signal handler while the alert is up";
        signalQuit();
        EXPECT_THAT(exits, ElementsAre(0));
        EXPECT_TRUE(delegate->quitting());
        EXPECT_THAT(order, ElementsAre("signals", "takeDataDir", "releaseDataDir"));
        delegate.reset();
        signalQuit = nullptr;
    }
}

TEST_F(AppDelegateTest, HandOverTellsTheHolderAndQuitsAtOnce) {
    decision = SingleInstance::Decision::handOver(3131);
    launch();
    // The holder's pid travels from the decision into the message, and the message goes out before
    // the release. Neither "observeShow" nor "makeMainWindow" appears, so this copy does not
    // listen for the request it has just sent.
    EXPECT_THAT(order, ElementsAre("signals", "takeDataDir", "postShow:3131", "releaseDataDir"));
    EXPECT_THAT(exits, ElementsAre(0));
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_EQ(window->events.size(), 0u);
}

TEST_F(AppDelegateTest, UnguardedRunLogsTheLockProblemAndGoesOn) {
    // The kind is still "run"; the problem text beside it is what marks a run without the lock.
    // The delegate keeps the text for lockProblem() and writes it to the backend log.
    decision = {Kind::run, 0, "/ro/.data.desktop.lock：Read-only file system", {}};
    launch();
    EXPECT_EQ(delegate->lockProblem(), "/ro/.data.desktop.lock：Read-only file system");
    EXPECT_TRUE(
        backend.hasLine("[desktop] "
                        "无法打开数据目录的锁文件，在没有单实例保护的情况下运行：/ro/"
                        ".data.desktop.lock：Read-only file system"));
    EXPECT_EQ(backend.starts, 1);
}

TEST_F(AppDelegateTest, RollbackAtLaunchEndsTheLaunchBeforeAnyStart) {
    atLaunchAnswer = false;
    launch();
    // The controller's answer at launch comes right after it is made, so a false one leaves out
    // the sleep observer, the placement check, recovery and the import offer. The window is made
    // earlier and has been shown by then.
    EXPECT_EQ(order.back(), "makeUpdateController");
    EXPECT_EQ(backend.starts, 0);
    EXPECT_EQ(window->events.front(), "show");
}

TEST_F(AppDelegateTest, TranslocationAlertQuitsOrGoesOn) {
    translocated = true;
    launch();
    ASSERT_NE(alerts.current(), nullptr);
    EXPECT_EQ(alerts.current()->content.message, "请先把 Larkspire 移到「应用程序」文件夹");
    EXPECT_THAT(alerts.current()->content.buttons, ElementsAre("退出", "仍然打开"));
    EXPECT_THAT(window->events, Contains("splash:请先移到「应用程序」文件夹"));
    alerts.click(core::kSecondButton);
    EXPECT_THAT(window->events, Contains("splash:正在启动…+slow"));
    EXPECT_EQ(backend.starts, 1);

    // A fresh launch that quits there never recovers or starts.
    backend = FakeBackend();
    order.clear();
    exits.clear();
    launch();
    alerts.click(core::kFirstButton);
    EXPECT_THAT(exits, ElementsAre(0));
    EXPECT_THAT(order, ::testing::Not(Contains("recover")));
    EXPECT_EQ(backend.starts, 0);
}

TEST_F(AppDelegateTest, QuarantineClearingIsLoggedWithCountsAndTime) {
    quarantined = true;
    failedMarks = 2;
    launch();
    // 12 and 2 are the counts the fake returns, and 1.5 seconds is the 1500 ms by which it moved
    // the clock during the call.
    EXPECT_TRUE(backend.hasLine(
        "[desktop] 已清除内置运行环境的下载隔离标记：12 项，2 项无法清除（1.5 秒）"));
}

TEST_F(AppDelegateTest, FirstRunOfferShowsWelcomeAndRunsTheImport) {
    firstRun = true;
    launch();
    EXPECT_THAT(window->events, Contains("splash:欢迎使用 Larkspire"));
    EXPECT_THAT(order, Contains("runImport:true"));
    // Exactly one start, the one made by runImport: a start by the delegate on top of it would
    // make two.
    EXPECT_EQ(backend.starts, 1);
}

TEST_F(AppDelegateTest, QuitRequestedInsideTheRecoveryWaitNeverStartsTheBackend) {
    // The quit arrives while the launch is still inside recoverUnfinishedImport. When that call
    // returns, the launch has to notice the quit and stop, or it would start a backend for an app
    // that is ending.
    duringRecovery = [this] { signalQuit(); };
    launch();
    EXPECT_TRUE(delegate->quitting());
    // No backend is up yet, so the quit has nothing to wait for and is over before launch()
    // returns.
    EXPECT_THAT(exits, ElementsAre(0));
    EXPECT_EQ(backend.starts, 0);
    EXPECT_THAT(order, ::testing::Not(Contains("offersImport")));
}

TEST_F(AppDelegateTest, QuitStopsTheBackendThenRecordsTheQuitThenEnds) {
    launchReady();
    // The launch left its own calls here; cleared, the list shows just what the quit adds.
    updateCalls.clear();
    signalQuit();
    EXPECT_TRUE(delegate->quitting());
    EXPECT_EQ(state.stateText(), "Larkspire 正在退出…");
    EXPECT_FALSE(delegate->watchdog().running());
    // The quit asks the backend to stop within five seconds and returns. Until the stop is
    // reported there is neither an exit nor a word to the update controller.
    EXPECT_THAT(backend.stopTimeouts, ElementsAre(5000ms));
    EXPECT_TRUE(exits.empty());
    EXPECT_TRUE(updateCalls.empty());

    // A second request while quitting changes nothing.
    shell.terminate();
    EXPECT_THAT(backend.stopTimeouts, ElementsAre(5000ms));

    // The report of the stop carries the quit on: the controller hears "willQuit:true", a blocking
    // stop with a one-second limit follows, the data directory is released as the last entry in
    // `order`, and the status is 0.
    backend.finishStop();
    EXPECT_THAT(updateCalls, ElementsAre("willQuit:true"));
    EXPECT_THAT(backend.syncStops, ElementsAre(1000ms));
    EXPECT_EQ(order.back(), "releaseDataDir");
    EXPECT_THAT(exits, ElementsAre(0));
}

TEST_F(AppDelegateTest, QuitDuringAnImportCancelsItAndDoesNotInstall) {
    launchReady();
    delegate->importStarted();
    // With no backend running the quit does not wait for finishStop() and ends inside terminate().
    backend.running = false;
    updateCalls.clear();
    shell.terminate();
    EXPECT_THAT(order, Contains("cancelImport"));
    // The argument is false here and true in a quit outside an import, which is what keeps an
    // update from being installed while the import is cut short.
    EXPECT_THAT(updateCalls, ElementsAre("willQuit:false"));
    EXPECT_THAT(exits, ElementsAre(0));
}

TEST_F(AppDelegateTest, OneUnexpectedExitRestartsAfterTwoSecondsAtTheSameRoute) {
    launchReady();
    // The page the user was on when the backend stopped; it has to come back in the load after the
    // restart.
    window->route = "/settings";
    backend.die();
    EXPECT_FALSE(delegate->watchdog().running());
    EXPECT_TRUE(delegate->restarting());
    EXPECT_EQ(state.stateText(), "Larkspire 后台正在恢复…");
    EXPECT_EQ(window->splash, "后台服务意外停止，正在自动重新启动…");
    EXPECT_TRUE(backend.hasLine("[desktop] 2 秒后自动重新启动后台服务（10 分钟内第 1 次）"));
    EXPECT_THAT(delays, ElementsAre(2.0));
    // Still the first start. The second one comes when the two-second delay is run, not when the
    // exit is noticed.
    EXPECT_EQ(backend.starts, 1);
    runDelayed();
    EXPECT_FALSE(delegate->restarting());
    EXPECT_EQ(backend.starts, 2);
    backend.becomeReady();
    EXPECT_EQ(window->events.back(), "load:/settings");
}

TEST_F(AppDelegateTest, BackoffRunsThroughToTheStoppedAlert) {
    backend.tail = "a\n\nline 2\n";
    launchReady();
    for (int i = 0; i < 3; ++i) {
        now += 5s;
        backend.die();
        runDelayed();
        backend.becomeReady();
    }
    EXPECT_THAT(delays, ElementsAre(2.0, 10.0, 30.0));
    EXPECT_TRUE(backend.hasLine("[desktop] 30 秒后自动重新启动后台服务（10 分钟内第 3 次）"));
    now += 5s;
    backend.die();
    EXPECT_EQ(delays.size(), 3u);
    EXPECT_EQ(state.stateText(), "Larkspire 后台已停止");
    EXPECT_TRUE(
        backend.hasLine("[desktop] 10 分钟内已自动重新启动 3 次，不再自动重启，请用户决定"));
    ASSERT_NE(alerts.current(), nullptr);
    const auto& content = alerts.current()->content;
    EXPECT_EQ(content.message, "Larkspire 后台服务意外停止");
    EXPECT_EQ(content.informative,
              "10 分钟内已经自动重新启动了 3 次，仍然停止。你的数据都保存在本机，不会丢失。"
              "可以再点「重新启动」试试；如果反复出现，请点「导出诊断信息…」，把生成的文件发给发行"
              "方。\n\n"
              "日志末尾：\na\nline 2");
    EXPECT_THAT(content.buttons, ElementsAre("重新启动", "退出", "查看日志", "导出诊断信息…"));
    EXPECT_TRUE(alerts.current()->sheet) << "the window is visible: a sheet on it";
    EXPECT_TRUE(delegate->restartAlertShown());

    // An exit while it is up does nothing more.
    backend.die();
    EXPECT_EQ(alerts.shown.size(), 1u);

    // "查看日志" reveals the log and shows the alert again.
    alerts.click(core::kThirdButton);
    EXPECT_THAT(workspace.revealed, ElementsAre("/logs/backend.log"));
    drainPosted();
    ASSERT_NE(alerts.current(), nullptr);
    EXPECT_EQ(alerts.shown.size(), 2u);

    // "重新启动" resets the back-off and starts at once.
    const int starts = backend.starts;
    alerts.click(core::kFirstButton);
    EXPECT_EQ(window->splash, "正在重新启动…");
    EXPECT_EQ(backend.starts, starts + 1);
    EXPECT_EQ(delegate->backoff().recent(now), 0);
}

TEST_F(AppDelegateTest, StoppedAlertIsModalWhenTheWindowIsHiddenAndQuitEndsTheApp) {
    launchReady();
    for (int i = 0; i < 3; ++i) {
        backend.die();
        runDelayed();
        backend.becomeReady();
    }
    window->visible = false;
    backend.die();
    ASSERT_NE(alerts.current(), nullptr);
    EXPECT_FALSE(alerts.current()->sheet);
    alerts.click(core::kSecondButton);
    EXPECT_THAT(exits, ElementsAre(0));
}

TEST_F(AppDelegateTest, ExitWhileQuittingOrAfterTheDelayStartsNothing) {
    launchReady();
    backend.die();
    // The backend came back another way before the delay ended.
    backend.running = true;
    // The delay cannot be taken back once it is handed out, so its task has to look at the state
    // when it runs. Here it finds a running backend, and the start count stays at 1.
    runDelayed();
    EXPECT_EQ(backend.starts, 1);

    backend.die();
    // This quit falls into the delay after the second exit. The task still runs afterwards and
    // must do nothing.
    shell.terminate();
    runDelayed();
    EXPECT_EQ(backend.starts, 1);
    EXPECT_THAT(exits, ElementsAre(0));
}

TEST_F(AppDelegateTest, DelayEndingDuringAnImportStartsNothing) {
    launchReady();
    backend.die();
    // The import begins while a restart is pending. The backend must not come up in the middle of
    // it, so the delay ends without a start.
    delegate->importStarted();
    runDelayed();
    EXPECT_EQ(backend.starts, 1);
}

TEST_F(AppDelegateTest, StartFailureBeforeTheLogExistsPointsAtNoLog) {
    backend.tail = "";
    backend.logCreated = false;
    launch();
    backend.failStart("后台服务无法启动：无法创建数据或日志目录（权限不够）");
    ASSERT_NE(alerts.current(), nullptr);
    EXPECT_EQ(alerts.current()->content.informative,
              "后台服务无法启动：无法创建数据或日志目录（权限不够）");
    // No log to show: its button is left out, and the one in its place exports.
    EXPECT_THAT(alerts.current()->content.buttons,
                ElementsAre("重新启动", "退出", "导出诊断信息…"));
    alerts.click(core::kThirdButton);
    EXPECT_THAT(order, Contains("export"));
    EXPECT_TRUE(workspace.revealed.empty());
    EXPECT_EQ(logExcerpt("", "/l/backend.log", false), "");
    EXPECT_EQ(logExcerpt("line\n", "/l/backend.log", false), "日志末尾：\nline");
}

TEST_F(AppDelegateTest, StartFailureShowsTheCriticalAlertAndItsButtonsWork) {
    backend.tail = "";
    launch();
    backend.failStart("后台服务长时间没有响应。");
    EXPECT_EQ(state.stateText(), "Larkspire 后台未运行");
    EXPECT_THAT(window->events, Contains("splash:启动失败"));
    ASSERT_NE(alerts.current(), nullptr);
    EXPECT_EQ(alerts.current()->content.style, core::AlertSpec::Style::critical);
    EXPECT_FALSE(alerts.current()->sheet);
    EXPECT_EQ(alerts.current()->content.message, "Larkspire 无法启动");
    EXPECT_EQ(alerts.current()->content.informative,
              "后台服务长时间没有响应。\n\n日志：/logs/backend.log");

    alerts.click(core::kFourthButton);
    EXPECT_THAT(order, Contains("export"));
    afterExport();
    ASSERT_NE(alerts.current(), nullptr);
    alerts.click(core::kFirstButton);
    EXPECT_THAT(window->events, Contains("splash:正在启动…+slow"));
    EXPECT_EQ(backend.starts, 2);
    backend.failStart("x");
    alerts.click(core::kSecondButton);
    EXPECT_THAT(exits, ElementsAre(0));
}

TEST_F(AppDelegateTest, NoAnswerSheetComesOnceAndGoesAwayOnRecovery) {
    launchReady();
    makeUnresponsive();
    EXPECT_EQ(state.stateText(), "Larkspire 后台没有响应");
    ASSERT_NE(alerts.current(), nullptr);
    EXPECT_TRUE(alerts.current()->sheet);
    // Buttons count from 0, so 1 is the second button, which keeps waiting: dismissing the sheet
    // must not restart the backend.
    EXPECT_EQ(alerts.current()->content.cancelButton, std::optional<std::size_t>(1));
    // The clock has moved 100 seconds at most, and anything below 120 reads as one minute.
    EXPECT_THAT(alerts.current()->content.informative,
                HasSubstr("后台服务已经 1 分钟左右没有回应"));
    // Kept, because the sheet is looked at again below, after it has ended.
    auto sheet = alerts.current();

    // A further miss in the same episode must not put up a second sheet.
    delegate->watchdog().checkNow();
    probe.answer(false);
    EXPECT_EQ(alerts.shown.size(), 1u);

    // One good answer ends the episode: the sheet is taken down by the code, without a click, and
    // the state line goes back to running.
    delegate->watchdog().checkNow();
    probe.answer(true);
    EXPECT_TRUE(sheet->endedFromCode);
    EXPECT_EQ(state.stateText(), "Larkspire 运行中");
}

TEST_F(AppDelegateTest, NoAnswerWhileHiddenWaitsForTheWindow) {
    launchReady();
    window->visible = false;
    makeUnresponsive();
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_TRUE(delegate->unresponsivePending());
    // With the window hidden the report is held back and the user's attention is asked for once
    // instead.
    EXPECT_EQ(window->attentionRequests, 1);

    // Becoming active is not enough. The posted check looks at whether the window is visible,
    // finds it hidden and keeps the report pending.
    windowBecameActive();
    drainPosted();
    EXPECT_TRUE(alerts.shown.empty()) << "still hidden";
    // A request to show the window, as a second copy sends it, makes it visible, and the held
    // report comes up as a sheet.
    showRequest();
    drainPosted();
    ASSERT_NE(alerts.current(), nullptr);
    EXPECT_TRUE(alerts.current()->sheet);
    EXPECT_FALSE(delegate->unresponsivePending());
}

TEST_F(AppDelegateTest, NoAnswerButtons) {
    launchReady();
    makeUnresponsive();
    alerts.click(core::kSecondButton);
    EXPECT_TRUE(backend.hasLine("[desktop] 后台没有响应：用户选择继续等待"));
    makeUnresponsive();
    EXPECT_EQ(alerts.shown.size(), 1u) << "the same episode does not report again";

    delegate->watchdog().checkNow();
    probe.answer(true);
    makeUnresponsive();
    ASSERT_EQ(alerts.shown.size(), 2u);
    alerts.click(core::kFirstButton);
    EXPECT_TRUE(backend.hasLine("[desktop] 后台没有响应：用户选择重新启动"));
    EXPECT_TRUE(backend.hasLine("[desktop] 按用户要求重新启动后台服务"));
    EXPECT_EQ(state.stateText(), "Larkspire 正在重新启动…");
    EXPECT_EQ(window->splash, "正在重新启动后台服务…");
    backend.finishStop();
    EXPECT_EQ(backend.starts, 2);
}

TEST_F(AppDelegateTest, UserRestartIsRefusedWhileRestartingImportingOrBlocked) {
    launchReady();
    delegate->restartBackend();
    EXPECT_EQ(backend.stopTimeouts.size(), 1u);
    // The first restart is still waiting for its stop, so this one is refused and the count of
    // stops stays at 1.
    delegate->restartBackend();
    EXPECT_EQ(backend.stopTimeouts.size(), 1u);
    backend.finishStop();
    backend.becomeReady();

    delegate->importStarted();
    delegate->restartBackend();
    EXPECT_EQ(backend.stopTimeouts.size(), 1u);
}

TEST_F(AppDelegateTest, RequiredUpdateDuringAnImportWaitsForItsEnd) {
    launchReady();
    delegate->importStarted();
    updates->onRequired("需要更新到 2.0.0 才能继续使用（当前版本 1.0.0 已停止支持）");
    EXPECT_FALSE(delegate->blockedForUpdate());
    EXPECT_TRUE(backend.stopTimeouts.empty());
    // A later report replaces the one being held: after the import the splash names 2.1.0, not
    // 2.0.0.
    updates->onRequired("需要更新到 2.1.0 才能继续使用（当前版本 1.0.0 已停止支持）");

    // The end of the import applies the held report. The backend is asked to stop, and the log
    // line about the pause follows once it has.
    delegate->importSessionEnded(false);
    EXPECT_TRUE(delegate->blockedForUpdate());
    EXPECT_EQ(state.stateText(), "Larkspire 需要更新");
    EXPECT_EQ(window->splash, "需要更新到 2.1.0 才能继续使用（当前版本 1.0.0 已停止支持）");
    backend.finishStop();
    EXPECT_TRUE(backend.hasLine("[desktop] 后台服务已暂停：当前版本已停止支持，等待更新"));

    // Blocked: no start, no restart, a second report changes nothing.
    delegate->startBackend(std::nullopt);
    delegate->restartBackend();
    updates->onRequired("again");
    EXPECT_EQ(backend.starts, 1);
    EXPECT_EQ(backend.stopTimeouts.size(), 1u);
}

TEST_F(AppDelegateTest, SleepPausesTheWatchdogAndWakeChecksAtOnce) {
    launchReady();
    systemSleep();
    EXPECT_TRUE(backend.hasLine("[desktop] 系统即将睡眠"));
    EXPECT_TRUE(delegate->watchdog().asleep());
    EXPECT_TRUE(probe.pending.empty());
    systemWake();
    EXPECT_FALSE(delegate->watchdog().asleep());
    // The check goes out within the wake call itself, without waiting for the next turn of the
    // timer.
    EXPECT_EQ(probe.pending.size(), 1u);
}

TEST_F(AppDelegateTest, ReopenShowsTheWindowOnlyWhenNoneIsVisible) {
    launchReady();
    window->events.clear();
    // The argument says whether a window is visible. The answer is true both times; what differs
    // is whether "show" is called.
    EXPECT_TRUE(delegate->applicationShouldHandleReopen(true));
    EXPECT_TRUE(window->events.empty());
    EXPECT_TRUE(delegate->applicationShouldHandleReopen(false));
    EXPECT_THAT(window->events, ElementsAre("show"));
}

TEST(LogExcerpt, Table) {
    const std::string longLine(200, 'x');
    // 170 characters of three bytes each, 510 bytes in UTF-8. The excerpt keeps 160 characters,
    // 480 bytes, so the limit counts characters and does not cut one apart.
    const std::string chinese = [] {
        std::string s;
        for (int i = 0; i < 170; ++i)
            s += "日";
        return s;
    }();
    std::string chinese160;
    for (int i = 0; i < 160; ++i)
        chinese160 += "日";
    struct Case {
        std::string tail;
        std::string expected;
    };
    // Blank lines are dropped, so a tail of newlines counts as empty and leaves just the path. Of
    // eight lines the last six stay, 3 to 8. A long line is cut at its end and keeps its first 160
    // characters.
    const std::vector<Case> cases = {
        {"", "日志：/l/backend.log"},
        {"\n\n\n", "日志：/l/backend.log"},
        {"one\n\ntwo", "日志末尾：\none\ntwo"},
        {"1\n2\n3\n4\n5\n6\n7\n8\n", "日志末尾：\n3\n4\n5\n6\n7\n8"},
        {longLine, "日志末尾：\n" + std::string(160, 'x')},
        {chinese, "日志末尾：\n" + chinese160},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logExcerpt(c.tail, "/l/backend.log"), c.expected) << c.tail.substr(0, 20);
    }
}

TEST(SessionEnd, WhichQuitsComeWithTheEndOfTheSession) {
    struct Case {
        QuitCause cause;
        SessionEndFacts facts;
        bool ends;
    };
    const SessionEndFacts none{};
    // The fields are, in order, managerEnding, sessionClosing and displayLost, as the failure
    // message below prints them.
    const SessionEndFacts manager{true, false, false};
    const SessionEndFacts closing{false, true, false};
    const SessionEndFacts displayLost{false, false, true};
    const std::vector<Case> cases = {
        // A kill by hand or Ctrl+C with the desktop still there: the user's quit.
        {QuitCause::sigterm, none, false},
        {QuitCause::sighup, none, false},
        {QuitCause::sigint, none, false},
        {QuitCause::user, none, false},
        // The session manager's or logind's word counts whatever the cause.
        {QuitCause::user, manager, true},
        {QuitCause::sigterm, closing, true},
        {QuitCause::sigint, closing, true},
        // A lost display only together with the session's signals.
        {QuitCause::sigterm, displayLost, true},
        {QuitCause::sighup, displayLost, true},
        {QuitCause::sigint, displayLost, false},
        {QuitCause::user, displayLost, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(endsWithSession(c.cause, c.facts), c.ends)
            << static_cast<int>(c.cause) << " " << c.facts.managerEnding << c.facts.sessionClosing
            << c.facts.displayLost;
    }
    EXPECT_EQ(quitCauseOfSignal(SIGTERM), QuitCause::sigterm);
    EXPECT_EQ(quitCauseOfSignal(SIGHUP), QuitCause::sighup);
    EXPECT_EQ(quitCauseOfSignal(SIGINT), QuitCause::sigint);
    // A signal other than the three above counts as the user's own quit.
    EXPECT_EQ(quitCauseOfSignal(SIGUSR1), QuitCause::user);
}

TEST(UnresponsiveMinutes, Table) {
    // Whole minutes, rounded down but at least 1: 59.9 and 119 seconds both give 1, and 150 gives
    // 2.
    const std::vector<std::pair<double, long long>> cases = {
        {0, 1}, {45, 1}, {59.9, 1}, {60, 1}, {119, 1}, {120, 2}, {150, 2}, {3600, 60}};
    for (const auto& [quiet, minutes] : cases)
        EXPECT_EQ(unresponsiveMinutes(quiet), minutes) << quiet;
}

}  // namespace
}  // namespace larkspire::app
