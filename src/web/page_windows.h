// What pages get besides the main window: extra windows for backend pages
// (sharing the main view's web context), downloads into the Downloads
// folder, the file-upload chooser, the alert, confirm and prompt dialogs and
// the pruned context menu, for the main view and every extra window.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/alerts.h"
#include "core/app_ui.h"
#include "web/page_history.h"

// NOLINTBEGIN(bugprone-reserved-identifier): the C libraries' own struct tags
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitDownload WebKitDownload;
typedef struct _WebKitContextMenu WebKitContextMenu;
// NOLINTEND(bugprone-reserved-identifier)

namespace larkspire::web {

class FindBar;
class WebBridge;

// Removes the stock items pages must not offer (reload, back, forward, new
// windows, downloads, media controls, full screen; inspect unless kept), then
// leading, doubled and trailing separators.
void pruneContextMenu(WebKitContextMenu* menu, bool keepInspector);

class AuxWindowController {
  public:
    AuxWindowController(WebKitWebView* related, WebBridge& bridge, GtkWindow* reference);
    AuxWindowController(const AuxWindowController&) = delete;
    AuxWindowController& operator=(const AuxWindowController&) = delete;
    ~AuxWindowController();

    GtkWindow* window() const { return window_; }
    WebKitWebView* webView() const { return webView_; }
    FindBar& findBar() { return *findBar_; }
    bool committed() const { return committed_; }
    void show();

    // The window is about to go (closed by the user or by the page).
    std::function<void(AuxWindowController&)> onClose;

  private:
    GtkWindow* window_ = nullptr;
    WebKitWebView* webView_ = nullptr;
    std::unique_ptr<FindBar> findBar_;
    WebBridge& bridge_;
    bool committed_ = false;
    bool closing_ = false;
    unsigned closeIdle_ = 0;
};

// The window title for a page title: trimmed, "Larkspire" when blank.
std::string auxWindowTitle(const char* pageTitle);

struct PageWindowsSetup {
    core::AlertPresenter* alerts = nullptr;
    core::Workspace* workspace = nullptr;
    std::function<void(const std::string&)> log;
    // The Downloads folder (not created).
    std::function<std::filesystem::path()> downloadsFolder;
    // Extra windows opened and closed (the menu bar follows them).
    std::function<void(GtkWindow*)> windowOpened;
    std::function<void(GtkWindow*)> windowClosed;
};

class PageWindows {
  public:
    PageWindows(PageWindowsSetup setup,
                WebBridge& bridge,
                WebKitWebView* mainView,
                GtkWindow* mainWindow,
                bool keepInspector);
    PageWindows(const PageWindows&) = delete;
    PageWindows& operator=(const PageWindows&) = delete;
    ~PageWindows();

    // Opens an extra window on a backend page.
    AuxWindowController& openAuxWindow(const std::string& uri);
    const std::vector<std::unique_ptr<AuxWindowController>>& auxWindows() const {
        return auxWindows_;
    }
    AuxWindowController* auxFor(GtkWindow* window) const;

    // Where the running downloads go.
    const std::map<WebKitDownload*, std::filesystem::path>& downloadTargets() const {
        return downloadTargets_;
    }

    struct ViewHooks;

  private:
    static void onDownloadStarted(void* context, WebKitDownload* download, void* self);
    AuxWindowController& makeAuxWindow();
    void attachView(WebKitWebView* view, bool keepInspector);
    void closeAux(AuxWindowController& aux);
    GtkWindow* windowOf(WebKitWebView* view) const;

    std::string decideDestination(WebKitDownload* download, const std::string& suggested);
    void downloadFinished(WebKitDownload* download);
    void downloadFailed(WebKitDownload* download, const std::string& reason);

    void scriptDialog(WebKitWebView* view, void* dialog);
    void fileChooser(WebKitWebView* view, void* request);

    PageWindowsSetup setup_;
    WebBridge& bridge_;
    WebKitWebView* mainView_;
    GtkWindow* mainWindow_;
    std::vector<std::unique_ptr<AuxWindowController>> auxWindows_;
    std::map<WebKitDownload*, std::filesystem::path> downloadTargets_;
    std::set<WebKitDownload*> failed_;
    std::vector<std::unique_ptr<ViewHooks>> viewHooks_;
};

}  // namespace larkspire::web
