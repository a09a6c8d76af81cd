#include "web/main_window_controller.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <utility>

#include "core/advanced_config.h"
#include "core/app_placement.h"
#include "core/version_strings.h"
#include "platform/paths.h"
#include "platform/private_file.h"
#include "platform/startup_trace.h"
#include "web/brand.h"
#include "web/desktop_scripts.h"
#include "web/main_window_logic.h"
#include "web/splash_view.h"
#include "web/title_bar_chrome.h"
#include "web/web_shell.h"

namespace larkspire::web {

namespace {

// The time between the first finished load and the start of the splash's fade.
constexpr auto kSplashDelay = std::chrono::milliseconds(350);
constexpr double kSplashFade = 0.45;
constexpr auto kFullScreenHide = std::chrono::milliseconds(800);
constexpr auto kFrameSaveDelay = std::chrono::milliseconds(400);

// User data for the C callback in loadApp. The weak pointer lets that callback notice that the
// controller went away while the cookie was being stored.
struct CookieStored {
    platform::WeakPtr<MainWindowController> controller;
    std::string url;
};

}  // namespace

MainWindowController::MainWindowController(MainWindowOptions options,
                                           MainWindowBackend backend,
                                           DefaultsStore& defaults)
    : options_(std::move(options)), backend_(std::move(backend)), defaults_(defaults) {
    build();
}

MainWindowController::~MainWindowController() {
    // Emptied before it is called, so it cannot run twice.
    if (onWillDestroy)
        std::exchange(onWillDestroy, nullptr)();
    // The shell was built on the window, the overlay, the web view and the content manager, so it
    // goes while all four still exist.
    shell_.reset();
    if (webView_) {
        // The handlers carry a plain pointer to this object. Dropping our reference need not end
        // the view, as the overlay holds one too, so a signal sent during the teardown would
        // otherwise reach a controller that is being destroyed.
        g_signal_handlers_disconnect_by_data(webView_, this);
        g_object_unref(webView_);
    }
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        // The splash's widget lies in the overlay, so its owner goes before the whole widget tree
        // is destroyed.
        splash_.reset();
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
    if (contentManager_)
        g_object_unref(contentManager_);
    if (dataManager_)
        g_object_unref(dataManager_);
}

// Makes what a launch needs to show something. webView_, shell_ and the two managers are still
// null when this returns, so code that runs early must go through ensureWebView or check for null.
void MainWindowController::build() {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, Brand::productName);
    gtk_window_set_role(window_, kFrameKey);
    // Before the window is realised and before it is placed (a move asked for
    // earlier is taken as the corner of another frame, and each launch would
    // restore the window a few pixels away from where the last one saved it);
    // the rest of the chrome comes with the web view.
    TitleBarChrome::useEmptyTitlebar(window_);
    overlay_ = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window_), overlay_);
    putUpSplash("正在启动…");
    splash_->setStatus("正在启动…", true);
    placeWindow();
    g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(onWindowState), this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(onActiveChanged), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(onConfigure), this);
    // Shows the contents only; the window itself stays hidden until showWindow presents it.
    gtk_widget_show_all(overlay_);
    // WebKit's first web context sets up the graphics stack, which takes a
    // good part of a second; the launch goes on (and starts the backend)
    // under the splash first. Whatever needs the web view earlier builds it.
    platform::MainQueue::post(platform::bindWeak(
        weakFactory_.weakPtr(), [](MainWindowController& self) { self.ensureWebView(); }));
}

// Const so that the const getters can build the view on demand. Once webView_ is set this does
// nothing, so the posted call from build() is harmless when an earlier caller was first.
void MainWindowController::ensureWebView() const {
    if (!webView_)
        const_cast<MainWindowController*>(this)->buildWebView();
}

// Steps that have to wait are kept in order and run at the end of buildWebView, when the shell
// exists too.
void MainWindowController::afterWebViewBuilt(std::function<void()> step) {
    if (webView_)
        step();
    else
        afterWebView_.push_back(std::move(step));
}

void MainWindowController::buildWebView() {
    const std::filesystem::path dataDir =
        options_.websiteDataDir.value_or(websiteDataDirFor(options_.dataDir));
    const std::filesystem::path cacheDir =
        options_.websiteCacheDir.value_or(websiteCacheDirFor(options_.dataDir));
    if (!options_.websiteDataDir) {
        const WebsiteDataMove move =
            moveFormerWebsiteData(formerWebsiteDataDirFor(options_.dataDir), dataDir);
        if (move.kind == WebsiteDataMove::Kind::moved)
            backend_.log("[desktop] 网站数据已移到 " + core::tildePath(dataDir));
        else if (move.kind == WebsiteDataMove::Kind::failed)
            backend_.log("[desktop] 无法移动旧的网站数据，改用新的：" + move.error);
    }
    // Private folders; when they cannot be made WebKit reports it and the page
    // still loads (without kept site data).
    (void)platform::makePrivateDir(dataDir);
    (void)platform::makePrivateDir(cacheDir);
    dataManager_ = webkit_website_data_manager_new(
        "base-data-directory", dataDir.c_str(), "base-cache-directory", cacheDir.c_str(), nullptr);
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(dataManager_);
    // Only the page's own persistent cookies reach this file; the token cookie
    // is a session cookie and stays in memory.
    webkit_cookie_manager_set_persistent_storage(cookies, (dataDir / "cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    // The view loads only the local backend (outside addresses go to the
    // system's browser): no proxy of the environment or the desktop may
    // stand between it and 127.0.0.1.
    webkit_website_data_manager_set_network_proxy_settings(
        dataManager_, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(dataManager_);

    contentManager_ = webkit_user_content_manager_new();
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    webkit_settings_set_enable_fullscreen(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, options_.webInspector ? TRUE : FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_user_agent_with_application_details(settings, "LarkspireDesktop",
                                                            options_.versionString.c_str());
    webView_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", contentManager_, "settings",
                                            settings, nullptr));
    g_object_ref_sink(webView_);
    g_object_unref(settings);
    g_object_unref(context);

    const GdkRGBA background{Brand::background.red, Brand::background.green, Brand::background.blue,
                             1.0};
    webkit_web_view_set_background_color(webView_, &background);
    if (auto zoom = storedZoom(defaults_.doubleValue(kZoomKey)))
        webkit_web_view_set_zoom_level(webView_, *zoom);
    // The page lies below the splash and everything else on the overlay.
    gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(webView_));

    WebShellConfig shell;
    shell.moduleFolder = options_.webModuleFolder.value_or(bundledModuleFolder());
    shell.version = options_.versionString;
    shell.build = core::Brand::buildString();
    shell.paths = {core::tildePath(options_.dataDir),
                   core::tildePath(core::AdvancedConfig::fileIn(options_.dataDir)),
                   core::AdvancedConfig::kFileName, core::tildePath(options_.logFile)};
    shell.backendPort = [this] { return portOf(backend_.baseURL()); };
    shell.log = backend_.log;
    shell.runWhenLoaded = [this](const std::string& script) { runWhenLoaded(script); };
    shell_ = std::make_unique<WebShell>(std::move(shell), window_, GTK_OVERLAY(overlay_), webView_,
                                        contentManager_);
    shell_->bridge().onMainPageCrashed = [this] { reloadApp(); };
    shell_->bridge().onMainPageGaveUp = [this] {
        showLoadFailure("页面进程多次意外结束，界面没有再载入。");
    };
    g_signal_connect(webView_, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(webView_, "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(webView_, "draw", G_CALLBACK(onWebViewDraw), this);
    gtk_widget_show(GTK_WIDGET(webView_));
    platform::traceStartup("web view built");
    for (auto& step : std::exchange(afterWebView_, {}))
        step();
}

// Sets the minimum size, then a centred default, then a stored frame over it if that is usable. It
// runs before the configure-event handler is connected, so placing the window does not itself ask
// for a save.
void MainWindowController::placeWindow() {
    std::optional<Size> visible;
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    // Some display servers, Wayland among them, name no primary monitor; the first one stands in.
    // With no monitor at all, visible stays empty and the window is not moved.
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle area{};
    if (monitor) {
        gdk_monitor_get_workarea(monitor, &area);
        visible = Size{area.width, area.height};
    }
    const Size minimum = fittedMinSize(visible);
    GdkGeometry hints{};
    hints.min_width = minimum.width;
    hints.min_height = minimum.height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    const Size size = initialSize(visible);
    gtk_window_set_default_size(window_, size.width, size.height);
    if (monitor) {
        // The work area leaves out panels and may not start at 0. With area.x 100, a width of 1800
        // and a window 1200 wide, x is 100 + 600 / 2 = 400.
        gtk_window_move(window_, area.x + (area.width - size.width) / 2,
                        area.y + (area.height - size.height) / 2);
    }
    // A frame saved earlier wins.
    if (const platform::Json* frame = defaults_.value(kFrameKey); frame && frame->is_object()) {
        auto number = [&](const char* key) -> std::optional<std::int64_t> {
            const platform::Json* member = platform::jsonMember(*frame, key);
            return member ? platform::jsonInt(*member) : std::nullopt;
        };
        auto x = number("x"), y = number("y"), width = number("width"), height = number("height");
        // All four numbers must be there, or the centred default stays. A size below the minimum
        // is refused as well, and the upper bound keeps the casts of width and height to int in
        // range.
        if (x && y && width && height && *width >= minimum.width && *height >= minimum.height &&
            *width < 100000 && *height < 100000) {
            gtk_window_set_default_size(window_, static_cast<int>(*width),
                                        static_cast<int>(*height));
            gtk_window_move(window_, static_cast<int>(*x), static_cast<int>(*y));
        }
    }
}

// Clearing loadedOnce_ makes the next finished load count as a first one, which is what dismisses
// this splash. The shell may not exist yet, as on the call from build().
void MainWindowController::putUpSplash(const std::string& status) {
    splash_ = std::make_unique<SplashView>();
    splash_->setStatus(status, false);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), splash_->widget());
    gtk_widget_show_all(splash_->widget());
    loadedOnce_ = false;
    if (shell_)
        shell_->splashShown();
}

void MainWindowController::showWindow() {
    gtk_window_present(window_);
}

bool MainWindowController::isVisible() const {
    return gtk_widget_get_visible(GTK_WIDGET(window_));
}

bool MainWindowController::isMinimized() const {
    return minimized_;
}

core::NativeWindow* MainWindowController::nativeWindow() {
    return reinterpret_cast<core::NativeWindow*>(window_);
}

void MainWindowController::requestAttention() {
    gtk_window_set_urgency_hint(window_, TRUE);
}

// The full way to load: cookie first, page second. Adding the cookie is asynchronous, so the page
// is requested only in its callback; requesting it here could send the first request without the
// token.
void MainWindowController::loadApp(const std::optional<std::string>& route) {
    ensureWebView();
    // A maximum age of -1 makes it a session cookie.
    SoupCookie* cookie =
        soup_cookie_new("larkspire_token", backend_.token().c_str(), "127.0.0.1", "/", -1);
    if (!cookie) {
        backend_.log("[desktop] 无法创建访问令牌 cookie");
        return;
    }
    soup_cookie_set_http_only(cookie, TRUE);
    soup_cookie_set_same_site_policy(cookie, SOUP_SAME_SITE_POLICY_STRICT);
    if (splash_)
        splash_->setStatus("正在载入界面…", false);
    // A load asked for from outside starts with the full series of retries. The retries themselves
    // call loadURL, which leaves the series running.
    retries_.reset();
    auto* stored = new CookieStored{weakFactory_.weakPtr(), appURL(backend_.baseURL(), route)};
    webkit_cookie_manager_add_cookie(
        webkit_website_data_manager_get_cookie_manager(dataManager_), cookie, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes ownership back from the C callback, so the data is freed on each way out, also
            // when the controller is gone.
            std::unique_ptr<CookieStored> stored(static_cast<CookieStored*>(data));
            GError* error = nullptr;
            webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
            MainWindowController* self = stored->controller.get();
            if (error) {
                if (self)
                    self->backend_.log(std::string("[desktop] 无法创建访问令牌 cookie：") +
                                       error->message);
                g_error_free(error);
                return;
            }
            if (self)
                self->loadURL(stored->url);
        },
        stored);
    soup_cookie_free(cookie);
}

// Remembers the address before loading, because retries and routeToKeep take the route from it
// even if the page never shows. Expects the web view to exist and the cookie to be stored.
void MainWindowController::loadURL(const std::string& url) {
    requestedURL_ = url;
    WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
    webkit_web_view_load_request(webView_, request);
    g_object_unref(request);
    loadTimeout_.startOneShot(
        options_.loadTimeout,
        platform::bindWeak(weakFactory_.weakPtr(),
                           [](MainWindowController& self) { self.loadTimedOut(); }));
}

// The timer can fire after the commit was reported; such a load is left alone.
void MainWindowController::loadTimedOut() {
    if (committed_)
        return;
    // Stopping reports a cancellation, which is not retried; the time-out is.
    timedOutLoad_ = true;
    webkit_web_view_stop_loading(webView_);
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "请求超时。");
    // Built as a GIO time-out so that retryableFailure accepts it and the load takes the normal
    // retry path.
    webViewDidFail(error);
    g_error_free(error);
}

std::optional<std::string> MainWindowController::currentRoute() const {
    // Before the first load the view has no address, and the answer is then empty, as it is for an
    // address without a fragment.
    ensureWebView();
    const char* uri = webkit_web_view_get_uri(webView_);
    return uri ? routeOf(uri) : std::nullopt;
}

std::optional<std::string> MainWindowController::routeToKeep() const {
    if (auto route = currentRoute())
        return route;
    return routeOf(requestedURL_);
}

// Stops a waiting retry, so that the page is not loaded behind the message. The button's label
// also marks this splash as a failure for reloadApp.
void MainWindowController::showLoadFailure(const std::string& status) {
    retry_.stop();
    if (!splash_)
        putUpSplash(status);
    splash_->setStatus(status, false);
    splash_->stop();
    splash_->setAction("重新载入",
                       platform::bindWeak(weakFactory_.weakPtr(),
                                          [](MainWindowController& self) { self.reloadApp(); }));
}

void MainWindowController::reloadApp() {
    // A splash that reports a failure gives way to a fresh one that glides.
    if (splash_ && !splash_->actionLabel().empty()) {
        splash_.reset();
        putUpSplash("正在载入界面…");
    }
    loadApp(routeToKeep());
}

void MainWindowController::setSplashStatus(const std::string& status, bool slowHints) {
    if (splash_)
        splash_->setStatus(status, slowHints);
}

// A splash that is already up only changes its text; putting up another would restart it.
void MainWindowController::showSplashAgain(const std::string& status) {
    if (splash_) {
        splash_->setStatus(status, false);
        return;
    }
    putUpSplash(status);
}

std::optional<std::string> MainWindowController::splashStatus() const {
    if (!splash_)
        return std::nullopt;
    return splash_->statusText();
}

void MainWindowController::runWhenLoaded(const std::string& script) {
    showWindow();
    ensureWebView();
    // A page that was loaded before but is loading again would lose the script with its old
    // document, so both conditions are needed.
    if (loadedOnce_ && !webkit_web_view_is_loading(webView_)) {
        webkit_web_view_evaluate_javascript(webView_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
        return;
    }
    // One place only: a second script handed over before the load finishes replaces the first.
    pendingScript_ = script;
}

double MainWindowController::zoom() const {
    // The zoom the web view will get, without building it for the question.
    if (!webView_)
        return storedZoom(defaults_.doubleValue(kZoomKey)).value_or(1.0);
    return webkit_web_view_get_zoom_level(webView_);
}

// Applies and stores the same clamped value: setZoom(5) shows and saves 3.0, which storedZoom
// accepts at the next launch.
void MainWindowController::setZoom(double value) {
    const double zoom = clampZoom(value);
    ensureWebView();
    webkit_web_view_set_zoom_level(webView_, zoom);
    defaults_.setDouble(kZoomKey, zoom);
}

void MainWindowController::zoomIn() {
    setZoom(web::zoomIn(zoom()));
}

void MainWindowController::zoomOut() {
    setZoom(web::zoomOut(zoom()));
}

// Reached only for a committed load. The work above the loadedOnce_ check happens at every
// finished load; the splash is dismissed only at the first one since it was put up.
void MainWindowController::webViewDidFinishLoad() {
    if (shell_)
        shell_->pageLoaded();
    if (loadFailures_.onSuccess())
        backend_.log("[desktop] 界面已重新载入");
    retries_.reset();
    // Taken out before it runs, so a later reload does not run it again.
    if (auto script = std::exchange(pendingScript_, std::nullopt)) {
        webkit_web_view_evaluate_javascript(webView_, script->c_str(), -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
    // A new document starts without the classes, whatever the window's state is.
    syncPageClasses();
    if (loadedOnce_)
        return;
    loadedOnce_ = true;
    platform::traceStartup("page load finished");
    splashDismiss_.startOneShot(
        kSplashDelay, platform::bindWeak(weakFactory_.weakPtr(), [](MainWindowController& self) {
            if (!self.splash_)
                return;
            self.splash_->dismiss(kSplashFade, platform::bindWeak(self.weakFactory_.weakPtr(),
                                                                  [](MainWindowController& me) {
                                                                      // putUpSplash clears loadedOnce_, so if a new splash
                                                                      // took the place of the fading one, the end of the
                                                                      // old fade does not remove it.
                                                                      if (me.loadedOnce_)
                                                                          me.splash_.reset();
                                                                  }));
        }));
}

void MainWindowController::syncPageClasses() {
    if (!webView_)
        return;  // the first finished load sets them
    const bool inactive = !gtk_window_is_active(window_);
    const std::string classes = DesktopScripts::pageClasses(fullScreen_, inactive);
    webkit_web_view_evaluate_javascript(webView_, classes.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

void MainWindowController::webViewDidFail(const GError* error) {
    if (!error)
        return;
    // A cancelled load, for example, ends here without a log line or a retry.
    if (!retryableFailure(g_quark_to_string(error->domain), error->code))
        return;
    // A streak of failures is logged by its first one (and its end).
    if (loadFailures_.onFailure())
        backend_.log(std::string("[desktop] 界面载入失败：") + error->message);
    // An empty answer means the series is used up. Otherwise the number is multiplied by the unit:
    // 2 with the default of 1000 ms waits 2 seconds.
    const auto delay = retries_.next();
    if (!delay) {
        backend_.log("[desktop] 界面多次载入失败，不再自动重试");
        showLoadFailure(std::string("界面没有载入：") + error->message);
        return;
    }
    // The route asked for stays: a retry after a restart at "#/settings" lands there.
    retry_.startOneShot(
        options_.retryUnit * delay->count(),
        platform::bindWeak(weakFactory_.weakPtr(), [](MainWindowController& self) {
            // The base address is read when the timer fires, since a restarted backend may listen
            // on another port. If it is not running, this retry ends without a load.
            if (self.backend_.isRunning())
                self.loadURL(appURL(self.backend_.baseURL(), routeOf(self.requestedURL_)));
        }));
}

void MainWindowController::onLoadChanged(WebKitWebView*, int event, gpointer data) {
    auto* self = static_cast<MainWindowController*>(data);
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            self->loading_ = true;
            self->committed_ = false;
            break;
        case WEBKIT_LOAD_COMMITTED:
            self->committed_ = true;
            // From here on data is arriving, and the time-out covers only the wait for that.
            self->loadTimeout_.stop();
            break;
        case WEBKIT_LOAD_FINISHED:
            self->loading_ = false;
            // A failed load also finishes; only a committed one has loaded the page.
            if (self->committed_)
                self->webViewDidFinishLoad();
            break;
        default:
            break;
    }
}

int MainWindowController::onLoadFailed(WebKitWebView*,
                                       int,
                                       const char*,
                                       GError* error,
                                       gpointer data) {
    auto* self = static_cast<MainWindowController*>(data);
    // Otherwise the time-out could fire while a retry is waiting and report the same load as
    // failed again.
    self->loadTimeout_.stop();
    // The cancellation of a load stopped for its time-out was handled there.
    if (std::exchange(self->timedOutLoad_, false))
        return TRUE;
    // Only failures before the load commits are retried; the web view keeps
    // what it shows (no error page).
    if (!self->committed_)
        self->webViewDidFail(error);
    // WebKit reports a finish after a failure. With this cleared, onLoadChanged does not take that
    // finish for a loaded page.
    self->committed_ = false;
    return TRUE;
}

// A web view drawn before its web process has painted asks that process for a
// frame and blocks the main thread up to half a second waiting for it; the
// splash above redraws every frame, and each redraw would draw the web view
// beneath it. While the splash hides the page completely, the page is not
// drawn; the web process keeps loading and painting on its side.
int MainWindowController::onWebViewDraw(GtkWidget*, void*, gpointer data) {
    auto* self = static_cast<MainWindowController*>(data);
    return self->splash_ && self->splash_->hidesWhatIsBelow() ? TRUE : FALSE;
}

int MainWindowController::onDelete(GtkWidget*, void*, gpointer data) {
    // TRUE stops GTK's default answer to a close request, which would destroy the window.
    static_cast<MainWindowController*>(data)->hideWindow();
    return TRUE;
}

void MainWindowController::hideWindow() {
    if (fullScreen_) {
        gtk_window_unfullscreen(window_);
        // The delayed step works on the GtkWindow alone and holds its own reference, so it stays
        // valid if the controller is destroyed within the 800 ms.
        GtkWindow* window = GTK_WINDOW(g_object_ref(window_));
        platform::postDelayed(kFullScreenHide, [window] {
            gtk_widget_hide(GTK_WIDGET(window));
            g_object_unref(window);
        });
        return;
    }
    gtk_widget_hide(GTK_WIDGET(window_));
}

int MainWindowController::onWindowState(GtkWidget*, void* event, gpointer data) {
    auto* self = static_cast<MainWindowController*>(data);
    const auto* state = static_cast<GdkEventWindowState*>(event);
    self->minimized_ = (state->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    const bool fullScreen = (state->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    // State events also come for changes such as minimising; the page is told only when full
    // screen changed.
    if (fullScreen != self->fullScreen_) {
        self->fullScreen_ = fullScreen;
        self->syncPageClasses();
    }
    return FALSE;
}

void MainWindowController::onActiveChanged(GtkWidget*, void*, gpointer data) {
    auto* self = static_cast<MainWindowController*>(data);
    self->syncPageClasses();
    if (!gtk_window_is_active(self->window_))
        return;
    // The user has come to the window, so the hint set by requestAttention is withdrawn.
    gtk_window_set_urgency_hint(self->window_, FALSE);
    if (self->onBecameActive)
        self->onBecameActive();
}

int MainWindowController::onConfigure(GtkWidget*, void*, gpointer data) {
    static_cast<MainWindowController*>(data)->saveFrameSoon();
    return FALSE;
}

// Moving or resizing sends many configure events. The frame is read when the timer fires, not when
// the event came, so it is the window's place at that moment.
void MainWindowController::saveFrameSoon() {
    frameSave_.startOneShot(
        kFrameSaveDelay, platform::bindWeak(weakFactory_.weakPtr(), [](MainWindowController& self) {
            // A full-screen size must not replace the normal frame, and a hidden window has no
            // position worth keeping.
            if (!gtk_widget_get_visible(GTK_WIDGET(self.window_)) || self.fullScreen_)
                return;
            int x = 0, y = 0, width = 0, height = 0;
            gtk_window_get_position(self.window_, &x, &y);
            gtk_window_get_size(self.window_, &width, &height);
            self.defaults_.setValue(
                kFrameKey,
                platform::Json{{"x", x}, {"y", y}, {"width", width}, {"height", height}});
        }));
}

}  // namespace larkspire::web
