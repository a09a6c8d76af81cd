#include "web/splash_view.h"

#include <gtk/gtk.h>

#include "web/brand.h"

namespace larkspire::web {

namespace {
constexpr double kFirstHint = 10;
constexpr double kSecondHint = 40;
}  // namespace

SplashView::SplashView() {
    root_ = gtk_overlay_new();
    g_object_ref_sink(root_);
    gtk_container_add(GTK_CONTAINER(root_), makeBackdropView());

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
    gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
    if (GdkPixbuf* mark = brandMark()) {
        GdkPixbuf* scaled = gdk_pixbuf_scale_simple(mark, 96, 96, GDK_INTERP_BILINEAR);
        gtk_box_pack_start(GTK_BOX(column), gtk_image_new_from_pixbuf(scaled), FALSE, FALSE, 0);
        g_object_unref(scaled);
    }
    gtk_box_pack_start(GTK_BOX(column), makeWordmarkView(44), FALSE, FALSE, 0);
    gtk_box_pack_start(
        GTK_BOX(column),
        makeLabel("行情将在后台检查，进入后可查看进度", 12.5, LabelWeight::medium, Brand::text3),
        FALSE, FALSE, 0);
    status_ = makeLabel(text_, 13, LabelWeight::regular, Brand::text2);
    gtk_widget_set_name(status_, "splash-status");
    gtk_box_pack_start(GTK_BOX(column), status_, FALSE, FALSE, 0);
    gtk_overlay_add_overlay(GTK_OVERLAY(root_), column);
    gtk_widget_show_all(root_);

    hints_.startRepeating(
        std::chrono::milliseconds(1000),
        platform::bindWeak(weakFactory_.weakPtr(), [](SplashView& self) { self.tick(); }));
}

SplashView::~SplashView() {
    if (GtkWidget* parent = gtk_widget_get_parent(root_))
        gtk_container_remove(GTK_CONTAINER(parent), root_);
    g_object_unref(root_);
}

void SplashView::setStatus(const std::string& text, bool slowHints) {
    text_ = text;
    slowHints_ = slowHints;
    started_ = std::chrono::steady_clock::now();
    gtk_label_set_text(GTK_LABEL(status_), text.c_str());
}

std::string SplashView::statusText() const {
    return text_;
}

void SplashView::tick() {
    if (!slowHints_)
        return;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    if (elapsed > kSecondHint) {
        gtk_label_set_text(GTK_LABEL(status_), "仍在启动，请稍候…");
    } else if (elapsed > kFirstHint) {
        gtk_label_set_text(GTK_LABEL(status_), "首次启动需要多一点时间…");
    }
}

void SplashView::dismiss(double seconds, std::function<void()> completion) {
    hints_.stop();
    const auto start = std::chrono::steady_clock::now();
    fade_.startRepeating(
        std::chrono::milliseconds(16),
        platform::bindWeak(weakFactory_.weakPtr(), [start, seconds, completion](SplashView& self) {
            const double t =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const double opacity = seconds > 0 ? 1.0 - t / seconds : 0.0;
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
