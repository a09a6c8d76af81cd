// The app folder's bundled page script and GTK styles, checked without a
// display: every file parses, and the page script does what the menu asks.
#include "app/app_resources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/bundle_check.h"
#include "web/bundled_resources.h"

namespace larkspire::app {
namespace {

using ::testing::IsEmpty;

TEST(AppResourcesTest, EveryFileOfTheBundleLoadsAndParses) {
    EXPECT_THAT(larkspire::testing::bundleProblems(
                    appResources(), "/com/quendal/larkspire/app/",
                    {AppResource::aboutWindowStyle, AppResource::updateNotesStyle}),
                IsEmpty());
    for (const char* path :
         {AppResource::syncMarket, AppResource::aboutWindowStyle, AppResource::updateNotesStyle}) {
        const auto text = web::bundledText(appResources(), path);
        EXPECT_TRUE(text && !text->empty()) << path;
    }
}

TEST(AppResourcesTest, SyncScriptAsksThePageOnceAndAnswersNothing) {
    larkspire::testing::ScriptEngine engine(
        "var window = this; var seen = [];"
        " function Event(type) { this.type = type; }"
        " window.dispatchEvent = function (e) { seen.push(e.type); return true; };");
    // No value: the view would otherwise hand the page's answer back to the
    // shell for nothing.
    EXPECT_EQ(engine.json(web::pageScript(appResources(), AppResource::syncMarket)), "");
    EXPECT_EQ(engine.json("seen"), "[\"larkspire:sync-market\"]");
}

}  // namespace
}  // namespace larkspire::app
