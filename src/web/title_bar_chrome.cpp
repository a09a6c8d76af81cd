/*
 * Draws three window buttons over the web view and makes the page's drag areas act as a title bar.
 * Reported regions go into model_; its first-row height and the page zoom give layout_, which
 * drawing, placement and hit tests share. A press on a drag area is held in pressPending_ until
 * motion turns it into a window move, a second click runs the desktop's double-click action, or a
 * release ends it. Full-screen and zoom changes lay the buttons out again and then tell
 * onFindAnchorChanged, so its receiver sees the new state.
 */
#include "web/title_bar_chrome.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <string>
#include <utility>

namespace larkspire::web {

namespace {

// Red, green and blue as cairo takes them, from 0 to 1: 0.373 is about 95 of 255.
struct ButtonColours {
    double r, g, b;
};
constexpr ButtonColours kClose{1.0, 0.373, 0.341};
constexpr ButtonColours kMinimize{0.996, 0.737, 0.180};
constexpr ButtonColours kFullScreen{0.157, 0.784, 0.251};
constexpr ButtonColours kInactive{0.80, 0.82, 0.85};

}  // namespace

TitleBarChrome::TitleBarChrome(GtkWindow* window, GtkOverlay* content, WebKitWebView* webView)
    : window_(window), content_(content), webView_(webView) {
    useEmptyTitlebar(window_);

    buttons_ = gtk_drawing_area_new();
    // Aligned to the top left corner, so the margins set in layoutButtons() act as plain
    // coordinates.
    gtk_widget_set_halign(buttons_, GTK_ALIGN_START);
    gtk_widget_set_valign(buttons_, GTK_ALIGN_START);
    // A drawing area receives no pointer events unless it asks for them.
    gtk_widget_add_events(buttons_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                        GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
    gtk_widget_set_tooltip_text(buttons_, nullptr);
    g_signal_connect(buttons_, "draw", G_CALLBACK(onButtonsDraw), this);
    g_signal_connect(buttons_, "button-press-event", G_CALLBACK(onButtonsPress), this);
    g_signal_connect(buttons_, "button-release-event", G_CALLBACK(onButtonsRelease), this);
    g_signal_connect(buttons_, "enter-notify-event", G_CALLBACK(onButtonsCrossing), this);
    g_signal_connect(buttons_, "leave-notify-event", G_CALLBACK(onButtonsCrossing), this);
    gtk_overlay_add_overlay(content_, buttons_);
    gtk_widget_show(buttons_);

    gtk_widget_add_events(GTK_WIDGET(webView_), GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                                    GDK_POINTER_MOTION_MASK);
    // Handlers connected this way run before the web view's own, so returning TRUE from one keeps
    // the event from the page.
    g_signal_connect(webView_, "button-press-event", G_CALLBACK(onPress), this);
    g_signal_connect(webView_, "motion-notify-event", G_CALLBACK(onMotion), this);
    g_signal_connect(webView_, "button-release-event", G_CALLBACK(onRelease), this);
    g_signal_connect(webView_, "notify::zoom-level", G_CALLBACK(onZoom), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(onWindowState), this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(onActive), this);
    // Gives the buttons a place before the page has reported any regions.
    layoutButtons();
}

// Gives the window a titlebar widget that stays hidden, which makes GTK leave out its standard
// title bar. Call it before the window is realized, as GTK expects for a custom titlebar. A window
// that already has one is left as it is, so calling twice does no harm.
void TitleBarChrome::useEmptyTitlebar(GtkWindow* window) {
    if (gtk_window_get_titlebar(window))
        return;
    GtkWidget* emptyTitlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_no_show_all(emptyTitlebar, TRUE);
    gtk_window_set_titlebar(window, emptyTitlebar);
}

// The handlers carry this object as their data, so they must go before it does. The constructor
// takes no references, so the web view, the window and the buttons must all still exist here.
TitleBarChrome::~TitleBarChrome() {
    g_signal_handlers_disconnect_by_data(webView_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(buttons_, this);
}

double TitleBarChrome::zoom() const {
    return webkit_web_view_get_zoom_level(webView_);
}

// Takes a new report from the page and acts only on what the model says has changed. The buttons
// are laid out before the callback runs, so the callback finds them in their new place.
void TitleBarChrome::updateDragRegions(const Regions& report) {
    const DragRegionModel::Change change = model_.update(report);
    if (change.firstRow)
        layoutButtons();
    if (change.findAnchor && onFindAnchorChanged)
        onFindAnchorChanged();
}

// Position -1 is the top of the stack. An overlay child added later would otherwise cover the
// buttons and take their clicks.
void TitleBarChrome::raiseButtons() {
    gtk_overlay_reorder_overlay(content_, buttons_, -1);
}

// Recomputes layout_ and fits the widget to it. Call it whenever the first-row height, the zoom or
// fullScreen_ changes, since drawing and hit tests trust layout_ to match the widget.
void TitleBarChrome::layoutButtons() {
    layout_ = layoutTitleButtons(model_.firstRowHeight(), zoom());
    // The widget covers the three buttons only, so every other point of the
    // first row reaches the page (or the splash) below.
    const int left = static_cast<int>(layout_.x[0]);
    // From the left edge of the first button to the right edge of the third: with x at 20, 40 and
    // 60 and a size of 12, this is 72 - 20 = 52.
    const int width = static_cast<int>(layout_.x[2] + layout_.size) - left;
    gtk_widget_set_margin_start(buttons_, left);
    gtk_widget_set_margin_top(buttons_, static_cast<int>(layout_.y));
    gtk_widget_set_size_request(buttons_, width, static_cast<int>(layout_.size));
    gtk_widget_set_visible(buttons_, !fullScreen_);
    gtk_widget_queue_draw(buttons_);
}

int TitleBarChrome::onButtonsDraw(GtkWidget* widget, void* context, void* self) {
    auto* chrome = static_cast<TitleBarChrome*>(self);
    auto* cr = static_cast<cairo_t*>(context);
    const TitleButtonsLayout& layout = chrome->layout_;
    // Hovering brings the colours back even in an inactive window.
    const bool active = gtk_window_is_active(chrome->window_) || chrome->hovering_;
    const ButtonColours colours[3] = {kClose, kMinimize, kFullScreen};
    const double radius = layout.size / 2;
    (void)widget;
    for (int i = 0; i < 3; ++i) {
        const ButtonColours c = active ? colours[i] : kInactive;
        // layout_ counts from the content's corner while the widget starts at the first button, so
        // x[0] is taken off. With x at 20 and 40 and a size of 12, the second centre is 40 - 20 +
        // 6 = 26.
        const double cx = layout.x[static_cast<std::size_t>(i)] - layout.x[0] + radius;
        const double cy = radius;
        cairo_new_path(cr);
        // Half a pixel smaller than the button, which leaves room for the outline inside the
        // widget.
        cairo_arc(cr, cx, cy, radius - 0.5, 0, 2 * M_PI);
        cairo_set_source_rgb(cr, c.r, c.g, c.b);
        cairo_fill_preserve(cr);
        cairo_set_source_rgba(cr, 0, 0, 0, 0.12);
        cairo_set_line_width(cr, 0.5);
        cairo_stroke(cr);
        if (!chrome->hovering_)
            continue;
        // The symbols show while the pointer is over the group.
        cairo_set_source_rgba(cr, 0, 0, 0, 0.55);
        cairo_set_line_width(cr, 1.1);
        const double d = radius * 0.45;
        if (i == 0) {
            cairo_move_to(cr, cx - d, cy - d);
            cairo_line_to(cr, cx + d, cy + d);
            cairo_move_to(cr, cx + d, cy - d);
            cairo_line_to(cr, cx - d, cy + d);
        } else if (i == 1) {
            cairo_move_to(cr, cx - d - 0.5, cy);
            cairo_line_to(cr, cx + d + 0.5, cy);
        } else {
            // Two triangles facing opposite corners. They are filled, so this branch skips the
            // stroke that the other symbols share.
            cairo_move_to(cr, cx - d, cy + d);
            cairo_line_to(cr, cx - d, cy - d * 0.1);
            cairo_line_to(cr, cx + d * 0.1, cy + d);
            cairo_close_path(cr);
            cairo_move_to(cr, cx + d, cy - d);
            cairo_line_to(cr, cx + d, cy + d * 0.1);
            cairo_line_to(cr, cx - d * 0.1, cy - d);
            cairo_close_path(cr);
            cairo_fill(cr);
            continue;
        }
        cairo_stroke(cr);
    }
    return FALSE;
}

int TitleBarChrome::onButtonsCrossing(GtkWidget*, void* event, void* self) {
    auto* chrome = static_cast<TitleBarChrome*>(self);
    // One handler serves both signals, and the event type tells entering from leaving.
    chrome->hovering_ = static_cast<GdkEventCrossing*>(event)->type == GDK_ENTER_NOTIFY;
    gtk_widget_queue_draw(chrome->buttons_);
    return FALSE;
}

// Only notes which button was pressed; the action waits for the release.
int TitleBarChrome::onButtonsPress(GtkWidget*, void* event, void* self) {
    auto* chrome = static_cast<TitleBarChrome*>(self);
    const auto* press = static_cast<GdkEventButton*>(event);
    if (press->button != GDK_BUTTON_PRIMARY || press->type != GDK_BUTTON_PRESS)
        return TRUE;
    // Event coordinates are relative to the widget, so the layout's origin is added back before
    // the hit test.
    chrome->pressedButton_ =
        chrome->layout_.hit(press->x + chrome->layout_.x[0], press->y + chrome->layout_.y);
    if (chrome->pressedButton_ < 0) {
        // Between the buttons: part of the title row.
        gtk_window_begin_move_drag(chrome->window_, static_cast<int>(press->button),
                                   static_cast<int>(press->x_root), static_cast<int>(press->y_root),
                                   press->time);
    }
    return TRUE;
}

// Acts only if the pointer is still on the button that was pressed, so sliding off before letting
// go cancels the click. GTK keeps sending events to the pressed widget, so a release outside it
// arrives here too. The stored button is cleared in either case.
int TitleBarChrome::onButtonsRelease(GtkWidget*, void* event, void* self) {
    auto* chrome = static_cast<TitleBarChrome*>(self);
    const auto* release = static_cast<GdkEventButton*>(event);
    const int pressed = std::exchange(chrome->pressedButton_, -1);
    if (pressed < 0 || chrome->layout_.hit(release->x + chrome->layout_.x[0],
                                           release->y + chrome->layout_.y) != pressed)
        return TRUE;
    switch (pressed) {
        case 0:
            gtk_window_close(chrome->window_);
            break;
        case 1:
            gtk_window_iconify(chrome->window_);
            break;
        // There is no way back from full screen here, because layoutButtons() hides the buttons in
        // that state.
        case 2:
            gtk_window_fullscreen(chrome->window_);
            break;
        default:
            break;
    }
    return TRUE;
}

// Decides whether a press belongs to the page or to the title bar. A press with another button or
// outside the drag areas returns FALSE and reaches the page. The move is not started yet, because
// that would hand the pointer to the window manager and a double click could not complete.
int TitleBarChrome::onPress(GtkWidget*, void* event, void* self) {
    auto* chrome = static_cast<TitleBarChrome*>(self);
    const auto* press = static_cast<GdkEventButton*>(event);
    if (press->button != GDK_BUTTON_PRIMARY)
        return FALSE;
    if (!chrome->model_.isDragPoint(press->x, press->y, chrome->zoom(), chrome->fullScreen_))
        return FALSE;
    if (press->type == GDK_2BUTTON_PRESS) {
        // GTK sends an ordinary press before the double-press event, so the second click has just
        // set this flag. Left set, the next motion would start a move on top of the action.
        chrome->pressPending_ = false;
        chrome->runDoubleClickAction();
        return TRUE;
    }
    if (press->type != GDK_BUTTON_PRESS)
        return TRUE;
    chrome->pressPending_ = true;
    chrome->pressButton_ = press->button;
    chrome->pressX_ = press->x;
    chrome->pressY_ = press->y;
    // Screen coordinates are kept beside the widget ones: the first start the move, the second
    // measure the distance.
    chrome->pressRootX_ = press->x_root;
    chrome->pressRootY_ = press->y_root;
    return TRUE;  // the page never sees a press on its drag areas
}

// Turns a pending press into a window move once the pointer has gone far enough. Until then the
// motion is swallowed, so the page does not react to a press it never saw.
int TitleBarChrome::onMotion(GtkWidget* widget, void* event, void* self) {
    auto* chrome = static_cast<TitleBarChrome*>(self);
    if (!chrome->pressPending_)
        return FALSE;
    const auto* motion = static_cast<GdkEventMotion*>(event);
    // A fallback that the desktop's own setting overwrites.
    int threshold = 8;
    g_object_get(gtk_widget_get_settings(widget), "gtk-dnd-drag-threshold", &threshold, nullptr);
    if (!beyondDragThreshold(motion->x - chrome->pressX_, motion->y - chrome->pressY_, threshold))
        return TRUE;
    chrome->pressPending_ = false;
    // Starts from the point of the press and not the current one, so the window stays attached
    // where the user took hold of it.
    gtk_window_begin_move_drag(chrome->window_, static_cast<int>(chrome->pressButton_),
                               static_cast<int>(chrome->pressRootX_),
                               static_cast<int>(chrome->pressRootY_), motion->time);
    return TRUE;
}

// Swallows the release that belongs to a swallowed press. Any other release goes on to the page,
// which may be waiting for the end of its own press.
int TitleBarChrome::onRelease(GtkWidget*, void* event, void* self) {
    auto* chrome = static_cast<TitleBarChrome*>(self);
    const auto* release = static_cast<GdkEventButton*>(event);
    if (!chrome->pressPending_ || release->button != chrome->pressButton_)
        return FALSE;
    chrome->pressPending_ = false;
    return TRUE;
}

// Follows the desktop's setting for double clicks on a title bar. The setting may be null, which
// is passed on as an empty string.
void TitleBarChrome::runDoubleClickAction() {
    gchar* setting = nullptr;
    g_object_get(gtk_widget_get_settings(GTK_WIDGET(window_)), "gtk-titlebar-double-click",
                 &setting, nullptr);
    const TitlebarAction action = titlebarDoubleClickAction(setting ? setting : "");
    // g_object_get() returned a copy that belongs to the caller; action no longer needs it.
    g_free(setting);
    switch (action) {
        case TitlebarAction::minimize:
            gtk_window_iconify(window_);
            break;
        case TitlebarAction::none:
            break;
        case TitlebarAction::toggleMaximize:
            if (gtk_window_is_maximized(window_))
                gtk_window_unmaximize(window_);
            else
                gtk_window_maximize(window_);
            break;
    }
}

// This event also comes for focus, maximize and other state changes, so only a real switch of full
// screen is acted on. fullScreen_ is set first because layoutButtons() reads it, and a pending
// press is dropped since the drag areas depend on it too.
int TitleBarChrome::onWindowState(GtkWidget*, void* event, void* self) {
    auto* chrome = static_cast<TitleBarChrome*>(self);
    const auto* state = static_cast<GdkEventWindowState*>(event);
    const bool fullScreen = (state->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if (fullScreen != chrome->fullScreen_) {
        chrome->fullScreen_ = fullScreen;
        chrome->pressPending_ = false;
        chrome->layoutButtons();
        if (chrome->onFindAnchorChanged)
            chrome->onFindAnchorChanged();
    }
    return FALSE;
}

// The button layout depends on the zoom, so both it and the find anchor are refreshed on each
// change.
void TitleBarChrome::onZoom(void*, void*, void* self) {
    auto* chrome = static_cast<TitleBarChrome*>(self);
    chrome->layoutButtons();
    if (chrome->onFindAnchorChanged)
        chrome->onFindAnchorChanged();
}

// A redraw is enough, as onButtonsDraw() asks the window itself whether it is active.
void TitleBarChrome::onActive(void*, void*, void* self) {
    gtk_widget_queue_draw(static_cast<TitleBarChrome*>(self)->buttons_);
}

}  // namespace larkspire::web
