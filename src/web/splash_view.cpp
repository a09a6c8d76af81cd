/*
 * Builds the start-up splash as a GTK widget tree and animates it from the frame clock and two
 * timers. Tick callbacks queue redraws, and the draw handlers work out what to paint from the time
 * since shown_ or glideStart_, so a late frame does not slow the motion down. hints_ runs tick()
 * once a second, which may replace the status text, while fade_ starts in dismiss(), after stop()
 * has ended the hints and the glide. GTK gets this object as a raw pointer, so the destructor
 * takes the tick callbacks off before it lets go of the widgets.
 */
#include "web/splash_view.h"

#include <gtk/gtk.h>

#include <cmath>

#include "web/brand.h"
#include "web/motion.h"

namespace larkspire::web {

namespace {

constexpr int kMarkSize = 112;
constexpr int kProgressWidth = 188;
constexpr int kProgressHeight = 3;
constexpr double kBrandAboveCentre = 36;
// The gap between the bottom of the brand stack and the progress track. The column hangs from the
// brand's position, so a change here moves the progress part and leaves the brand in place.
constexpr int kProgressBelowBrand = 44;

double secondsSince(std::chrono::steady_clock::time_point start,
                    std::chrono::steady_clock::time_point now) {
    return std::chrono::duration<double>(now - start).count();
}

// Marks a label's text as simplified Chinese, so that Pango can pick the Chinese forms of
// characters that Japanese fonts draw differently. Setting attributes replaces the label's whole
// list, so the current one is copied and extended, which keeps the styling already on the label.
void addChineseLanguage(GtkWidget* label) {
    const PangoAttrList* current = gtk_label_get_attributes(GTK_LABEL(label));
    PangoAttrList* attributes =
        current ? pango_attr_list_copy(const_cast<PangoAttrList*>(current)) : pango_attr_list_new();
    // The list takes ownership of the attribute, so only the list is released below.
    pango_attr_list_insert(attributes,
                           pango_attr_language_new(pango_language_from_string("zh-cn")));
    gtk_label_set_attributes(GTK_LABEL(label), attributes);
    pango_attr_list_unref(attributes);
}

// Adds a closed path of four corner arcs, which cairo joins with straight edges. The new sub-path
// keeps cairo from drawing a line from an earlier point. The radius must not exceed half the
// shorter side, or the arcs overlap; the track passes half its height, 1.5 for 3 px.
void roundedRect(cairo_t* cr, double x, double y, double width, double height, double radius) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + width - radius, y + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, x + width - radius, y + height - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, x + radius, y + height - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

}  // namespace

SplashView::SplashView() {
    // An event box, so a press anywhere on the splash reaches it.
    root_ = gtk_event_box_new();
    // Turns the floating reference into one this object owns, so the widget stays alive with or
    // without a parent until the destructor releases it.
    g_object_ref_sink(root_);
    gtk_widget_add_events(root_, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(root_, "button-press-event", G_CALLBACK(onPress), this);
    GtkWidget* layers = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(root_), layers);
    gtk_container_add(GTK_CONTAINER(layers), makeBackdropView());

    brandStack_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    mark_ = gtk_drawing_area_new();
    gtk_widget_set_size_request(mark_, kMarkSize, kMarkSize);
    gtk_widget_set_halign(mark_, GTK_ALIGN_CENTER);
    g_signal_connect(mark_, "draw", G_CALLBACK(drawMark), this);
    gtk_box_pack_start(GTK_BOX(brandStack_), mark_, FALSE, FALSE, 0);
    GtkWidget* wordmark = makeWordmarkView(34);
    gtk_widget_set_halign(wordmark, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_top(wordmark, 18);
    gtk_box_pack_start(GTK_BOX(brandStack_), wordmark, FALSE, FALSE, 0);
    GtkWidget* tagline =
        makeLabel("行情将在后台检查，进入后可查看进度", 12.5, LabelWeight::medium, Brand::text3);
    addChineseLanguage(tagline);
    gtk_widget_set_margin_top(tagline, 8);
    gtk_box_pack_start(GTK_BOX(brandStack_), tagline, FALSE, FALSE, 0);

    GtkWidget* progressStack = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
    gtk_widget_set_margin_top(progressStack, kProgressBelowBrand);
    progress_ = gtk_drawing_area_new();
    gtk_widget_set_size_request(progress_, kProgressWidth, kProgressHeight);
    gtk_widget_set_halign(progress_, GTK_ALIGN_CENTER);
    g_signal_connect(progress_, "draw", G_CALLBACK(drawProgress), this);
    gtk_box_pack_start(GTK_BOX(progressStack), progress_, FALSE, FALSE, 0);
    status_ = makeLabel("正在启动…", 13, LabelWeight::regular, Brand::text2);
    addChineseLanguage(status_);
    gtk_widget_set_name(status_, "splash-status");
    gtk_box_pack_start(GTK_BOX(progressStack), status_, FALSE, FALSE, 0);
    action_ = gtk_button_new_with_label("");
    gtk_widget_set_halign(action_, GTK_ALIGN_CENTER);
    // Keeps the empty button hidden through the gtk_widget_show_all() below; setAction() shows it
    // once it has a label.
    gtk_widget_set_no_show_all(action_, TRUE);
    // Runs a copy of onAction_, so the function being executed survives even if it calls
    // setAction() or destroys this splash.
    g_signal_connect_swapped(action_, "clicked", G_CALLBACK(+[](SplashView* self) {
                                 // The action may replace the button's owner.
                                 if (auto action = self->onAction_)
                                     action();
                             }),
                             this);
    gtk_box_pack_start(GTK_BOX(progressStack), action_, FALSE, FALSE, 0);

    column_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(column_), brandStack_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column_), progressStack, FALSE, FALSE, 0);
    gtk_overlay_add_overlay(GTK_OVERLAY(layers), column_);
    // The overlay asks this handler where to put the column instead of going by alignment and
    // margins.
    g_signal_connect(layers, "get-child-position", G_CALLBACK(placeColumn), this);
    gtk_widget_show_all(root_);

    auto redraw = [](GtkWidget* widget, GdkFrameClock*, gpointer) -> gboolean {
        gtk_widget_queue_draw(widget);
        return G_SOURCE_CONTINUE;
    };
    // The id also serves as the state behind isGliding(): non-zero while the bar moves, zero after
    // stop().
    glideTick_ = gtk_widget_add_tick_callback(progress_, redraw, nullptr, nullptr);
    markTick_ = gtk_widget_add_tick_callback(
        mark_,
        [](GtkWidget* widget, GdkFrameClock*, gpointer data) -> gboolean {
            auto* self = static_cast<SplashView*>(data);
            // Queued before the time check, so one more frame is drawn once the entrance is over
            // and the mark comes to rest in its final state.
            gtk_widget_queue_draw(widget);
            if (secondsSince(self->shown_, std::chrono::steady_clock::now()) < kEntranceSeconds)
                return G_SOURCE_CONTINUE;
            // Returning G_SOURCE_REMOVE drops the callback, so the id is cleared to keep the
            // destructor from removing it a second time.
            self->markTick_ = 0;
            return G_SOURCE_REMOVE;
        },
        this, nullptr);

    hints_.startRepeating(std::chrono::milliseconds(1000),
                          platform::bindWeak(weakFactory_.weakPtr(), [](SplashView& self) {
                              self.tick(std::chrono::steady_clock::now());
                          }));
}

// Label and action go together: an empty label also drops the stored action, so nothing it
// captured is held by a hidden button.
void SplashView::setAction(const std::string& label, std::function<void()> action) {
    onAction_ = label.empty() ? nullptr : std::move(action);
    gtk_button_set_label(GTK_BUTTON(action_), label.c_str());
    gtk_widget_set_visible(action_, !label.empty());
}

// Visibility decides, not the label's text, because the button exists from the start.
std::string SplashView::actionLabel() const {
    return gtk_widget_get_visible(action_) ? gtk_button_get_label(GTK_BUTTON(action_)) : "";
}

// The tick callbacks go first, while progress_ and mark_ still exist; a zero id means that one has
// already ended. Leaving the parent then drops the container's reference, and the last line drops
// the one taken in the constructor.
SplashView::~SplashView() {
    if (glideTick_)
        gtk_widget_remove_tick_callback(progress_, glideTick_);
    if (markTick_)
        gtk_widget_remove_tick_callback(mark_, markTick_);
    if (GtkWidget* parent = gtk_widget_get_parent(root_))
        gtk_container_remove(GTK_CONTAINER(parent), root_);
    g_object_unref(root_);
}

// Centres the column horizontally but places it vertically by the brand stack alone, so showing
// the action button does not shift the brand. In a splash 600 px high with a brand 200 px high, y
// is 300 - 36 - 100 = 164, which puts the brand's centre at 264. Returning FALSE for another child
// leaves it to the overlay's own placement.
int SplashView::placeColumn(GtkWidget* layers, GtkWidget* child, void* allocation, void* self) {
    auto* splash = static_cast<SplashView*>(self);
    if (child != splash->column_)
        return FALSE;
    int minWidth = 0, width = 0, minHeight = 0, height = 0, brandMin = 0, brandHeight = 0;
    gtk_widget_get_preferred_width(child, &minWidth, &width);
    gtk_widget_get_preferred_height(child, &minHeight, &height);
    gtk_widget_get_preferred_height(splash->brandStack_, &brandMin, &brandHeight);
    const int hostWidth = gtk_widget_get_allocated_width(layers);
    const int hostHeight = gtk_widget_get_allocated_height(layers);
    auto* rect = static_cast<GtkAllocation*>(allocation);
    // Never wider than the splash, and at least 1 px while the host has no width yet, provided the
    // column itself asks for that much.
    rect->width = std::min(width, std::max(hostWidth, 1));
    rect->height = height;
    rect->x = (hostWidth - rect->width) / 2;
    // The brand's centre sits 36 px above the splash's centre.
    rect->y =
        static_cast<int>(std::lround(hostHeight / 2.0 - kBrandAboveCentre - brandHeight / 2.0));
    return TRUE;
}

// Paints the mark at the scale and opacity the entrance has reached. Without an image it paints
// nothing, and the rest of the splash still works.
int SplashView::drawMark(GtkWidget* widget, void* context, void* self) {
    auto* splash = static_cast<SplashView*>(self);
    auto* cr = static_cast<cairo_t*>(context);
    GdkPixbuf* mark = brandMark();
    if (!mark)
        return FALSE;
    const double size = gtk_widget_get_allocated_width(widget);
    const Entrance entrance =
        entranceAt(secondsSince(splash->shown_, std::chrono::steady_clock::now()));
    // Dividing by the longer side fits an image of any proportions into the square: 224 px in a
    // 112 px area gives 0.5 before the entrance's own scale.
    const double scale =
        entrance.scale * size / std::max(gdk_pixbuf_get_width(mark), gdk_pixbuf_get_height(mark));
    // The order matters: the origin moves to the centre, then the scale applies, then the image
    // shifts back by half its own size. That way the mark grows about its centre and not from a
    // corner.
    cairo_translate(cr, size / 2, size / 2);
    cairo_scale(cr, scale, scale);
    cairo_translate(cr, -gdk_pixbuf_get_width(mark) / 2.0, -gdk_pixbuf_get_height(mark) / 2.0);
    gdk_cairo_set_source_pixbuf(cr, mark, 0, 0);
    cairo_paint_with_alpha(cr, entrance.opacity);
    return FALSE;
}

// Paints the track, then the moving bar on top while the glide runs. After stop() only the track
// remains.
int SplashView::drawProgress(GtkWidget* widget, void* context, void* self) {
    auto* splash = static_cast<SplashView*>(self);
    auto* cr = static_cast<cairo_t*>(context);
    const int width = gtk_widget_get_allocated_width(widget);
    const double height = gtk_widget_get_allocated_height(widget);
    const auto now = std::chrono::steady_clock::now();
    // The glide starts over only when the track's width changes.
    if (width != splash->glideWidth_) {
        // glideWidth_ starts at -1, so the first draw also lands here and the glide begins when
        // the bar is first painted, not when the splash is built.
        splash->glideWidth_ = width;
        splash->glideStart_ = now;
    }
    roundedRect(cr, 0, 0, width, height, height / 2);
    cairo_set_source_rgba(cr, Brand::navy.red, Brand::navy.green, Brand::navy.blue, 0.08);
    // The path is kept for the clip that follows, which cuts the bar off at the track's rounded
    // ends as it slides in and out.
    cairo_fill_preserve(cr);
    cairo_clip(cr);
    if (!splash->isGliding())
        return FALSE;
    const double barWidth = Glide::barWidth(width);
    const double left =
        Glide::centreAt(width, secondsSince(splash->glideStart_, now)) - barWidth / 2;
    // The gradient is anchored to the bar's own edges, so the colours travel with it and do not
    // stay fixed to the track.
    cairo_pattern_t* gradient = cairo_pattern_create_linear(left, 0, left + barWidth, 0);
    cairo_pattern_add_color_stop_rgb(gradient, 0, Brand::cyan.red, Brand::cyan.green,
                                     Brand::cyan.blue);
    cairo_pattern_add_color_stop_rgb(gradient, 0.52, Brand::blue.red, Brand::blue.green,
                                     Brand::blue.blue);
    cairo_pattern_add_color_stop_rgb(gradient, 1, Brand::violet.red, Brand::violet.green,
                                     Brand::violet.blue);
    cairo_pattern_set_extend(gradient, CAIRO_EXTEND_NONE);
    roundedRect(cr, left, 0, barWidth, height, height / 2);
    cairo_set_source(cr, gradient);
    cairo_fill(cr);
    cairo_pattern_destroy(gradient);
    return FALSE;
}

// Starts a window move on a single primary press. The extra double-press event and other buttons
// are ignored, yet every press is reported as handled, so it does not travel on to the parent
// widgets.
int SplashView::onPress(GtkWidget* widget, void* event, void*) {
    const auto* press = static_cast<GdkEventButton*>(event);
    if (press->button != GDK_BUTTON_PRIMARY || press->type != GDK_BUTTON_PRESS)
        return TRUE;
    if (GtkWidget* top = gtk_widget_get_toplevel(widget); GTK_IS_WINDOW(top)) {
        gtk_window_begin_move_drag(GTK_WINDOW(top), static_cast<int>(press->button),
                                   static_cast<int>(press->x_root), static_cast<int>(press->y_root),
                                   press->time);
    }
    return TRUE;
}

// Turning hints on restarts their clock, so the waiting time counts from this status and not from
// the start of the splash. With hints off, tick() leaves the text alone. After stop() the timer is
// gone and brings no hints, whatever slowHints says.
void SplashView::setStatus(const std::string& text, bool slowHints) {
    slowHints_ = slowHints;
    if (slowHints)
        started_ = std::chrono::steady_clock::now();
    gtk_label_set_text(GTK_LABEL(status_), text.c_str());
}

std::string SplashView::statusText() const {
    return gtk_label_get_text(GTK_LABEL(status_));
}

bool SplashView::hidesWhatIsBelow() const {
    return gtk_widget_get_visible(root_) && gtk_widget_get_opacity(root_) >= 1.0;
}

// Takes the time as a parameter, so a test can jump ahead without waiting. While no hint is due,
// the status stays as it is.
void SplashView::tick(std::chrono::steady_clock::time_point now) {
    if (!slowHints_)
        return;
    if (auto hint = slowHint(secondsSince(started_, now)))
        gtk_label_set_text(GTK_LABEL(status_), hint->c_str());
}

// Can be called again without harm to the tick callback, because its id is cleared. The mark's
// callback is left alone, since it ends by itself.
void SplashView::stop() {
    hints_.stop();
    if (glideTick_) {
        gtk_widget_remove_tick_callback(progress_, glideTick_);
        glideTick_ = 0;
        // With no tick left to ask for frames, this last redraw is what takes the bar off the
        // track.
        gtk_widget_queue_draw(progress_);
    }
}

void SplashView::dismiss(double seconds, std::function<void()> completion) {
    stop();
    const auto start = std::chrono::steady_clock::now();
    fade_.startRepeating(
        std::chrono::milliseconds(16),
        platform::bindWeak(weakFactory_.weakPtr(),
                           [start, seconds, completion = std::move(completion)](SplashView& self) {
                               // Opacity follows the elapsed time, not the number of steps, so
                               // late timer steps make the fade coarser but not longer.
                               const double opacity = fadeOpacity(
                                   secondsSince(start, std::chrono::steady_clock::now()), seconds);
                               if (opacity > 0) {
                                   gtk_widget_set_opacity(self.root_, opacity);
                                   return;
                               }
                               self.fade_.stop();
                               gtk_widget_hide(self.root_);
                               // Posted: the completion may destroy this splash.
                               if (completion)
                                   platform::MainQueue::post(completion);
                           }));
}

}  // namespace larkspire::web
