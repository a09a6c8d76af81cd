#include "app/application.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>

#include "app/app_delegate.h"
#include "app/app_placement.h"
#include "app/backend.h"
#include "app/bundle_paths.h"
#include "app/first_run.h"
#include "app/gtk_alerts.h"
#include "app/gtk_desktop.h"
#include "app/instance_probes.h"
#include "app/launch_options.h"
#include "app/shared_backend_control.h"
#include "app/shell_ui.h"
#include "import/import_paths.h"
#include "update/update_controller.h"
#include "update/update_log.h"
#include "web/defaults_store.h"
#include "web/main_window_controller.h"
#include "web/version_strings.h"

namespace larkspire::app {

int runApplication(const LaunchOptions& options) {
    Backend& backend = Backend::shared();
    // Everything the delegate reaches lives as long as it does: to the end of the process.
    static const std::unique_ptr<BackendControl> control = makeBackendControl(backend);
    static const std::unique_ptr<HealthProbe> probe = makeLoopbackHealthProbe();
    const DesktopLog log = [&backend](const std::string& line) { backend.log(line); };

    static GtkAlertPresenter alerts;
    static GioWorkspace workspace(log);
    static StateLineModel state;
    static ShowMainWindowChannel channel(log);
    static std::unique_ptr<SleepObserver> sleepObserver;
    static std::unique_ptr<PowerOffObserver> powerOffObserver;
    static std::unique_ptr<DataDirLock> dataLock;
    static AppShell shell([](int status) { std::exit(status); });

    // The menu, status item, About window and page commands.
    static ShellUi shellUi({&options, &shell, &workspace, &alerts, log});
    state.onChange = [](const std::string& text) { shellUi.stateChanged(text); };

    const std::optional<std::string> identifier =
        InstanceProbes::bundleIdentifier(BundlePaths::bundle());

    AppServices s;
    s.backend = control.get();
    s.healthProbe = probe.get();
    s.alerts = &alerts;
    s.workspace = &workspace;
    s.shell = &shell;
    s.stateLine = &state;
    s.dataDir = options.dataDir;
    s.logDir = options.logDir;
    s.customDataDir = options.customDataDir;
    s.uiRoute = options.uiRoute;
    s.me = ::getpid();

    s.takeDataDir = [options, identifier] {
        dataLock = std::make_unique<DataDirLock>(import::ImportPaths::lockFile(options.dataDir));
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
    s.releaseDataDir = [] {
        if (dataLock)
            dataLock->unlock();
    };
    s.postShowMainWindow = [](pid_t holder) { channel.post(holder); };
    s.observeShowMainWindow = [](pid_t me, std::function<void()> show) {
        channel.observe(me, std::move(show));
    };
    s.installSignalHandlers = [](std::function<void()> quit) {
        installQuitSignals(std::move(quit));
    };
    s.observeSleep = [](std::function<void()> willSleep, std::function<void()> didWake) {
        sleepObserver = std::make_unique<SleepObserver>(std::move(willSleep), std::move(didWake));
    };
    s.makeMainWindow =
        [options, &backend](std::function<void()> becameActive) -> std::unique_ptr<MainWindowUi> {
        web::MainWindowBackend windowBackend{
            [&backend] { return backend.token(); },
            [&backend] { return backend.baseURL(); },
            [&backend] { return backend.isRunning(); },
            [&backend](const std::string& line) { backend.log(line); },
        };
        web::MainWindowOptions windowOptions;
        windowOptions.dataDir = options.dataDir;
        windowOptions.webInspector = options.webInspector;
        windowOptions.versionString = web::Brand::versionString();
        windowOptions.logFile = backend.logFile();
        auto window = std::make_unique<web::MainWindowController>(windowOptions, windowBackend,
                                                                  web::DefaultsStore::standard());
        window->onBecameActive = std::move(becameActive);
        window->onWillDestroy = [] { shellUi.mainWindowWillGo(); };
        alerts.setMainWindow(window->window());
        shellUi.mainWindowCreated(*window);
        return window;
    };
    s.isTranslocated = [] { return AppPlacement::isTranslocated(BundlePaths::bundle().string()); };
    s.pythonHasQuarantine = [] { return AppPlacement::hasQuarantine(BundlePaths::python()); };
    s.clearRuntimeQuarantine = [] {
        return AppPlacement::clearQuarantine(AppPlacement::runtimeRoots());
    };
    s.makeUpdateController = [options]() -> std::unique_ptr<UpdateController> {
        auto services = update::UpdateControllerServices::standard(alerts, shell, workspace);
        services.acceptsSheet = [](NativeWindow* window) {
            return GtkAlertPresenter::acceptsSheet(window);
        };
        services.activate = [] { alerts.activate(); };
        services.abortModal = [] { alerts.abortModal(); };
        services.openFile = [](const std::filesystem::path& file) {
            return openWithDefaultApplication(file);
        };
        services.observePowerOff = [](std::function<void()> willPowerOff) {
            powerOffObserver = std::make_unique<PowerOffObserver>(std::move(willPowerOff));
        };
        services.holdPowerOff = [](bool held) {
            if (powerOffObserver)
                powerOffObserver->setHeld(held);
        };
        return std::make_unique<update::UpdateController>(options.dataDir, options.logDir,
                                                          std::move(services));
    };
    s.setUpdateLogSink = [](std::function<void(std::string_view)> sink) {
        update::UpdateLog::sink() = [sink = std::move(sink)](const std::string& line) {
            sink(line);
        };
    };
    s.offersFirstRunImport = [options] {
        return FirstRun::offersImport(options.dataDir, options.customDataDir);
    };

    s.runImport = [](bool firstRun) { shellUi.commands().runImport(firstRun); };
    s.recoverUnfinishedImport = [] { shellUi.commands().recoverUnfinishedImport(); };
    s.cancelImportForQuit = [] { shellUi.commands().cancelImportForQuit(); };
    s.exportDiagnostics = [](std::function<void()> then) {
        shellUi.commands().exportDiagnostics(std::move(then));
    };

    static AppDelegate delegate(std::move(s));
    shell.setDelegate(&delegate);
    shellUi.setDelegate(&delegate);
    shell.addBeforeExit([] { channel.flush(); });

    g_idle_add(
        [](gpointer) -> gboolean {
            delegate.applicationDidFinishLaunching();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_main();
    return 0;
}

}  // namespace larkspire::app
