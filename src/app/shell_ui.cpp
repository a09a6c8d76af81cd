#include "app/shell_ui.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/about_window.h"
#include "app/app_delegate.h"
#include "app/app_resources.h"
#include "app/gtk_main_menu.h"
#include "app/single_instance.h"
#include "app/status_item.h"
#include "core/advanced_config.h"
#include "core/app_placement.h"
#include "core/app_shell.h"
#include "core/backend.h"
#include "core/bundle_paths.h"
#include "core/launch_options.h"
#include "core/version_strings.h"
#include "diagnostics/diagnostics.h"
#include "import/gtk_import_ui.h"
#include "import/import_io.h"
#include "platform/paths.h"
#include "platform/remove_tree.h"
#include "web/bundled_resources.h"
#include "web/desktop_scripts.h"
#include "web/find_bar.h"
#include "web/main_window_controller.h"
#include "web/page_history.h"
#include "web/page_windows.h"
#include "web/web_bridge.h"
#include "web/web_shell.h"
#include "web/webkit_history.h"

namespace larkspire::app {

namespace {

bool isFullScreen(GtkWindow* window) {
    // A window that is not realized has no GdkWindow yet and counts as not full screen, as a null
    // window does.
    GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

// Fits the import coordinator to the ImportSession interface that ShellCommands owns. The outcome
// is dropped on the way, so every end looks the same to the commands.
class CoordinatorSession final : public ImportSession {
  public:
    explicit CoordinatorSession(std::unique_ptr<import::ImportCoordinator> coordinator)
        : coordinator_(std::move(coordinator)) {}
    void start(std::function<void()> onEnd) override {
        coordinator_->start(
            [onEnd = std::move(onEnd)](import::ImportCoordinator::Outcome) { onEnd(); });
    }
    void cancelForQuit() override { coordinator_->cancelForQuit(); }

  private:
    std::unique_ptr<import::ImportCoordinator> coordinator_;
};

larkspire::import::ImportResult runImportProgram(std::vector<std::string> arguments,
                                                 std::function<void(const std::string&)> onLog) {
    // Without a private work folder the runner refuses to start the program
    // and answers a "launch" failure, which the recovery reports.
    auto workDir = import::makeImportWorkDir();
    const std::filesystem::path folder = workDir ? *workDir : std::filesystem::path();
    auto runner = import::ImportCoordinator::makeRunner(folder);
    runner->onLog = std::move(onLog);
    import::ImportResult result = runner->runSync(std::move(arguments));
    if (!folder.empty())
        (void)platform::removeTree(folder);
    return result;
}

void exportArchive(const core::LaunchOptions& options,
                   const std::filesystem::path& folder,
                   AnswerLines lines,
                   std::function<void(const ExportResult&)> completion) {
    core::Backend& backend = core::Backend::shared();
    diagnostics::Diagnostics::Context context;
    context.backend.running = backend.isRunning();
    if (auto pid = backend.pid())
        context.backend.pid = static_cast<std::int32_t>(*pid);
    context.backend.port = backend.port();
    context.backend.readySince = backend.readySince();
    context.backend.appNap = backend.isRunning();
    context.backend.token = backend.token();
    context.dataDir = options.dataDir;
    context.logDir = options.logDir;
    context.appLines = std::move(lines);
    context.app.version = core::Brand::versionString();
    context.app.build = core::Brand::buildString();
    diagnostics::Diagnostics::exportArchive(
        folder, std::move(context),
        [completion = std::move(completion)](const diagnostics::Diagnostics::Result& result) {
            if (const auto* archive = std::get_if<std::filesystem::path>(&result))
                completion(ExportResult{*archive});
            else
                completion(ExportResult{
                    std::get<diagnostics::Diagnostics::Failure>(result).errorDescription});
        });
}

}  // namespace

// The main window as the commands see it.
class ShellUi::MainCommands final : public MainWindowCommands {
  public:
    explicit MainCommands(web::MainWindowController& window) : window_(window) {}
    void showRoute(const std::string& route) override {
        // The window is shown first, so a route asked for while it is hidden or behind others
        // comes into view.
        window_.showWindow();
        window_.shell().showRoute(route);
    }
    void reload() override { webkit_web_view_reload(window_.webView()); }
    void setZoom(double zoom) override { window_.setZoom(zoom); }
    void zoomIn() override { window_.zoomIn(); }
    void zoomOut() override { window_.zoomOut(); }
    double pageZoom() const override { return window_.zoom(); }
    // The app:: prefix is needed: inside the class the plain name finds this member, which takes
    // no window.
    bool isFullScreen() const override { return app::isFullScreen(window_.window()); }
    void toggleFullScreen() override {
        if (isFullScreen())
            gtk_window_unfullscreen(window_.window());
        else
            gtk_window_fullscreen(window_.window());
    }
    void showSetupWizard() override {
        window_.showWindow();
        // The script waits for the page to load, so the wizard can be asked for while the window
        // is still loading.
        window_.runWhenLoaded(web::DesktopScripts::setupWizard());
    }
    void evaluate(const std::string& script) override {
        // A length of -1 means the script ends at its null character. With no callback given, the
        // script's result and its errors are dropped.
        webkit_web_view_evaluate_javascript(window_.webView(), script.c_str(), -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

  private:
    // Not owned; mainWindowWillGo() destroys this object while the window still exists.
    web::MainWindowController& window_;
};

ShellUi::ShellUi(ShellUiSetup setup) : setup_(std::move(setup)) {
    const core::LaunchOptions& options = *setup_.options;
    ShellCommandServices c;
    c.workspace = setup_.workspace;
    c.alerts = setup_.alerts;
    c.mainWindow = [this]() -> MainWindowCommands* { return mainCommands_.get(); };
    c.log = setup_.log;
    c.dataDir = options.dataDir;
    c.logDir = options.logDir;
    c.logFile = core::Backend::shared().logFile();
    c.configTemplate = core::AdvancedConfig::templateIn(core::BundlePaths::resources());
    c.customDataDir = options.customDataDir;
    c.backendRunning = [] { return core::Backend::shared().isRunning(); };
    c.backendPort = []() -> std::optional<int> { return core::Backend::shared().port(); };
    c.makeImport = [dataDir = options.dataDir](
                       bool firstRun,
                       import::ImportCoordinator::Hooks hooks) -> std::unique_ptr<ImportSession> {
        return std::make_unique<CoordinatorSession>(
            import::makeImportCoordinator(firstRun, dataDir, std::move(hooks)));
    };
    c.runImportProgramSync = runImportProgram;
    c.activate = [this] {
        if (main_)
            gtk_window_present(main_->window());
    };
    c.exportArchive = [this](const std::filesystem::path& folder, AnswerLines lines,
                             std::function<void(const ExportResult&)> completion) {
        exportArchive(*setup_.options, folder, std::move(lines), std::move(completion));
        menu_->refresh();
    };
    c.downloadsFolder = [] { return platform::downloadsDirectory(); };
    c.isTranslocated = [] {
        return core::AppPlacement::isTranslocated(core::BundlePaths::bundle().string());
    };
    c.pythonHasQuarantine = [] {
        return core::AppPlacement::hasQuarantine(core::BundlePaths::python());
    };
    commands_ = std::make_unique<ShellCommands>(std::move(c));

    menu_ = std::make_unique<GtkMainMenu>(MenuHandlers{
        [this] { return menuState(); },
        [this](MenuAction action, int tag) { perform(action, tag); },
    });
}

ShellUi::~ShellUi() = default;

void ShellUi::setDelegate(AppDelegate* delegate) {
    delegate_ = delegate;
    // ShellCommands keeps its own copy of the pointer, so both must be set together, or the menu
    // and the page's commands would act on different delegates.
    commands_->setDelegate(delegate);
}

void ShellUi::makeStatusItem() {
    if (statusItem_)
        return;
    const core::LaunchOptions& options = *setup_.options;
    statusItem_ = std::make_unique<StatusItemController>(
        SingleInstance::dataDirLabel(options.dataDir, options.customDataDir),
        [] { return core::Backend::shared().isRunning(); });
    if (!stateText_.empty())
        statusItem_->setStateText(stateText_);
    statusItem_->onOpen = [this] {
        if (delegate_)
            delegate_->showMain();
    };
    statusItem_->onRestart = [this] {
        if (delegate_)
            delegate_->restartBackend();
    };
    statusItem_->onQuit = [shell = setup_.shell] {
        if (shell)
            shell->terminate();
    };
}

void ShellUi::mainWindowCreated(web::MainWindowController& window) {
    // main_ and mainCommands_ are set together here and cleared together in mainWindowWillGo();
    // perform() relies on this when it tests only one of them.
    main_ = &window;
    mainCommands_ = std::make_unique<MainCommands>(window);
    menu_->attach(window.window(), true);
    // What hangs on the page waits for the web view, so that the launch is
    // not held up by its making.
    window.afterWebViewBuilt([this, &window] {
        // Commands from the page take the same path as the menu's, and the refresh follows because
        // a command can change what the menu allows.
        window.shell().bridge().onCommand = [this](const std::string& command) {
            commands_->handle(command);
            menu_->refresh();
        };
        // The menu's accelerators carry the find keys, with its validation.
        window.shell().setFindKeys(false);

        web::PageWindowsSetup pages;
        pages.alerts = setup_.alerts;
        pages.workspace = setup_.workspace;
        pages.log = setup_.log;
        pages.downloadsFolder = [] { return platform::downloadsDirectory(); };
        pages.windowOpened = [this](GtkWindow* opened) { menu_->attach(opened, false); };
        pages.windowClosed = [this](GtkWindow* closed) { menu_->detach(closed); };
        // Built on the main window's bridge, web view and window, so it has to be destroyed before
        // they are.
        pageWindows_ = std::make_unique<web::PageWindows>(std::move(pages), window.shell().bridge(),
                                                          window.webView(), window.window(),
                                                          setup_.options->webInspector);
    });
}

void ShellUi::mainWindowWillGo() {
    // Must run while the window still exists: pageWindows_ and mainCommands_ both refer to parts
    // of it. Clearing main_ then makes the menu state and the targets below treat the window as
    // absent.
    pageWindows_.reset();
    mainCommands_.reset();
    main_ = nullptr;
}

void ShellUi::stateChanged(const std::string& text) {
    // Kept even without a status item, so that makeStatusItem() can show it later.
    stateText_ = text;
    if (statusItem_)
        statusItem_->setStateText(text);
    menu_->refresh();
}

// Gives the application's active top-level window, or null when none is active, as when the user
// works in another program.
GtkWindow* ShellUi::keyWindow() const {
    GtkWindow* key = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it; it = it->next) {
        if (gtk_window_is_active(GTK_WINDOW(it->data)))
            key = GTK_WINDOW(it->data);
    }
    // Frees only the list; the windows in it belong to GTK.
    g_list_free(windows);
    return key;
}

// Picks the find bar the menu acts on: that of an active page window first, then the main
// window's. The main window also serves when no window is active, or when it is visible behind
// another one such as the About window.
web::FindBar* ShellUi::findTarget() const {
    GtkWindow* key = keyWindow();
    if (pageWindows_) {
        if (web::AuxWindowController* aux = pageWindows_->auxFor(key))
            return &aux->findBar();
    }
    // No find bar before the web view is built; asking would build it.
    if (!main_ || !main_->hasWebView())
        return nullptr;
    GtkWindow* mainWindow = main_->window();
    if (key == mainWindow || key == nullptr || gtk_widget_get_visible(GTK_WIDGET(mainWindow)))
        return &main_->shell().findBar();
    return nullptr;
}

WebKitWebView* ShellUi::historyTarget() const {
    GtkWindow* key = keyWindow();
    if (pageWindows_) {
        if (web::AuxWindowController* aux = pageWindows_->auxFor(key))
            return aux->webView();
    }
    // Unlike the find target, history is refused while the splash is up. A main window that is
    // hidden when no window is active gives no target either, though findTarget() would still
    // return its find bar.
    if (!main_ || main_->splashStatus())
        return nullptr;
    GtkWindow* mainWindow = main_->window();
    if (key == mainWindow || gtk_widget_get_visible(GTK_WIDGET(mainWindow)))
        return main_->webView();
    return nullptr;
}

MenuState ShellUi::menuState() const {
    MenuState s;
    s.running = core::Backend::shared().isRunning();
    s.hasMainWindow = main_ != nullptr;
    GtkWindow* mainWindow = main_ ? main_->window() : nullptr;
    s.splashShown = main_ && main_->splashStatus().has_value();
    GtkWindow* key = keyWindow();
    s.mainIsKeyOrNone = key == nullptr || key == mainWindow;
    s.fullScreen = isFullScreen(mainWindow);
    s.pageZoom = main_ ? main_->zoom() : 1;
    if (delegate_) {
        s.quitting = delegate_->quitting();
        s.restarting = delegate_->restarting();
        s.blockedForUpdate = delegate_->blockedForUpdate();
        if (core::UpdateController* updates = delegate_->updates()) {
            s.hasUpdateController = true;
            s.updateCanCheck = updates->canCheck();
            s.updateMenuTitle = updates->menuTitle();
        }
    }
    s.importRunning = commands_->importRunning();
    s.exportingDiagnostics = commands_->exportingDiagnostics();
    if (web::FindBar* find = findTarget()) {
        s.hasFindTarget = true;
        s.findValidates = [find](int action) { return find->validate(action); };
    }
    if (WebKitWebView* view = historyTarget()) {
        web::WebKitHistory history(view);
        s.hasHistoryTarget = true;
        s.canGoBack = web::PageHistory::canGo(history, web::PageHistory::Direction::back);
        s.canGoForward = web::PageHistory::canGo(history, web::PageHistory::Direction::forward);
    }
    return s;
}

void ShellUi::perform(MenuAction action, int tag) {
    MainWindowCommands* main = mainCommands_.get();
    switch (action) {
        case MenuAction::showAbout:
            if (!about_) {
                const core::LaunchOptions& options = *setup_.options;
                about_ = std::make_unique<AboutWindowController>(
                    SingleInstance::dataDirLabel(options.dataDir, options.customDataDir),
                    options.dataDir.string());
                about_->onManual = [this] {
                    about_->close();
                    if (mainCommands_)
                        mainCommands_->showRoute("#/help");
                };
                // Its keys work there; the bar itself shows only on Alt or F10,
                // as in the main window, never above the backdrop.
                menu_->attach(about_->window(), true);
            }
            about_->showWindow();
            break;
        case MenuAction::checkForUpdates:
            if (delegate_ && delegate_->updates())
                delegate_->updates()->checkForUpdatesMenu();
            break;
        case MenuAction::syncMarketData:
            if (main_) {
                main_->showWindow();
                main->evaluate(web::pageScript(appResources(), AppResource::syncMarket));
            }
            break;
        case MenuAction::showPreferences:
            if (main)
                main->showRoute("#/settings");
            break;
        case MenuAction::showHelp:
            if (main)
                main->showRoute("#/help");
            break;
        case MenuAction::importLegacyData:
            commands_->runImport(false);
            break;
        case MenuAction::findInPage:
            if (web::FindBar* find = findTarget())
                find->perform(tag);
            break;
        case MenuAction::reloadPage:
            if (main && core::Backend::shared().isRunning())
                main->reload();
            break;
        case MenuAction::restartBackend:
            if (delegate_)
                delegate_->restartBackend();
            break;
        case MenuAction::actualSize:
            if (main)
                main->setZoom(1);
            break;
        case MenuAction::zoomIn:
            if (main)
                main->zoomIn();
            break;
        case MenuAction::zoomOut:
            if (main)
                main->zoomOut();
            break;
        case MenuAction::toggleMainFullScreen:
            if (main_) {
                main_->showWindow();
                main->toggleFullScreen();
            }
            break;
        case MenuAction::historyBack:
        case MenuAction::historyForward:
            if (WebKitWebView* view = historyTarget()) {
                web::WebKitHistory history(view);
                web::PageHistory::go(history, action == MenuAction::historyBack
                                                  ? web::PageHistory::Direction::back
                                                  : web::PageHistory::Direction::forward);
            }
            break;
        case MenuAction::showSetupWizard:
            if (main)
                main->showSetupWizard();
            break;
        case MenuAction::exportDiagnosticsMenu:
            commands_->exportDiagnostics(nullptr);
            break;
        case MenuAction::showMain:
            if (delegate_)
                delegate_->showMain();
            break;
        case MenuAction::hide: {
            // Hide iconifies the windows: there is no application hiding here.
            GList* list = gtk_window_list_toplevels();
            for (GList* it = list; it; it = it->next) {
                if (gtk_widget_get_visible(GTK_WIDGET(it->data)) &&
                    gtk_window_get_window_type(GTK_WINDOW(it->data)) == GTK_WINDOW_TOPLEVEL)
                    gtk_window_iconify(GTK_WINDOW(it->data));
            }
            g_list_free(list);
            break;
        }
        case MenuAction::unhideAll:
        case MenuAction::arrangeInFront: {
            GList* list = gtk_window_list_toplevels();
            for (GList* it = list; it; it = it->next) {
                GtkWindow* window = GTK_WINDOW(it->data);
                if (gtk_widget_get_visible(GTK_WIDGET(window)) &&
                    gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL)
                    gtk_window_present(window);
            }
            g_list_free(list);
            break;
        }
        case MenuAction::quit:
            if (setup_.shell)
                setup_.shell->terminate();
            break;
        default:
            break;
    }
    menu_->refresh();
}

}  // namespace larkspire::app
