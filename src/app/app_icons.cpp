#include "app/app_icons.h"

#include <gtk/gtk.h>

#include "core/bundle_paths.h"

namespace larkspire::app {

std::filesystem::path bundleIconFolder() {
    return core::BundlePaths::resources() / "icons";
}

void useApplicationIcon() {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    const std::string folder = bundleIconFolder().string();
    gchar** paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &paths, &count);
    bool present = false;
    for (gint i = 0; i < count; ++i)
        present = present || folder == paths[i];
    g_strfreev(paths);
    if (!present)
        gtk_icon_theme_append_search_path(theme, folder.c_str());
    gtk_window_set_default_icon_name(kAppIconName);
    // GTK hands a new default only to windows that had one when they were
    // realised; those that came up before get the icon by name.
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        if (!gtk_window_get_icon_name(window) && !gtk_window_get_icon(window))
            gtk_window_set_icon_name(window, kAppIconName);
    }
    g_list_free(toplevels);
}

}  // namespace larkspire::app
