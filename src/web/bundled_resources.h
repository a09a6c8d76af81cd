// The scripts and styles compiled into the program as GResource bundles (see
// web.gresource.xml), and the one way a page script gets the values it reads.
#pragma once

#include <optional>
#include <string>

#include "platform/json.h"

// NOLINTBEGIN(bugprone-reserved-identifier): the C libraries' own struct tags
typedef struct _GResource GResource;
// NOLINTEND(bugprone-reserved-identifier)

namespace larkspire::web {

// This folder's bundle.
GResource* webResources();

namespace WebResource {
inline constexpr const char* desktopStyle = "/com/quendal/larkspire/web/scripts/desktop_style.js";
inline constexpr const char* pageClasses = "/com/quendal/larkspire/web/scripts/page_classes.js";
inline constexpr const char* regionReporter =
    "/com/quendal/larkspire/web/scripts/region_reporter.js";
inline constexpr const char* selectionText = "/com/quendal/larkspire/web/scripts/selection_text.js";
inline constexpr const char* setupWizard = "/com/quendal/larkspire/web/scripts/setup_wizard.js";
inline constexpr const char* showRoute = "/com/quendal/larkspire/web/scripts/show_route.js";
// Page CSS, handed to the page by the document-start script.
inline constexpr const char* desktopStyleSheet = "/com/quendal/larkspire/web/styles/desktop.css";
// GTK CSS.
inline constexpr const char* findBarStyle = "/com/quendal/larkspire/web/styles/find_bar.css";
}  // namespace WebResource

// The text of the bundle's file at path; nothing when the bundle has no such
// file.
std::optional<std::string> bundledText(GResource* bundle, const std::string& path);

// The same for a file the program cannot work without: a file missing from
// the bundle is a fault of the build, so it aborts, naming the file.
std::string requiredText(GResource* bundle, const std::string& path);

// A script with the values it reads as larkspireValues in front of it:
//   { const larkspireValues = {…};
//   <script>
//   }
// The block keeps the binding out of the page's globals, so the same script can
// run again; the script's last expression stays the value of the whole. A null
// values object puts nothing around the script.
std::string withValues(const platform::Json& values, const std::string& script);

// The bundle's script at path (a required text) with the values in front (see
// withValues).
std::string pageScript(GResource* bundle,
                       const std::string& path,
                       const platform::Json& values = nullptr);

}  // namespace larkspire::web
