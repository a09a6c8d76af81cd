#include "app/application.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "app/app_delegate.h"
#include "app/app_icons.h"
#include "app/first_run.h"
#include "app/gtk_alerts.h"
#include "app/gtk_desktop.h"
#include "app/instance_probes.h"
#include "app/shared_backend_control.h"
#include "app/shell_ui.h"
#include "core/app_placement.h"
#include "core/backend.h"
#include "core/bundle_paths.h"
#include "core/import_paths.h"
#include "core/launch_options.h"
#include "core/version_strings.h"
#include "update/update_log.h"
#include "update_controller/update_controller.h"
#include "web/defaults_store.h"
#include "web/main_window_controller.h"

namespace larkspire::app {

// Everything the delegate reaches, in the order it is made; the delegate comes
// last, so that it (with the main window) goes first.
struct Application::Parts {
    Parts(const core::LaunchOptions& options, ApplicationHooks hooks)
        : options(options),
          hooks(std::move(hooks)),
          backend(core::Backend::shared()),
          control(makeBackendControl(backend)),
          probe(makeLoopbackHealthProbe()),
          log([this](const std::string& line) {
              backend.log(line);
              if (this->hooks.logObserver)
                  this->hooks.logObserver(line);
          }),
          desktopWorkspace(log),
          channel(log),
          shell(this->hooks.exit ? this->hooks.exit : [](int status) { std::exit(status); }),
          shellUi({&options, &shell, &workspace(), &alerts, log}) {}

    core::Workspace& workspace() { return hooks.workspace ? *hooks.workspace : desktopWorkspace; }

    AppServices services();
    std::unique_ptr<core::MainWindowUi> makeMainWindow(std::function<void()> becameActive);
    std::unique_ptr<core::UpdateController> makeUpdateController();

    const core::LaunchOptions& options;
    ApplicationHooks hooks;
    core::Backend& backend;
    std::unique_ptr<core::BackendControl> control;
    std::unique_ptr<HealthProbe> probe;
    DesktopLog log;

    GtkAlertPresenter alerts;
    GioWorkspace desktopWorkspace;
    StateLineModel state;
    ShowMainWindowChannel channel;
    std::unique_ptr<SleepObserver> sleepObserver;
    std::unique_ptr<PowerOffObserver> powerOffObserver;
    std::unique_ptr<SessionEndWatch> sessionEnd;
    // The update controller's word that the system or the session ends.
    std::function<void()> willPowerOff;
    void sessionEnds();
    bool sessionEnding = false;
    std::unique_ptr<DataDirLock> dataLock;
    core::AppShell shell;
    // The menu, status item, About window and page commands.
    ShellUi shellUi;
    web::MainWindowController* mainWindow = nullptr;
    std::unique_ptr<AppDelegate> delegate;
};

AppServices Application::Parts::services() {
    AppServices s;
    s.backend = control.get();
    s.healthProbe = probe.get();
    s.alerts = &alerts;
    s.workspace = &workspace();
    s.shell = &shell;
    s.stateLine = &state;
    s.dataDir = options.dataDir;
    s.logDir = options.logDir;
    s.customDataDir = options.customDataDir;
    s.uiRoute = options.uiRoute;
    s.me = ::getpid();

    s.makeMainWindow = [this](std::function<void()> becameActive) {
        return makeMainWindow(std::move(becameActive));
    };
    s.makeStatusItem = [this] { shellUi.makeStatusItem(); };
    s.isTranslocated = [] {
        return core::AppPlacement::isTranslocated(core::BundlePaths::bundle().string());
    };
    s.pythonHasQuarantine = [] {
        return core::AppPlacement::hasQuarantine(core::BundlePaths::python());
    };
    s.clearRuntimeQuarantine = [] {
        return core::AppPlacement::clearQuarantine(core::AppPlacement::runtimeRoots());
    };
    s.setUpdateLogSink = [](std::function<void(std::string_view)> sink) {
        update::UpdateLog::sink() = [sink = std::move(sink)](const std::string& line) {
            sink(line);
        };
    };
    s.runImport = [this](bool firstRun) { shellUi.commands().runImport(firstRun); };
    s.recoverUnfinishedImport = [this] { shellUi.commands().recoverUnfinishedImport(); };
    s.cancelImportForQuit = [this] { shellUi.commands().cancelImportForQuit(); };
    s.exportDiagnostics = [this](std::function<void()> then) {
        shellUi.commands().exportDiagnostics(std::move(then));
    };
    if (!hooks.processWide)
        return s;

    s.takeDataDir = [this] {
        const std::optional<std::string> identifier =
            InstanceProbes::bundleIdentifier(core::BundlePaths::bundle());
        dataLock = std::make_unique<DataDirLock>(core::ImportPaths::lockFile(options.dataDir));
        SingleInstance::Probes probes{
            [identifier](pid_t pid) { return InstanceProbes::isLarkspire(pid, identifier); },
            [dir = options.dataDir] { return InstanceProbes::helperRunning(dir); },
            [dir = options.dataDir] { return InstanceProbes::dataDirWritable(dir); },
        };
        SingleInstance::Decision decision = SingleInstance::resolve(*dataLock, ::getpid(), probes);
        if (decision.kind != SingleInstance::Decision::Kind::run)
            dataLock->unlock();
        return decision;
    };
    s.releaseDataDir = [this] {
        if (dataLock)
            dataLock->unlock();
    };
    s.postShowMainWindow = [this](pid_t holder) { channel.post(holder); };
    s.observeShowMainWindow = [this](pid_t me, std::function<void()> show) {
        channel.observe(me, std::move(show));
    };
    s.installSignalHandlers = [this](std::function<void()> quit) {
        installQuitSignals([this, quit = std::move(quit)](int signo) {
            // A signal that comes with the end of the session is a log-out.
            if (sessionEnd && endsWithSession(quitCauseOfSignal(signo), sessionEnd->facts()))
                sessionEnds();
            quit();
        });
    };
    s.observeSleep = [this](std::function<void()> willSleep, std::function<void()> didWake) {
        sleepObserver = std::make_unique<SleepObserver>(std::move(willSleep), std::move(didWake));
    };
    s.makeUpdateController = [this] { return makeUpdateController(); };
    s.offersFirstRunImport = [this] {
        return FirstRun::offersImport(options.dataDir, options.customDataDir);
    };
    return s;
}

std::unique_ptr<core::MainWindowUi> Application::Parts::makeMainWindow(
    std::function<void()> becameActive) {
    web::MainWindowBackend windowBackend{
        [this] { return backend.token(); },
        [this] { return backend.baseURL(); },
        [this] { return backend.isRunning(); },
        [this](const std::string& line) { backend.log(line); },
    };
    web::MainWindowOptions windowOptions;
    windowOptions.dataDir = options.dataDir;
    windowOptions.webInspector = options.webInspector;
    windowOptions.versionString = core::Brand::versionString();
    windowOptions.logFile = backend.logFile();
    auto window = std::make_unique<web::MainWindowController>(windowOptions, windowBackend,
                                                              web::DefaultsStore::standard());
    window->onBecameActive = std::move(becameActive);
    window->onWillDestroy = [this] {
        shellUi.mainWindowWillGo();
        mainWindow = nullptr;
    };
    alerts.setMainWindow(window->window());
    shellUi.mainWindowCreated(*window);
    mainWindow = window.get();
    return window;
}

std::unique_ptr<core::UpdateController> Application::Parts::makeUpdateController() {
    auto services =
        update_controller::UpdateControllerServices::standard(alerts, shell, workspace());
    services.acceptsSheet = [](core::NativeWindow* window) {
        return GtkAlertPresenter::acceptsSheet(window);
    };
    services.activate = [this] { alerts.activate(); };
    services.abortModal = [this] { alerts.abortModal(); };
    services.openFile = [](const std::filesystem::path& file) {
        return openWithDefaultApplication(file);
    };
    services.observePowerOff = [this](std::function<void()> powerOff) {
        willPowerOff = powerOff;
        powerOffObserver = std::make_unique<PowerOffObserver>(std::move(powerOff));
        sessionEnd = std::make_unique<SessionEndWatch>(
            log, [this] { sessionEnds(); }, [this] { shell.terminate(); });
    };
    services.holdPowerOff = [this](bool held) {
        if (powerOffObserver)
            powerOffObserver->setHeld(held);
    };
    return std::make_unique<update_controller::UpdateController>(options.dataDir, options.logDir,
                                                                 std::move(services));
}

void Application::Parts::sessionEnds() {
    // The session watch and a signal can both report the same log-out; the flag, which is never
    // reset, lets only the first one through.
    if (sessionEnding)
        return;
    sessionEnding = true;
    log("[desktop] 用户会话正在结束（注销），按关机处理");
    if (willPowerOff)
        willPowerOff();
}

Application::Application(const core::LaunchOptions& options, ApplicationHooks hooks)
    : parts_(std::make_unique<Parts>(options, std::move(hooks))) {
    Parts& p = *parts_;
    p.state.onChange = [&p](const std::string& text) { p.shellUi.stateChanged(text); };
    p.delegate = std::make_unique<AppDelegate>(p.services());
    p.shell.setDelegate(p.delegate.get());
    p.shellUi.setDelegate(p.delegate.get());
    p.shell.addBeforeExit([&p] { p.channel.flush(); });
}

Application::~Application() {
    // The delegate and the main window first, while what they reach still exists.
    parts_->delegate.reset();
}

void Application::finishLaunching() {
    // Realising the icon loads it in every size, which would hold up the main
    // window and with it the backend's start. Windows that are up by then get
    // it too; it comes once the main loop is idle: after the launch sequence and
    // the tasks it queued (the web view), or inside an alert of the sequence.
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer) -> gboolean {
            useApplicationIcon();
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
    parts_->delegate->applicationDidFinishLaunching();
}

AppDelegate& Application::delegate() {
    return *parts_->delegate;
}

ShellUi& Application::shellUi() {
    return parts_->shellUi;
}

web::MainWindowController* Application::mainWindow() const {
    return parts_->mainWindow;
}

int runApplication(const core::LaunchOptions& options) {
    // Lives to the end of the process, as everything the delegate reaches must.
    static Application application(options);
    g_idle_add(
        [](gpointer) -> gboolean {
            application.finishLaunching();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_main();
    return 0;
}

}  // namespace larkspire::app
