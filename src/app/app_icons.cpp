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
}

}  // namespace larkspire::app
