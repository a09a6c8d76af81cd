#include "web/bundled_style.h"

#include <gtk/gtk.h>

#include "web/bundled_resources.h"

namespace larkspire::web {

GtkCssProvider* bundledStyle(GResource* bundle, const std::string& path) {
    const std::string text = requiredText(bundle, path);
    GtkCssProvider* css = gtk_css_provider_new();
    GError* error = nullptr;
    if (!gtk_css_provider_load_from_data(css, text.data(), static_cast<gssize>(text.size()),
                                         &error)) {
        g_warning("%s: %s", path.c_str(), error ? error->message : "cannot be parsed");
        g_clear_error(&error);
    }
    return css;
}

}  // namespace larkspire::web
