// The application's icons from the bundle's icon folder: the launcher icon
// that every window carries, and the status-bar mark as a symbolic icon that
// the panel recolours.
#pragma once

#include <filesystem>

namespace larkspire::app {

inline constexpr const char* kAppIconName = "com.quendal.larkspire";
inline constexpr const char* kStatusIconName = "com.quendal.larkspire-status-symbolic";

// Resources/icons of the bundle: a hicolor tree, with the scalable and
// symbolic icons also at its top.
std::filesystem::path bundleIconFolder();

// Adds the bundle's icon folder to the icon theme's search path (an installed
// copy in the user's icon theme is found as well) and makes the launcher icon
// the default icon of every window, those already up included.
void useApplicationIcon();

}  // namespace larkspire::app
