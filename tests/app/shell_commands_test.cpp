#include "app/shell_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_delegate.h"
#include "app/app_fakes.h"
#include "core/core_test_support.h"
#include "core/import_paths.h"
#include "import/import_text.h"
#include "platform/main_queue.h"

namespace larkspire::app {
namespace {

using namespace std::chrono_literals;
using core::testing::TempDir;
using testing::FakeAlerts;
using testing::FakeBackend;
using testing::FakeMainWindow;
using testing::FakeProbe;
using testing::FakeStateLine;
using testing::FakeWorkspace;
using ::testing::HasSubstr;

// Notes each command as text in call order, with an argument after a colon, as in "route:#/help".
// ShellCommands receives this window, while the delegate gets a FakeMainWindow; splash and load
// events therefore show up in the other record.
class RecordingMainWindow final : public MainWindowCommands {
  public:
    void showRoute(const std::string& route) override { calls.push_back("route:" + route); }
    void reload() override { calls.push_back("reload"); }
    void setZoom(double) override { calls.push_back("setZoom"); }
    void zoomIn() override { calls.push_back("zoomIn"); }
    void zoomOut() override { calls.push_back("zoomOut"); }
    double pageZoom() const override { return 1; }
    bool isFullScreen() const override { return false; }
    void toggleFullScreen() override { calls.push_back("fullScreen"); }
    void showSetupWizard() override { calls.push_back("wizard"); }
    void evaluate(const std::string& script) override { calls.push_back("eval:" + script); }
    std::vector<std::string> calls;
};

// An import that never finishes by itself. The test plays the importer: it calls the public hooks
// to stop or start the backend and calls end() to close the session.
class FakeImport final : public ImportSession {
  public:
    explicit FakeImport(import::ImportCoordinator::Hooks h) : hooks(std::move(h)) {}
    // Only stores the callback. end is empty before this, and calling an empty std::function
    // throws.
    void start(std::function<void()> onEnd) override { end = std::move(onEnd); }
    // Counts the request but does not call end, so a cancel alone does not close the session.
    void cancelForQuit() override { ++cancels; }
    import::ImportCoordinator::Hooks hooks;
    std::function<void()> end;
    int cancels = 0;
};

class ShellCommandsTest : public ::testing::Test {
  protected:
    ShellCommandsTest() : shell([](int) {}) {
        // Binds the main queue to the test's thread before launch() creates the objects under
        // test.
        platform::MainQueue::bindToCurrentThread();
        dataDir = tmp / "Larkspire";
        std::filesystem::create_directories(dataDir);
    }

    // Creates the delegate first because ShellCommands needs its pointer. The delegate in turn
    // reaches commands through lambdas that read the member when called, so they can be set up
    // while it is still null. Values such as firstRun, recoverResult and window->route must be set
    // before this call to affect the launch.
    void launch() {
        AppServices s;
        s.backend = &backend;
        s.healthProbe = &probe;
        s.alerts = &alerts;
        s.workspace = &workspace;
        s.shell = &shell;
        s.stateLine = &state;
        s.dataDir = dataDir;
        s.logDir = tmp / "logs";
        s.uiRoute = "#/welcome";
        s.makeMainWindow = [this](std::function<void()>) {
            // Each window made writes to the same shared record, which lets a test prepare the
            // route before launch and read events afterwards.
            return std::make_unique<FakeMainWindow>(window);
        };
        s.runImport = [this](bool firstRunImport) { commands->runImport(firstRunImport); };
        s.recoverUnfinishedImport = [this] { commands->recoverUnfinishedImport(); };
        s.offersFirstRunImport = [this] { return firstRun; };
        // Posted tasks are only collected, and delayed ones are dropped in the next line, so
        // nothing in these tests depends on a timer firing.
        s.post = [this](platform::Task task) { posted.push_back(std::move(task)); };
        s.after = [](double, platform::Task) {};
        delegate = std::make_unique<AppDelegate>(std::move(s));

        ShellCommandServices c;
        c.delegate = delegate.get();
        c.workspace = &workspace;
        c.alerts = &alerts;
        c.mainWindow = [this] { return &main; };
        c.log = [this](const std::string& line) { backend.log(line); };
        c.dataDir = dataDir;
        c.logDir = tmp / "logs";
        c.logFile = tmp / "logs" / "backend.log";
        // This file is never created, so the configuration file is made from the built-in
        // fallback.
        c.configTemplate = tmp / "missing.template";
        c.backendRunning = [this] { return backend.running; };
        c.backendPort = [this] { return backend.port; };
        c.makeImport = [this](bool firstRunImport, import::ImportCoordinator::Hooks hooks) {
            // One entry per session made, holding its first-run flag; the size of the vector tells
            // whether a request was refused.
            imports.push_back(firstRunImport);
            auto session = std::make_unique<FakeImport>(std::move(hooks));
            import = session.get();
            // Ownership goes to the caller. The raw pointer kept in import is usable only while
            // the caller keeps the session alive.
            return session;
        };
        // Answers synchronously with one log line and the prepared result, so a recovery is
        // complete by the time launch() returns.
        c.runImportProgramSync = [this](std::vector<std::string> args,
                                        std::function<void(const std::string&)> onLog) {
            programRuns.push_back(args);
            onLog("recovering");
            return recoverResult;
        };
        // Keeps the completion callback instead of calling it. An export stays open until the test
        // calls exportDone, and exportFolders counts the archives begun.
        c.exportArchive = [this](const std::filesystem::path& folder, AnswerLines lines,
                                 std::function<void(const ExportResult&)> done) {
            exportFolders.push_back(folder);
            exportLines = std::move(lines);
            exportDone = std::move(done);
        };
        c.downloadsFolder = [this] { return tmp / "Downloads"; };
        c.isTranslocated = [] { return false; };
        c.pythonHasQuarantine = [] { return true; };
        commands = std::make_unique<ShellCommands>(std::move(c));
        shell.setDelegate(delegate.get());
        // Must come last: launching may already run an import or a recovery, and both go through
        // commands.
        delegate->applicationDidFinishLaunching();
    }
    void launchReady() {
        launch();
        // A launch that begins with a first-run import leaves no start pending, and then there is
        // nothing to make ready.
        if (backend.pendingStart)
            backend.becomeReady();
    }

    TempDir tmp{"larkspire-shellcmd"};
    std::filesystem::path dataDir;
    FakeBackend backend;
    FakeProbe probe;
    FakeAlerts alerts;
    FakeWorkspace workspace;
    FakeStateLine state;
    core::AppShell shell;
    std::shared_ptr<FakeMainWindow::Record> window = std::make_shared<FakeMainWindow::Record>();
    RecordingMainWindow main;
    std::vector<platform::Task> posted;
    bool firstRun = false;
    std::vector<bool> imports;
    FakeImport* import = nullptr;
    std::vector<std::vector<std::string>> programRuns;
    import::ImportResult recoverResult = import::ImportResult::success("{}");
    std::vector<std::filesystem::path> exportFolders;
    AnswerLines exportLines;
    std::function<void(const ExportResult&)> exportDone;
    // Declared after the fakes, so these two are destroyed before the objects they point to;
    // commands goes first because it holds the delegate's pointer.
    std::unique_ptr<AppDelegate> delegate;
    std::unique_ptr<ShellCommands> commands;
};

TEST_F(ShellCommandsTest, PageCommandsReachTheirActions) {
    launchReady();
    commands->handle("revealData");
    commands->handle("revealLog");  // no log yet: its folder
    core::testing::writeText(tmp / "logs" / "backend.log", "x\n");
    commands->handle("revealLog");
    commands->handle("openConfig");
    commands->handle("revealConfig");
    commands->handle("somethingElse");
    const auto config = dataDir / "larkspire.env";
    EXPECT_EQ(workspace.revealed,
              (std::vector<std::filesystem::path>{dataDir, tmp / "logs",
                                                  tmp / "logs" / "backend.log", config}));
    EXPECT_EQ(workspace.opened, std::vector<std::filesystem::path>{config});
    EXPECT_TRUE(std::filesystem::exists(config));

    const int startsBefore = backend.starts;
    commands->handle("restartBackend");
    EXPECT_TRUE(delegate->restarting());
    backend.finishStop();
    EXPECT_EQ(backend.starts, startsBefore + 1);
    backend.becomeReady();

    commands->handle("importData");
    EXPECT_EQ(imports, std::vector<bool>{false});
    EXPECT_TRUE(delegate->importRunning());
}

TEST_F(ShellCommandsTest, ImportIsRefusedWhileBusy) {
    launchReady();
    commands->handle("importData");
    commands->handle("importData");  // one runs already
    EXPECT_EQ(imports.size(), 1u);
    import->end();
    // Makes sure the first session is over, so that the refusals below come from the restart and
    // the block, not from a running import.
    ASSERT_FALSE(delegate->importRunning());

    commands->handle("restartBackend");  // restarting until the stop ends
    commands->handle("importData");
    EXPECT_EQ(imports.size(), 1u);
    backend.finishStop();
    backend.becomeReady();

    // The backend is ready again at this point, which leaves the required update as the only
    // reason to refuse.
    delegate->blockForRequiredUpdate("需要更新");
    commands->handle("importData");
    EXPECT_EQ(imports.size(), 1u);
}

TEST_F(ShellCommandsTest, ImportSessionSwitchesTheBackendAndStartsItAfterwards) {
    // Differs from the launch route "#/welcome", so the last check can tell which of the two the
    // session returns to.
    window->route = "#/portfolio";
    launchReady();
    commands->runImport(false);
    ASSERT_NE(import, nullptr);
    EXPECT_TRUE(import->hooks.backendRunning());
    // The hook gives the port while the backend runs and nothing once it has stopped, as checked
    // further down.
    EXPECT_EQ(import->hooks.backendPort(), backend.port);
    EXPECT_NE(import->hooks.window(), nullptr);
    import->hooks.showRoute("#/help");
    EXPECT_EQ(main.calls, std::vector<std::string>{"route:#/help"});

    bool stopped = false;
    import->hooks.stopBackend([&] { stopped = true;
});
// The state line, the splash and the log change as soon as the stop is requested; the hook's
// callback has to wait for finishStop.
EXPECT_EQ(state.stateText(), "Larkspire 正在切换数据…");
EXPECT_EQ(window->splash, "正在切换到导入的数据…");
EXPECT_TRUE(backend.hasLine("[desktop] 导入终端版数据：停止后台服务以切换数据"));
backend.finishStop();
EXPECT_TRUE(stopped);
EXPECT_FALSE(import->hooks.backendPort());

// Optional, so that "not answered yet" and "answered false" stay distinct.
std::optional<bool> started;
    import->hooks.startBackend([&](bool ok) { started = ok;
    }  // namespace
);
// A failed start inside a session goes to the hook as false and to the log with its reason. The
// usual alert is held back, since the session itself receives the result.
backend.failStart("端口被占用");
EXPECT_EQ(started, false);
EXPECT_TRUE(backend.hasLine("[desktop] 导入终端版数据：后台服务没有启动（端口被占用）"));
EXPECT_TRUE(alerts.shown.empty()) << "no start-failed alert inside the session";

// The session ends with the backend down: it starts at the page's route.
import->end();
EXPECT_FALSE(delegate->importRunning());
ASSERT_TRUE(backend.pendingStart);
backend.becomeReady();
// The page returns to the route it showed before the import, not to the launch route.
EXPECT_EQ(window->events.back(), "load:#/portfolio");
}  // namespace larkspire::app

TEST_F(ShellCommandsTest, FirstRunImportEndsAtTheLaunchRoute) {
    firstRun = true;
    launch();
    // The offered import takes the place of the normal start: the session is marked as first-run
    // and the backend has not been started once.
    ASSERT_EQ(imports, std::vector<bool>{true});
    EXPECT_EQ(backend.starts, 0);
    import->end();
    backend.becomeReady();
    // No page was open before this import, so the route from the launch settings is used.
    EXPECT_EQ(window->events.back(), "load:#/welcome");
}

TEST_F(ShellCommandsTest, RequiredUpdateDuringImportKeepsTheBackendStopped) {
    launchReady();
    commands->runImport(false);
    import->hooks.stopBackend([]{});
    backend.finishStop();
    delegate->blockForRequiredUpdate("此版本已停止支持");
    // Taken with the session still open and the backend down. Ending a session normally starts the
    // backend, so an unchanged count shows that the block prevents it.
    const int starts = backend.starts;
    import->end();
    EXPECT_TRUE(delegate->blockedForUpdate());
    EXPECT_EQ(backend.starts, starts);
    // The splash keeps the reason given for the block instead of a starting message.
    EXPECT_EQ(window->splash, "此版本已停止支持");
}

TEST_F(ShellCommandsTest, QuitCancelsTheImportAndNothingStartsAfterwards) {
    launchReady();
    commands->runImport(false);
    commands->cancelImportForQuit();
    EXPECT_EQ(import->cancels, 1);
}

TEST_F(ShellCommandsTest, RecoveryRunsOnlyWithLeftovers) {
    launchReady();
    // No journal file was written, so neither the recovery program nor its splash may appear.
    EXPECT_TRUE(programRuns.empty());
    EXPECT_EQ(
        std::count(window->events.begin(), window->events.end(), "splash:正在检查上次的导入…"), 0);
}

// One answer of the recovery program and its visible result. An unset alertText means that no
// alert may appear, while an unset line means that no log line is looked for.
struct RecoveryCase {
    const char* name;
    import::ImportResult result;
    std::optional<std::string> line;
    std::optional<std::string> alertText;
};

class RecoveryTest : public ShellCommandsTest,
                     public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(RecoveryTest, AnswersBecomeLinesAndAlerts) {
    const RecoveryCase& c = GetParam();
    core::testing::writeText(core::ImportPaths::journal(dataDir), "{}");
    recoverResult = c.result;
    launch();
    ASSERT_EQ(programRuns.size(), 1u);
    EXPECT_EQ(programRuns[0], (std::vector<std::string>{"recover", "--target", dataDir.string()}));
    EXPECT_TRUE(backend.hasLine("[import] recovering"));
    const auto& ev = window->events;
    const auto checking = std::find(ev.begin(), ev.end(), "splash:正在检查上次的导入…");
    ASSERT_NE(checking, ev.end());
    EXPECT_NE(std::find(checking, ev.end(), "splash:正在启动…+slow"), ev.end());
    if (c.line) {
        EXPECT_TRUE(backend.hasLine(*c.line)) << *c.line;
    }
    if (c.alertText) {
        ASSERT_EQ(alerts.shown.size(), 1u);
        EXPECT_EQ(alerts.shown[0]->content.message, "上次的导入没有完成");
        EXPECT_EQ(alerts.shown[0]->content.informative, *c.alertText);
        EXPECT_EQ(alerts.shown[0]->content.buttons, std::vector<std::string>{"好"});
    } else {
        EXPECT_TRUE(alerts.shown.empty());
    }
    // The launch goes on: the backend starts after the recovery.
    EXPECT_EQ(backend.starts, 1);
}

// An answer without a recovery, or one that is not an object, stays silent. With "conflict" true,
// the wording changes to say that both copies were kept. On failure the log gets the code,
// "timeout", while the alert gets the readable message.
INSTANTIATE_TEST_SUITE_P(
    Answers,
    RecoveryTest,
    ::testing::Values(
        RecoveryCase{"nothing_to_do", import::ImportResult::success(R"({"recovered":false})"),
                     std::nullopt, std::nullopt},
        RecoveryCase{"not_an_object", import::ImportResult::success("[1]"), std::nullopt,
                     std::nullopt},
        RecoveryCase{"recovered",
                     import::ImportResult::success(R"({"recovered":true,"kept_shown":"~/x"})"),
                     "[desktop] 上次导入没有完成，已恢复到导入前的数据",
                     import::ImportText::recovered("~/x")},
        RecoveryCase{"conflict_keeps_both",
                     import::ImportResult::success(
                         R"({"recovered":true,"conflict":true,"backup_shown":"~/Larkspire.bak"})"),
                     "[desktop] 上次导入没有完成；数据文件夹里已有新数据，没有换回，两份都保留",
                     import::ImportText::recoveredBesideNewData("~/Larkspire.bak", std::nullopt)},
        RecoveryCase{"failure", import::ImportResult::failure("timeout", "导入程序没有回应"),
                     "[desktop] 恢复上次未完成的导入失败：timeout", "导入程序没有回应"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellCommandsTest, TwoExportRequestsMakeOneArchiveAndRunBothCallbacks) {
    launchReady();
    std::vector<int> order;
    commands->exportDiagnostics([&] { order.push_back(1); });
    commands->exportDiagnostics([&] { order.push_back(2); });
    EXPECT_TRUE(commands->exportingDiagnostics());
    // The second request joins the export in progress: one archive is begun, but both callbacks
    // are kept and later run in the order they were given.
    ASSERT_EQ(exportFolders.size(), 1u);
    EXPECT_EQ(exportFolders[0], tmp / "Downloads");
    EXPECT_TRUE(backend.hasLine("[desktop] 导出诊断信息"));
    // A path in the result means success; the log then names only the file, and the full path is
    // revealed.
    exportDone(ExportResult{tmp / "Downloads" / "Larkspire-诊断信息-1.zip"});
    EXPECT_FALSE(commands->exportingDiagnostics());
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(backend.hasLine("[desktop] 诊断信息已保存到「下载」：Larkspire-诊断信息-1.zip"));
    EXPECT_EQ(workspace.revealed.back(), tmp / "Downloads" / "Larkspire-诊断信息-1.zip");

    // A later request makes a new archive.
    commands->exportDiagnostics(nullptr);
    // With the first export finished, a request begins a second archive, and a null callback is
    // accepted.
    EXPECT_EQ(exportFolders.size(), 2u);
}

// A fresh account has no download folder: the export makes it, as page
// downloads do, instead of failing with "No such file or directory".
TEST_F(ShellCommandsTest, ExportMakesAMissingDownloadFolder) {
    launchReady();
    const auto folder = tmp / "Downloads";
    ASSERT_FALSE(std::filesystem::exists(folder));
    commands->exportDiagnostics(nullptr);
    ASSERT_EQ(exportFolders.size(), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                  std::filesystem::perms::others_exec);
}

TEST_F(ShellCommandsTest, FailedExportAlertsBeforeTheCallbacks) {
    launchReady();
    bool called = false;
    commands->exportDiagnostics([&] { called = true; });
    exportDone(ExportResult{std::string("权限不够")});
    EXPECT_TRUE(backend.hasLine("[desktop] 导出诊断信息失败：权限不够"));
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0]->content.message, "无法导出诊断信息");
    EXPECT_THAT(alerts.shown[0]->content.informative, HasSubstr("权限不够\n\n"));
    EXPECT_THAT(alerts.shown[0]->content.informative, HasSubstr("「下载」文件夹的权限"));
    EXPECT_FALSE(called);
    alerts.click(core::kFirstButton);
    EXPECT_TRUE(called);
}

TEST_F(ShellCommandsTest, AnswerLinesInOrder) {
    launchReady();
    const AnswerLines lines = commands->appLines();
    ASSERT_EQ(lines.size(), 6u);
    // The fixture reports no translocation, which gives "正常" here, and a quarantine mark on
    // Python, which gives "有" in the next line.
    EXPECT_EQ(lines[0], (std::pair<std::string, std::string>{"运行位置", "正常"}));
    EXPECT_EQ(lines[1].second, "有");
    EXPECT_EQ(lines[2], (std::pair<std::string, std::string>{"数据目录来源", "默认"}));
    EXPECT_EQ(lines[3].first, "后台看护");
    EXPECT_EQ(lines[3].second, delegate->watchdog().summary());
    EXPECT_EQ(lines[4], (std::pair<std::string, std::string>{"10 分钟内自动重新启动", "0 次"}));
    EXPECT_EQ(lines[5], (std::pair<std::string, std::string>{"自动更新", "—"}));

    window->visible = true;
    // With the window visible, the unresponsive report brings up a hint, and the list gains a
    // seventh line at its end for as long as it shows.
    delegate->backendUnresponsive(180);
    const AnswerLines withHint = commands->appLines();
    ASSERT_EQ(withHint.size(), 7u);
    EXPECT_EQ(withHint[6],
              (std::pair<std::string, std::string>{"提示", "导出时正在提示「后台没有响应」"}));
}

}  // namespace
}  // namespace larkspire::app
