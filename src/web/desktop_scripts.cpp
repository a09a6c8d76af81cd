#include "web/desktop_scripts.h"

#include "platform/json.h"
#include "web/bundled_resources.h"

namespace larkspire::web::DesktopScripts {

std::string jsString(const std::string& text) {
    try {
        // Strict: invalid UTF-8 throws rather than being replaced.
        const std::string array = platform::Json::array({text}).dump();
        // The text is dumped as the only element of an array and the two brackets are cut off: hi
        // becomes ["hi"], 6 characters, and substr(1, 4) leaves "hi" with its quotes.
        return array.substr(1, array.size() - 2);
    } catch (const platform::Json::exception&) {
        // An empty literal still keeps the surrounding script parseable. With no text at all, a
        // line such as "version: ," would be a syntax error and none of the script would run.
        return "\"\"";
    }
}

namespace {

// A text value as the page gets it: empty when it is not UTF-8, as jsString.
platform::Json textValue(const std::string& text) {
    return jsString(text) == "\"\"" ? std::string() : text;
}

}  // namespace

std::string styleSheet() {
    static const std::string sheet = requiredText(webResources(), WebResource::desktopStyleSheet);
    return sheet;
}

std::string desktopStyle(const std::string& version,
                         const std::string& build,
                         bool vibrant,
                         const Paths& paths) {
    const platform::Json values = {
        {"version", textValue(version)},
        {"build", textValue(build)},
        {"dataDir", textValue(paths.dataDir)},
        {"configFile", textValue(paths.configFile)},
        {"configName", textValue(paths.configName)},
        {"logFile", textValue(paths.logFile)},
        {"vibrant", vibrant},
        {"sidebarStrip", sidebarStrip},
        {"styleSheet", styleSheet()},
    };
    return pageScript(webResources(), WebResource::desktopStyle, values);
}

const std::string& regionReporter() {
    static const std::string script =
        pageScript(webResources(), WebResource::regionReporter, {{"sidebarStrip", sidebarStrip}});
    return script;
}

std::string showRoute(const std::string& route) {
    return pageScript(webResources(), WebResource::showRoute, {{"route", textValue(route)}});
}

std::string setupWizard() {
    return pageScript(webResources(), WebResource::setupWizard);
}

std::string pageClasses(bool fullScreen, bool inactive) {
    return pageScript(webResources(), WebResource::pageClasses,
                      {{"fullScreen", fullScreen}, {"inactive", inactive}});
}

}  // namespace larkspire::web::DesktopScripts
