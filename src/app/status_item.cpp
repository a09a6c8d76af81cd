/*
 * Shows the status menu in the panel and routes its clicks to the owner's callbacks. The
 * constructor makes the GtkMenu and the indicator, fills the menu through rebuild() and then
 * activates the item. Later state changes go through rebuild() again, which asks statusMenuModel()
 * for the entries and writes them into the existing widgets. The widgets and the model entries are
 * matched by index, so items_ and the model must keep the same order.
 */
#include "app/status_item.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <system_error>

#include "app/app_icons.h"

namespace larkspire::app {

StatusItemController::StatusItemController(std::optional<std::string> dataDirLabel,
                                           std::function<bool()> backendRunning)
    : dataDirLabel_(std::move(dataDirLabel)), backendRunning_(std::move(backendRunning)) {
    menu_ = gtk_menu_new();
    // A new menu has a floating reference; sinking it makes this object an owner until the
    // destructor's unref.
    g_object_ref_sink(menu_);
    // A symbolic icon by name, looked up in the bundle's icon folder, so that
    // the panel draws it in its own foreground colour.
    indicator_ = app_indicator_new_with_path("com.quendal.larkspire", kStatusIconName,
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             bundleIconFolder().c_str());
    const std::string tooltip = statusTooltip(dataDirLabel_);
    app_indicator_set_title(indicator_, tooltip.c_str());
    app_indicator_set_icon_full(indicator_, kStatusIconName, tooltip.c_str());
    // Fills the menu before the indicator receives it, so the panel is never given an empty one.
    rebuild();
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

StatusItemController::~StatusItemController() {
    if (indicator_) {
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator_);
    }
    // Destroying the menu also destroys its items and their handlers, which hold a raw pointer to
    // this object; the unref then gives up our own reference.
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
}

std::string StatusItemController::title() const {
    const char* title = indicator_ ? app_indicator_get_title(indicator_) : nullptr;
    // Building a std::string from a null pointer is undefined, hence the empty fallback.
    return title ? title : "";
}

std::string StatusItemController::iconName() const {
    const char* name = indicator_ ? app_indicator_get_icon(indicator_) : nullptr;
    return name ? name : "";
}

std::string StatusItemController::iconThemePath() const {
    const char* path = indicator_ ? app_indicator_get_icon_theme_path(indicator_) : nullptr;
    return path ? path : "";
}

void StatusItemController::setStateText(const std::string& text) {
    stateText_ = text;
    rebuild();
}

void StatusItemController::refresh() {
    rebuild();
}

void StatusItemController::rebuild() {
    // An empty callback counts as a stopped backend, which leaves the restart entry disabled.
    const bool running = backendRunning_ && backendRunning_();
    std::vector<StatusMenuEntry> entries = statusMenuModel(stateText_, dataDirLabel_, running);
    // The number of entries depends only on whether there is a data-directory label, which stays
    // fixed after construction: 7 with it, 6 without. So the widgets are made on the first call,
    // and later calls only update them in place.
    if (entries.size() != items_.size()) {
        for (GtkWidget* item : items_)
            gtk_widget_destroy(item);
        items_.clear();
        for (const StatusMenuEntry& entry : entries) {
            GtkWidget* item = entry.kind == StatusMenuEntry::Kind::separator
                                  ? gtk_separator_menu_item_new()
                                  : gtk_menu_item_new_with_label(entry.title.c_str());
            using Kind = StatusMenuEntry::Kind;
            if (entry.kind == Kind::open || entry.kind == Kind::restart ||
                entry.kind == Kind::quit) {
                // The handler's one data pointer is taken by this object, so the item itself
                // carries its kind.
                g_object_set_data(G_OBJECT(item), "larkspire-kind",
                                  GINT_TO_POINTER(static_cast<int>(entry.kind)));
                g_signal_connect(
                    item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                        auto* self = static_cast<StatusItemController*>(data);
                        const auto kind = static_cast<Kind>(
                            GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "larkspire-kind")));
                        // The callback is looked up at click time, so the owner may assign it
                        // after construction; an unset one does nothing.
                        const std::function<void()>& action = kind == Kind::open ? self->onOpen
                                                              : kind == Kind::restart
                                                                  ? self->onRestart
                                                                  : self->onQuit;
                        if (action)
                            action();
                    }),
                    this);
            }
            // This only displays Ctrl+Q beside the label; it binds no key.
            if (entry.kind == Kind::quit) {
                GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
                if (GTK_IS_ACCEL_LABEL(label))
                    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), GDK_KEY_q, GDK_CONTROL_MASK);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
            items_.push_back(item);
        }
        gtk_widget_show_all(menu_);
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].kind != StatusMenuEntry::Kind::separator)
            gtk_menu_item_set_label(GTK_MENU_ITEM(items_[i]), entries[i].title.c_str());
        // The model marks separators as disabled, but they stay sensitive here.
        gtk_widget_set_sensitive(
            items_[i], entries[i].enabled || entries[i].kind == StatusMenuEntry::Kind::separator);
    }
    // Moved last, because the loop above still reads the entries.
    entries_ = std::move(entries);
}

}  // namespace larkspire::app
