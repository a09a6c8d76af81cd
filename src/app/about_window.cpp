#include "app/about_window.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

#include "app/app_resources.h"
#include "web/brand.h"
#include "web/bundled_style.h"
#include "web/version_strings.h"

namespace larkspire::app {

// Version "1.3.0" with build "42" gives "版本 1.3.0（42）"; an empty build drops the full-width
// brackets as well.
std::string aboutVersionLine(const std::string& fullVersion, const std::string& build) {
    std::string line = "版本 " + fullVersion;
    if (!build.empty())
        line += "（" + build + "）";
    return line;
}

// Takes the height of the content without its insets and adds both here. The sum is rounded to
// whole pixels and never goes below 320: a sum of 401.5 gives 402, one of 250.4 gives 320.
int aboutWindowHeight(double contentHeight) {
    const double height = std::round(AboutWindowController::kTopInset + contentHeight +
                                     AboutWindowController::kBottomInset);
    return std::max(320, static_cast<int>(height));
}

namespace {

using web::LabelWeight;
namespace Brand = web::Brand;

// The space under a view of the stack: 6 unless the window gives another.
// Margins, not the box's spacing, so that no margin is ever negative.
void spaceAfter(GtkWidget* widget, int points) {
    gtk_widget_set_margin_bottom(widget, points);
}

// The provider is added to this one widget's style context, so the rules reach neither its
// children nor other windows. The class passed in must be one that kLinkStyle names.
void addStyle(GtkWidget* widget, const char* styleClass, GtkCssProvider* css) {
    GtkStyleContext* style = gtk_widget_get_style_context(widget);
    gtk_style_context_add_class(style, styleClass);
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// Turns channels from 0 to 1 into Pango's #rrggbb form: 0.5 becomes 127.5, rounds to 128 and
// prints as 80. The buffer holds exactly the hash, six digits and the terminating zero, so
// channels must stay within that range.
std::string hexColor(web::Rgb color) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x",
                  static_cast<int>(std::lround(color.red * 255)),
                  static_cast<int>(std::lround(color.green * 255)),
                  static_cast<int>(std::lround(color.blue * 255)));
    return text;
}

// Replaces the whole label text each time. The two states differ only in the underline, so
// hovering does not change the font or the colour.
void setLinkMarkup(GtkWidget* label, bool hovering) {
    gchar* escaped = g_markup_escape_text("使用手册", -1);
    const std::string markup =
        "<span font_desc=\"Sans Medium 13px\" foreground=\"" + hexColor(Brand::blue) + "\"" +
        (hovering ? " underline=\"single\"" : "") + ">" + escaped + "</span>";
    g_free(escaped);
    gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
}

}  // namespace

AboutWindowController::AboutWindowController(std::optional<std::string> dataDirLabel,
                                             const std::string& dataDirPath) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref_sink(window_);
    gtk_window_set_title(window_, "关于 Larkspire");
    gtk_window_set_resizable(window_, FALSE);
    gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_DIALOG);
    // Client-side decorations without a visible title bar: the backdrop fills
    // the whole window, and its only control is the close button over it.
    GtkWidget* emptyTitlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_no_show_all(emptyTitlebar, TRUE);
    gtk_window_set_titlebar(window_, emptyTitlebar);
    GtkCssProvider* css = web::bundledStyle(appResources(), AppResource::aboutWindowStyle);

    // The backdrop moves the window, as a title bar would.
    GtkWidget* grip = gtk_event_box_new();
    gtk_widget_add_events(grip, GDK_BUTTON_PRESS_MASK);
    gtk_container_add(GTK_CONTAINER(grip), web::makeBackdropView());
    g_signal_connect(grip, "button-press-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventButton* event, gpointer) -> gboolean {
                         if (event->button != GDK_BUTTON_PRIMARY || event->type != GDK_BUTTON_PRESS)
                             return FALSE;
                         gtk_window_begin_move_drag(GTK_WINDOW(gtk_widget_get_toplevel(w)),
                                                    static_cast<gint>(event->button),
                                                    static_cast<gint>(event->x_root),
                                                    static_cast<gint>(event->y_root), event->time);
                         return TRUE;
                     }),
                     nullptr);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), grip);

    close_ = gtk_button_new_from_icon_name("window-close-symbolic", GTK_ICON_SIZE_MENU);
    gtk_widget_set_tooltip_text(close_, "关闭");
    gtk_widget_set_can_focus(close_, FALSE);
    addStyle(close_, "larkspire-close", css);
    gtk_widget_set_halign(close_, GTK_ALIGN_END);
    gtk_widget_set_valign(close_, GTK_ALIGN_START);
    gtk_widget_set_margin_top(close_, 10);
    gtk_widget_set_margin_end(close_, 10);
    g_signal_connect_swapped(close_, "clicked", G_CALLBACK(gtk_window_close), window_);

    GtkWidget* stack = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_halign(stack, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(stack, GTK_ALIGN_START);
    gtk_widget_set_margin_top(stack, static_cast<int>(kTopInset));

    GdkPixbuf* mark = web::brandMark();
    GtkWidget* markView = nullptr;
    if (mark) {
        GdkPixbuf* scaled = gdk_pixbuf_scale_simple(mark, 96, 96, GDK_INTERP_BILINEAR);
        markView = gtk_image_new_from_pixbuf(scaled);
        g_object_unref(scaled);
    } else {
        markView = gtk_image_new();
    }
    gtk_widget_set_size_request(markView, 96, 96);
    spaceAfter(markView, 14);
    gtk_box_pack_start(GTK_BOX(stack), markView, FALSE, FALSE, 0);

    GtkWidget* wordmark = web::makeWordmarkView(28);
    spaceAfter(wordmark, 4);
    gtk_box_pack_start(GTK_BOX(stack), wordmark, FALSE, FALSE, 0);

    GtkWidget* tagline = web::makeLabel(Brand::tagline, 13, LabelWeight::medium, Brand::text3);
    spaceAfter(tagline, 14);
    gtk_box_pack_start(GTK_BOX(stack), tagline, FALSE, FALSE, 0);

    GtkWidget* version =
        web::makeLabel(aboutVersionLine(web::Brand::fullVersion(), web::Brand::buildString()), 12.5,
                       LabelWeight::regular, Brand::text2);
    gtk_label_set_selectable(GTK_LABEL(version), TRUE);
    spaceAfter(version, 6);
    version_ = version;
    gtk_box_pack_start(GTK_BOX(stack), version, FALSE, FALSE, 0);

    if (dataDirLabel) {
        GtkWidget* dir = web::makeLabel(*dataDirLabel, 11.5, LabelWeight::regular, Brand::text3);
        gtk_label_set_ellipsize(GTK_LABEL(dir), PANGO_ELLIPSIZE_MIDDLE);
        gtk_label_set_selectable(GTK_LABEL(dir), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(dir), 40);
        gtk_widget_set_size_request(dir, -1, -1);
        gtk_widget_set_tooltip_text(dir, dataDirPath.c_str());
        spaceAfter(dir, 6);
        gtk_box_pack_start(GTK_BOX(stack), dir, FALSE, FALSE, 0);
    }

    GtkWidget* divider = gtk_drawing_area_new();
    gtk_widget_set_size_request(divider, 200, 1);
    gtk_widget_set_halign(divider, GTK_ALIGN_CENTER);
    g_signal_connect(
        divider, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer) -> gboolean {
            cairo_set_source_rgba(cr, Brand::navy.red, Brand::navy.green, Brand::navy.blue, 0.1);
            cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(w),
                            gtk_widget_get_allocated_height(w));
            cairo_fill(cr);
            return FALSE;
        }),
        nullptr);
    spaceAfter(divider, 16);
    gtk_box_pack_start(GTK_BOX(stack), divider, FALSE, FALSE, 0);

    GtkWidget* maker = web::makeLabel(Brand::maker, 13, LabelWeight::semibold, Brand::navy);
    spaceAfter(maker, 4);
    gtk_box_pack_start(GTK_BOX(stack), maker, FALSE, FALSE, 0);

    // The link: a flat button whose label underlines while the pointer is over it.
    link_ = gtk_button_new();
    gtk_button_set_relief(GTK_BUTTON(link_), GTK_RELIEF_NONE);
    addStyle(link_, "larkspire-link", css);
    gtk_widget_set_halign(link_, GTK_ALIGN_CENTER);
    GtkWidget* linkLabel = gtk_label_new(nullptr);
    setLinkMarkup(linkLabel, false);
    gtk_container_add(GTK_CONTAINER(link_), linkLabel);
    atk_object_set_role(gtk_widget_get_accessible(link_), ATK_ROLE_LINK);
    g_signal_connect(
        link_, "enter-notify-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
            setLinkMarkup(gtk_bin_get_child(GTK_BIN(w)), true);
            GdkCursor* hand = gdk_cursor_new_from_name(gtk_widget_get_display(w), "pointer");
            gdk_window_set_cursor(gtk_widget_get_window(w), hand);
            if (hand)
                g_object_unref(hand);
            return FALSE;
        }),
        nullptr);
    g_signal_connect(link_, "leave-notify-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                         setLinkMarkup(gtk_bin_get_child(GTK_BIN(w)), false);
                         gdk_window_set_cursor(gtk_widget_get_window(w), nullptr);
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(link_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                         auto* self = static_cast<AboutWindowController*>(data);
                         if (self->onManual)
                             self->onManual();
                     }),
                     this);
    spaceAfter(link_, 18);
    gtk_box_pack_start(GTK_BOX(stack), link_, FALSE, FALSE, 0);

    GtkWidget* rights = web::makeLabel(Brand::copyright, 11, LabelWeight::regular, Brand::text3);
    gtk_box_pack_start(GTK_BOX(stack), rights, FALSE, FALSE, 0);

    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), stack);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), close_);
    gtk_container_add(GTK_CONTAINER(window_), overlay);
    gtk_widget_show_all(overlay);
    g_object_unref(css);

    int natural = 0;
    gtk_widget_get_preferred_height(stack, nullptr, &natural);
    gtk_widget_set_size_request(overlay, kWidth,
                                aboutWindowHeight(natural - static_cast<int>(kTopInset)));

    // Closing only hides the window; Escape and Ctrl+. close it.
    g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    g_signal_connect(window_, "key-press-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventKey* event, gpointer) -> gboolean {
                         const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
                         if ((event->keyval == GDK_KEY_Escape && mods == 0) ||
                             (event->keyval == GDK_KEY_period && mods == GDK_CONTROL_MASK)) {
                             gtk_widget_hide(w);
                             return TRUE;
                         }
                         return FALSE;
                     }),
                     nullptr);
}

// Destroying the window drops GTK's reference and takes down the widgets whose handlers point at
// this controller; only then is the controller's own reference released.
AboutWindowController::~AboutWindowController() {
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
}

void AboutWindowController::showWindow() {
    // A hidden window is centred anew each time; a visible one keeps its place.
    if (!gtk_widget_get_visible(GTK_WIDGET(window_))) {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        // A display may name no primary monitor; the first one is used then.
        if (!monitor && gdk_display_get_n_monitors(display) > 0)
            monitor = gdk_display_get_monitor(display, 0);
        if (monitor) {
            GdkRectangle area{};
            gdk_monitor_get_workarea(monitor, &area);
            int width = 0;
            int height = 0;
            gtk_window_get_size(window_, &width, &height);
            // The work area leaves out panels and may not begin at zero. With an area at y 32 and
            // 1048 high, a window 500 high goes to 32 + 548 / 2 = 306.
            gtk_window_move(window_, area.x + (area.width - width) / 2,
                            area.y + (area.height - height) / 2);
        } else {
            // With no monitor known, the placing is left to GTK.
            gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
        }
    }
    // The link takes the focus, so that the selectable version line does not
    // open selected; the focus ring shows only once the keyboard is used.
    gtk_window_set_focus(window_, link_);
    // Also clears whatever was selected when the window was last open.
    gtk_label_select_region(GTK_LABEL(version_), 0, 0);
    // Shows the window if it is hidden and otherwise brings it to the front.
    gtk_window_present(window_);
}

// Hides without raising delete-event. The widgets stay alive, and closing an already hidden window
// changes nothing.
void AboutWindowController::close() {
    gtk_widget_hide(GTK_WIDGET(window_));
}

}  // namespace larkspire::app
