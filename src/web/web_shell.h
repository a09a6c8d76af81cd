// Everything the main window's web view carries besides the page itself: the
// page bridge with its web-process module, the injected scripts, the
// title-bar chrome with the drag regions, and the find bar. The main window
// controller makes one while it builds its window, before anything loads.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "web/desktop_scripts.h"
#include "web/find_bar.h"
#include "web/title_bar_chrome.h"
#include "web/web_bridge.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkOverlay GtkOverlay;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace larkspire::web {

struct WebShellConfig {
    // The folder of the web-process module (see WebBridge::prepareContext).
    std::filesystem::path moduleFolder;
    std::string version;
    std::string build;
    DesktopScripts::Paths paths;
    std::function<int()> backendPort;
    std::function<void(const std::string&)> log;
    // Runs a script in the page now or after the next finished load.
    std::function<void(const std::string&)> runWhenLoaded;
};

// The folder of the module inside the running bundle.
std::filesystem::path bundledModuleFolder();

class WebShell {
  public:
    WebShell(WebShellConfig config,
             GtkWindow* window,
             GtkOverlay* content,
             WebKitWebView* webView,
             WebKitUserContentManager* contentManager);
    WebShell(const WebShell&) = delete;
    WebShell& operator=(const WebShell&) = delete;
    ~WebShell();

    WebBridge& bridge() { return bridge_; }
    FindBar& findBar() { return *findBar_; }
    TitleBarChrome& chrome() { return *chrome_; }

    // A load of the main page finished.
    void pageLoaded();
    // A new splash covers the page: the find bar closes, the buttons stay on top.
    void splashShown();
    // Routes a page (a hash text such as "#/settings") through the route script.
    void showRoute(const std::string& route);
    // Whether the window itself answers Ctrl+F, Ctrl+G, Shift+Ctrl+G, Ctrl+E
    // and Escape with the find bar (on by default; off where a menu carries
    // these keys as accelerators).
    void setFindKeys(bool on) { findKeys_ = on; }

  private:
    static int onKey(void*, void* event, void* self);

    WebShellConfig config_;
    GtkWindow* window_;
    GtkOverlay* content_;
    WebKitWebView* webView_;
    WebBridge bridge_;
    std::unique_ptr<TitleBarChrome> chrome_;
    std::unique_ptr<FindBar> findBar_;
    bool findKeys_ = true;
};

}  // namespace larkspire::web
