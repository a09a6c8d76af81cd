// The one main window: a GtkWindow around the WebKitWebView that shows the
// backend's page, with a persistent website-data store of its own per data
// directory (kept outside it), the access-token cookie set as a session cookie
// before every load, retries after network failures, the splash while the
// backend starts, the page zoom and frame kept in the user defaults, and
// closing that only hides the window.
//
// The page bridge, injected scripts, find bar and title-bar chrome attach to
// webView() and userContentManager().
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_ui.h"
#include "platform/main_queue.h"
#include "platform/weak_ptr.h"
#include "web/defaults_store.h"
#include "web/web_policy.h"
#include "web/website_data.h"

// NOLINTBEGIN(bugprone-reserved-identifier): the C libraries' own struct tags
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebsiteDataManager WebKitWebsiteDataManager;
typedef struct _GError GError;
// NOLINTEND(bugprone-reserved-identifier)

namespace larkspire::web {

class SplashView;
class WebShell;

// What the window reads of the backend.
struct MainWindowBackend {
    std::function<std::string()> token;
    std::function<std::string()> baseURL;
    std::function<bool()> isRunning;
    std::function<void(const std::string&)> log;
};

struct MainWindowOptions {
    std::filesystem::path dataDir;
    bool webInspector = false;
    std::string versionString;  // for the user agent "LarkspireDesktop/<version>"
    // Folders of the website data (defaults: websiteDataDirFor and
    // websiteCacheDirFor of the data directory; a store at the former place is
    // moved there once).
    std::optional<std::filesystem::path> websiteDataDir;
    std::optional<std::filesystem::path> websiteCacheDir;
    // The backend log, shown to the page; the folder of the web-process
    // module (default: the bundle's).
    std::filesystem::path logFile;
    std::optional<std::filesystem::path> webModuleFolder;
    // A load that has not committed by then counts as timed out (WebKitGTK
    // requests have no time-out of their own).
    std::chrono::milliseconds loadTimeout{60000};
    // The unit of the retry delays (LoadRetrySchedule's seconds; tests shorten it).
    std::chrono::milliseconds retryUnit{1000};
};

class MainWindowController final : public core::MainWindowUi {
  public:
    MainWindowController(MainWindowOptions options,
                         MainWindowBackend backend,
                         DefaultsStore& defaults);
    MainWindowController(const MainWindowController&) = delete;
    MainWindowController& operator=(const MainWindowController&) = delete;
    ~MainWindowController() override;

    GtkWindow* window() const { return window_; }
    // The web view and what hangs on it are built on the main queue right
    // after the window, or at the first call that needs them.
    WebKitWebView* webView() const {
        ensureWebView();
        return webView_;
    }
    WebKitUserContentManager* userContentManager() const {
        ensureWebView();
        return contentManager_;
    }
    WebKitWebsiteDataManager* websiteDataManager() const {
        ensureWebView();
        return dataManager_;
    }
    // The page bridge, scripts, chrome and find bar of the web view.
    WebShell& shell() const {
        ensureWebView();
        return *shell_;
    }
    bool hasWebView() const { return webView_ != nullptr; }
    // Runs step once the web view is built: now when it is.
    void afterWebViewBuilt(std::function<void()> step);

    // Runs when the window becomes the active one.
    std::function<void()> onBecameActive;
    // Runs first in the destructor, while the window, its web view and its
    // bridge still exist, so that what holds on to them can let go.
    std::function<void()> onWillDestroy;

    // MainWindowUi.
    void showWindow() override;
    bool isVisible() const override;
    bool isMinimized() const override;
    core::NativeWindow* nativeWindow() override;
    void requestAttention() override;
    void loadApp(const std::optional<std::string>& route) override;
    std::optional<std::string> currentRoute() const override;
    void setSplashStatus(const std::string& status, bool slowHints) override;
    void showSplashAgain(const std::string& status) override;
    std::optional<std::string> splashStatus() const override;
    // The splash shown now, none once it is gone.
    SplashView* splash() const { return splash_.get(); }

    // Hands a script to the page now, or after the next finished load.
    void runWhenLoaded(const std::string& script);
    void setZoom(double zoom);
    void zoomIn();
    void zoomOut();
    double zoom() const;

    // What the page's navigation reports (the bridge forwards these later).
    void webViewDidFinishLoad();
    void webViewDidFail(const GError* error);

    // The page cannot be shown (its loads keep failing, its web process keeps
    // dying): the splash covers the last frame with the status and a button
    // that loads the page again.
    void showLoadFailure(const std::string& status);
    // Loads the page again with its token at the route it showed or was asked for.
    void reloadApp();

  private:
    static void onLoadChanged(WebKitWebView*, int event, void* self);
    static int onLoadFailed(WebKitWebView*, int event, const char* uri, GError* error, void* self);
    static int onDelete(GtkWidget*, void*, void* self);
    static int onWindowState(GtkWidget*, void* event, void* self);
    static void onActiveChanged(GtkWidget*, void*, void* self);
    static int onConfigure(GtkWidget*, void*, void* self);
    static int onWebViewDraw(GtkWidget*, void* cr, void* self);

    void build();
    void buildWebView();
    void ensureWebView() const;
    void placeWindow();
    void saveFrameSoon();
    void hideWindow();
    void loadURL(const std::string& url);
    // The route of the page shown, else of the last load asked for.
    std::optional<std::string> routeToKeep() const;
    // The page's "desk-fullscreen" and "desk-inactive" classes.
    void syncPageClasses();
    void loadTimedOut();
    void putUpSplash(const std::string& status);

    MainWindowOptions options_;
    MainWindowBackend backend_;
    DefaultsStore& defaults_;
    GtkWindow* window_ = nullptr;
    GtkWidget* overlay_ = nullptr;
    WebKitWebView* webView_ = nullptr;
    WebKitUserContentManager* contentManager_ = nullptr;
    WebKitWebsiteDataManager* dataManager_ = nullptr;
    std::unique_ptr<SplashView> splash_;
    bool loadedOnce_ = false;
    bool committed_ = false;
    bool loading_ = false;
    std::optional<std::string> pendingScript_;
    bool fullScreen_ = false;
    bool minimized_ = false;
    platform::Timer frameSave_;
    platform::Timer retry_;
    platform::Timer loadTimeout_;
    bool timedOutLoad_ = false;
    platform::Timer splashDismiss_;
    FailureStreak loadFailures_;
    LoadRetrySchedule retries_;
    // The address of the last load asked for, with its route.
    std::string requestedURL_;
    std::unique_ptr<WebShell> shell_;
    std::vector<std::function<void()>> afterWebView_;

    platform::WeakPtrFactory<MainWindowController> weakFactory_{this};
};

}  // namespace larkspire::web
