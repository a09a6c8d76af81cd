// This folder's page script and GTK styles, compiled into the program (see
// app.gresource.xml); read them through web/bundled_resources.h.
#pragma once

// NOLINTBEGIN(bugprone-reserved-identifier): the C libraries' own struct tags
typedef struct _GResource GResource;
// NOLINTEND(bugprone-reserved-identifier)

extern "C" GResource* larkspire_app_resources_get_resource(void);

namespace larkspire::app {

inline GResource* appResources() {
    return larkspire_app_resources_get_resource();
}

namespace AppResource {
inline constexpr const char* syncMarket = "/com/quendal/larkspire/app/scripts/sync_market.js";
inline constexpr const char* aboutWindowStyle =
    "/com/quendal/larkspire/app/styles/about_window.css";
inline constexpr const char* updateNotesStyle =
    "/com/quendal/larkspire/app/styles/update_notes.css";
}  // namespace AppResource

}  // namespace larkspire::app
