// The script and style that the shell injects into the backend's page: the
// document-start script with the page's view of the application
// (window.LarkspireDesktop), the desktop classes and style sheet; the region
// reporter that tells the shell where the window may be dragged; and the
// route script. The scripts and the style sheet are files of web.gresource.xml;
// what they take from the application reaches them as one values object in
// front (see withValues in web/bundled_resources.h).
#pragma once

#include <string>

namespace larkspire::web::DesktopScripts {

inline constexpr int sidebarStrip = 38;
inline constexpr double topbarHeight = 58;

struct Paths {
    std::string dataDir;
    std::string configFile;
    std::string configName;
    std::string logFile;
};

// A double-quoted JavaScript string literal whose value is the text; the empty
// literal when the text cannot be serialised (it is not UTF-8).
std::string jsString(const std::string& text);

// The page's style sheet (its sidebar strip is set by the document-start
// script).
std::string styleSheet();
// The document-start script.
std::string desktopStyle(const std::string& version,
                         const std::string& build,
                         bool vibrant,
                         const Paths& paths);
// The document-end script that posts "hello" and then "regions" messages.
const std::string& regionReporter();
// Sets the page's route (a hash text such as "#/settings").
std::string showRoute(const std::string& route);
// Asks the page to open its setup wizard.
std::string setupWizard();
// Keeps the page's "desk-fullscreen" and "desk-inactive" classes in step.
std::string pageClasses(bool fullScreen, bool inactive);

}  // namespace larkspire::web::DesktopScripts
