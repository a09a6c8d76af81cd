// The one page bridge: it receives the page's "desktop" posts through the
// shell's web-process module and accepts them only from the main frame of the
// main window on the backend's own origin, and it carries out the navigation
// policy of every web view it is attached to (links, new windows, responses,
// downloads, crashed web processes). The decisions are in web_policy.h; this
// layer only reads WebKit's facts and acts.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "web/web_policy.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace larkspire::web {

class WebBridge {
  public:
    struct Hooks {
        std::function<int()> backendPort;
        std::function<void(const std::string&)> log;
        // Hands an address to the system's handler (default: GIO).
        std::function<void(const std::string& uri)> openWithSystem;
    };

    explicit WebBridge(Hooks hooks);
    WebBridge(const WebBridge&) = delete;
    WebBridge& operator=(const WebBridge&) = delete;
    ~WebBridge();

    // Points the context's web processes at the module folder; a folder that
    // fails its checks is not used (logged), and then no post ever arrives.
    // Must run before the context starts its first web process.
    bool prepareContext(WebKitWebContext* context, const std::filesystem::path& moduleFolder);

    // The main window's web view: posts are accepted from it alone.
    void attachMainView(WebKitWebView* view);
    // Any other web view of the application: navigation policy only.
    void attachView(WebKitWebView* view);
    void detachView(WebKitWebView* view);

    // Replaces the hand-over of addresses to the system (tests).
    void setOpenWithSystem(std::function<void(const std::string&)> open) {
        hooks_.openWithSystem = std::move(open);
    }
    // How many hand-overs the gate refused (not the user's act, or too soon).
    int refusedSystemOpens() const { return refusedOpens_; }
    // The least time between two hand-overs (one second; tests shorten it).
    void setSystemOpenInterval(std::chrono::milliseconds interval) {
        systemOpens_ = SystemOpenGate(interval);
    }

    // Accepted page commands (one of kPageCommands).
    std::function<void(const std::string&)> onCommand;
    // The page's drag regions.
    std::function<void(const Regions&)> onRegions;
    // A new-window request for an app route: show the route ("#/…") in the main window.
    std::function<void(const std::string&)> onShowRoute;
    // A backend page other than the interface, for an extra window; until
    // extra windows exist nothing opens when this is unset.
    std::function<void(const std::string& uri)> onOpenAuxWindow;
    // A new web view for window.open requests that need one; none: refused.
    std::function<WebKitWebView*(WebKitWebView* related)> createAuxWebView;
    // The main view's web process ended and the page is to be loaded again
    // (with its access token); unset: the view reloads itself.
    std::function<void()> onMainPageCrashed;
    // The main view's web process ended too often: automatic reloads stop.
    std::function<void()> onMainPageGaveUp;

    // Handles one user message of the module as from `view` (the signal
    // handler's body, public for the tests of the message route).
    bool receiveUserMessage(WebKitWebView* view, const char* name, void* parameters);

  private:
    static int onDecidePolicy(WebKitWebView*, void* decision, int type, void* self);
    static void* onCreate(WebKitWebView*, void* action, void* self);
    static int onUserMessage(WebKitWebView*, void* message, void* self);
    static int onLoadFailed(WebKitWebView*, int event, const char* uri, void* error, void* self);
    static void onLoadChanged(WebKitWebView*, int event, void* self);
    static void onProcessTerminated(WebKitWebView*, int reason, void* self);

    int port() const;
    void log(const std::string& line) const;
    // Hands an outside address to the system when the gate lets it through.
    void open(const std::string& uri, bool userGesture);
    bool decideAction(WebKitWebView* view, void* decision);
    bool decideNewWindow(void* decision);
    bool decideResponse(WebKitWebView* view, void* decision);
    void* handleCreate(WebKitWebView* view, void* action);

    Hooks hooks_;
    WebKitWebView* mainView_ = nullptr;
    std::set<WebKitWebView*> views_;
    // Outside addresses let through to their response, with whether the user
    // started them; in the main view, a load that fails before the response
    // hands them to the system instead.
    std::map<std::string, bool> outsidePending_;
    SystemOpenGate systemOpens_;
    int refusedOpens_ = 0;
    // Refusals are logged at most once a second: a page may try in a loop.
    SystemOpenGate refusalLines_;
    std::map<WebKitWebView*, CrashReloadLimiter> crashes_;
    bool staleModuleLogged_ = false;
};

}  // namespace larkspire::web
