// The web folder's bundled scripts and styles, run in JavaScriptCore without a
// page: every file parses, values reach a script as they are, and each page
// script does what the shell asks of it with the values it is given.
#include "web/bundled_resources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json.h"
#include "support/bundle_check.h"
#include "web/desktop_scripts.h"

namespace larkspire::web {
namespace {

using larkspire::testing::ScriptEngine;
using ::testing::IsEmpty;

// The globals the page scripts reach for, recording what the scripts do.
const char* kPageStandIn = R"(
var window = this;
var seen = { added: [], toggled: [], appended: [], removed: [], posts: [], events: [] };
window.localStorage = { removeItem: function (key) { seen.removed.push(key); } };
window.webkit = { messageHandlers: { desktop: {
  postMessage: function (m) { seen.posts.push(m); } } } };
var document = {
  documentElement: { classList: {
    add: function (c) { seen.added.push(c); },
    toggle: function (c, on) { seen.toggled.push([c, on]); } } },
  head: { appendChild: function (e) { seen.appended.push(e); } },
  createElement: function (tag) { return { tag: tag }; }
};
var location = { hash: '' };
function CustomEvent(type, init) { this.type = type; this.detail = init ? init.detail : null; }
window.dispatchEvent = function (e) { seen.events.push([e.type, e.detail]); return true; };
)";

TEST(BundledResourcesTest, EveryFileOfTheBundleLoadsAndParses) {
    EXPECT_THAT(larkspire::testing::bundleProblems(webResources(), "/com/quendal/larkspire/web/",
                                                   {WebResource::findBarStyle}),
                IsEmpty());
    for (const char* path :
         {WebResource::desktopStyle, WebResource::pageClasses, WebResource::regionReporter,
          WebResource::selectionText, WebResource::setupWizard, WebResource::showRoute,
          WebResource::desktopStyleSheet, WebResource::findBarStyle}) {
        const auto text = bundledText(webResources(), path);
        EXPECT_TRUE(text && !text->empty()) << path;
    }
    EXPECT_EQ(bundledText(webResources(), "/com/quendal/larkspire/web/scripts/none.js"),
              std::nullopt);
    EXPECT_EQ(bundledText(nullptr, WebResource::showRoute), std::nullopt);
}

TEST(BundledResourcesTest, ValuesReachTheScriptAsTheyAre) {
    const std::string texts[] = {
        "plain",
        "a \"quote\", a 'quote' and a \\ backslash",
        "</script><script>alert(1)</script>",
        "'); alert(1); ('",
        "*/ alert(1); /*",
        "line\nbreak\ttab\r",
        "separators \u2028 and \u2029",
        std::string("\x01\x1f\0nul", 6),
        "数据文件夹 ~/.local/share/Larkspire 🐦",
        "${template} `tick`",
    };
    ScriptEngine engine;
    for (const std::string& text : texts) {
        const platform::Json values = {{"text", text}, {"strip", 38}, {"on", false}};
        const std::string script =
            withValues(values, "[larkspireValues.text, larkspireValues.strip, larkspireValues.on]");
        EXPECT_THAT(larkspire::testing::scriptSyntaxError(script), IsEmpty()) << script;
        const std::string expected = platform::dumpJson(platform::Json::array({text, 38, false}));
        EXPECT_EQ(engine.json(script), expected) << script;
        // The binding stays inside the script: it runs again in the same page
        // and leaves nothing behind.
        EXPECT_EQ(engine.json(script), expected) << "second run: " << script;
        EXPECT_EQ(engine.json("typeof larkspireValues"), "\"undefined\"");
    }
    EXPECT_EQ(withValues(nullptr, "1 + 1"), "1 + 1");
}

TEST(BundledResourcesTest, DocumentStartScriptCarriesTheShellsTexts) {
    const DesktopScripts::Paths paths{"~/数据\xff", "~/数据/larkspire.env", "larkspire.env",
                                      "~/log's \"x\""};
    for (const bool vibrant : {false, true}) {
        ScriptEngine engine(kPageStandIn);
        EXPECT_EQ(engine.json(DesktopScripts::desktopStyle("1.2\"3</script>", "7", vibrant, paths)),
                  "");
        EXPECT_EQ(engine.json("[LarkspireDesktop.version, LarkspireDesktop.build,"
                              " LarkspireDesktop.dataDir, LarkspireDesktop.configFile,"
                              " LarkspireDesktop.configName, LarkspireDesktop.logFile]"),
                  platform::dumpJson({"1.2\"3</script>", "7", "", "~/数据/larkspire.env",
                                      "larkspire.env", "~/log's \"x\""}))
            << "a text that is not UTF-8 arrives empty";
        EXPECT_EQ(engine.json("Object.isFrozen(LarkspireDesktop)"), "true");
        EXPECT_EQ(engine.json("seen.added"),
                  vibrant ? "[\"lk-desktop\",\"desk-vibrant\"]" : "[\"lk-desktop\"]");
        EXPECT_EQ(engine.json("seen.removed"), "[\"larkspire_token\"]");
        EXPECT_EQ(engine.json("[seen.appended.length, seen.appended[0].tag, seen.appended[0].id]"),
                  "[1,\"style\",\"larkspire-desktop-style\"]");
        EXPECT_EQ(engine.json("seen.appended[0].textContent"),
                  platform::dumpJson("html.lk-desktop { --larkspire-sidebar-strip: " +
                                     std::to_string(DesktopScripts::sidebarStrip) + "px; }\n" +
                                     DesktopScripts::styleSheet()));
        EXPECT_EQ(engine.json("LarkspireDesktop.revealLog(); LarkspireDesktop.importData();"
                              " seen.posts"),
                  "[{\"type\":\"revealLog\"},{\"type\":\"importData\"}]");
    }
    EXPECT_NE(DesktopScripts::styleSheet().find("var(--larkspire-sidebar-strip)"),
              std::string::npos);
}

TEST(BundledResourcesTest, CommandScriptsDoWhatTheShellAsks) {
    for (const std::string& route : {std::string("#/settings"), std::string("#/help'); x(\"")}) {
        ScriptEngine engine(kPageStandIn);
        engine.json(DesktopScripts::showRoute(route));
        EXPECT_EQ(
            engine.json("[location.hash, larkspireRouteRequested, seen.events]"),
            platform::dumpJson(platform::Json::array({route, route,
                                                      platform::Json::array({platform::Json::array(
                                                          {"larkspire:show-route", route})})})));
    }
    ScriptEngine wizard(kPageStandIn);
    wizard.json(DesktopScripts::setupWizard());
    EXPECT_EQ(wizard.json("[larkspireSetupRequested, seen.events]"),
              "[true,[[\"larkspire:setup-wizard\",null]]]");

    struct Case {
        bool fullScreen, inactive;
        const char* toggled;
    };
    for (const Case& c :
         {Case{false, false, R"([["desk-fullscreen",false],["desk-inactive",false]])"},
          Case{true, false, R"([["desk-fullscreen",true],["desk-inactive",false]])"},
          Case{false, true, R"([["desk-fullscreen",false],["desk-inactive",true]])"},
          Case{true, true, R"([["desk-fullscreen",true],["desk-inactive",true]])"}}) {
        ScriptEngine engine(kPageStandIn);
        engine.json(DesktopScripts::pageClasses(c.fullScreen, c.inactive));
        EXPECT_EQ(engine.json("seen.toggled"), c.toggled) << c.fullScreen << c.inactive;
    }

    // Without the shell's message handler the region reporter leaves at once
    // (this page has none of what it would watch, so going on would throw).
    ScriptEngine bare("var window = this;");
    EXPECT_EQ(bare.json(DesktopScripts::regionReporter()), "");
    ScriptEngine selection(
        "var window = this; window.getSelection = function () {"
        " return { toString: function () { return 'picked'; } }; };");
    EXPECT_EQ(selection.json(pageScript(webResources(), WebResource::selectionText)), "\"picked\"");
}

}  // namespace
}  // namespace larkspire::web
