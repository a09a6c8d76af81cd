// GTK styles from the program's resource bundles.
#pragma once

#include <string>

// NOLINTBEGIN(bugprone-reserved-identifier): the C libraries' own struct tags
typedef struct _GResource GResource;
typedef struct _GtkCssProvider GtkCssProvider;
// NOLINTEND(bugprone-reserved-identifier)

namespace larkspire::web {

// A new style provider with the bundle's GTK CSS file at path (a required
// text). A rule GTK cannot parse is logged and left out, as GTK does.
GtkCssProvider* bundledStyle(GResource* bundle, const std::string& path);

}  // namespace larkspire::web
