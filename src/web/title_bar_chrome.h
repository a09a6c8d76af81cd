// The main window's title-bar chrome: client-side decorations with an empty
// title bar, so the page fills the window; three window buttons drawn in the
// page's first row (close, minimize, full screen; hidden in full screen) above
// everything else; and the page's drag regions, tested in the web view's own
// button-press handler, so a press there moves the window once the pointer
// passes the drag threshold, and a double press does what the desktop's
// title-bar double-click setting says.
#pragma once

#include <functional>

#include "web/chrome_geometry.h"

// NOLINTBEGIN(bugprone-reserved-identifier): the C libraries' own struct tags
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkOverlay GtkOverlay;
typedef struct _WebKitWebView WebKitWebView;
// NOLINTEND(bugprone-reserved-identifier)

namespace larkspire::web {

class TitleBarChrome {
  public:
    // The window's decorations are chosen before it is realised: by
    // useEmptyTitlebar() when the chrome comes later, else here.
    TitleBarChrome(GtkWindow* window, GtkOverlay* content, WebKitWebView* webView);
    // Client-side decorations without a visible title bar (the page is the
    // title bar); nothing when the window has its title bar already.
    static void useEmptyTitlebar(GtkWindow* window);
    TitleBarChrome(const TitleBarChrome&) = delete;
    TitleBarChrome& operator=(const TitleBarChrome&) = delete;
    ~TitleBarChrome();

    // A page report of its drag regions.
    void updateDragRegions(const Regions& report);
    // Keeps the buttons above a splash that was put up after them.
    void raiseButtons();

    const DragRegionModel& model() const { return model_; }
    bool isFullScreen() const { return fullScreen_; }
    double zoom() const;
    const TitleButtonsLayout& buttons() const { return layout_; }
    GtkWidget* buttonsWidget() const { return buttons_; }

    // Runs when the find bar's anchor or the zoom changed.
    std::function<void()> onFindAnchorChanged;

  private:
    static int onPress(GtkWidget*, void* event, void* self);
    static int onMotion(GtkWidget*, void* event, void* self);
    static int onRelease(GtkWidget*, void* event, void* self);
    static int onButtonsDraw(GtkWidget*, void* cr, void* self);
    static int onButtonsPress(GtkWidget*, void* event, void* self);
    static int onButtonsRelease(GtkWidget*, void* event, void* self);
    static int onButtonsCrossing(GtkWidget*, void* event, void* self);
    static int onWindowState(GtkWidget*, void* event, void* self);
    static void onZoom(void*, void*, void* self);
    static void onActive(void*, void*, void* self);

    void layoutButtons();
    void runDoubleClickAction();

    GtkWindow* window_;
    GtkOverlay* content_;
    WebKitWebView* webView_;
    GtkWidget* buttons_ = nullptr;
    DragRegionModel model_;
    TitleButtonsLayout layout_;
    bool fullScreen_ = false;
    bool hovering_ = false;
    int pressedButton_ = -1;
    // A press on a drag area that may become a window drag.
    bool pressPending_ = false;
    unsigned pressButton_ = 0;
    double pressX_ = 0, pressY_ = 0, pressRootX_ = 0, pressRootY_ = 0;
};

}  // namespace larkspire::web
