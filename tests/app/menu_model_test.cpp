/*
 * Checks which menu actions validateMenuItem enables in each app state, which titles it changes,
 * and how the tree from mainMenu() is built. A baseline state enables all the actions under test;
 * each table row edits a copy of it and names the actions that must then be off. The parameterized
 * test compares the result in both directions, so an action wrongly left on fails as surely as one
 * wrongly turned off. The remaining tests set states by hand or walk the menu tree with its
 * submenus.
 */
#include "app/menu_model.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace larkspire::app {
namespace {

// A running backend under a visible main window with its page shown.
MenuState ready() {
    // Fields not set here, such as splashShown, importRunning, restarting and quitting, keep their
    // defaults. The "ready" row relies on those defaults disabling nothing.
    MenuState s;
    s.running = true;
    s.hasMainWindow = true;
    s.mainIsKeyOrNone = true;
    s.hasFindTarget = true;
    // Accepts each tag, so the table rows see find turned off only by the window, splash or target
    // state.
    s.findValidates = [](int) { return true; };
    s.hasHistoryTarget = true;
    s.canGoBack = true;
    s.canGoForward = true;
    s.hasUpdateController = true;
    s.updateCanCheck = true;
    s.updateMenuTitle = "检查更新…";
    // Any value clearly away from 1 will do: actualSize is disabled at zoom 1, and the "ready" row
    // expects it enabled.
    s.pageZoom = 1.25;
    return s;
}

// One row of the table. The name becomes part of the test name, so it must be unique and use only
// letters, digits and underscores. The disabled set must be complete: an action in
// kDelegateActions that is missing from it is expected to be enabled.
struct ValidationCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(MenuState&);
    std::set<MenuAction> disabled;
};

// Actions whose enabling depends on the state; every other one stays enabled.
const MenuAction kDelegateActions[] = {
    MenuAction::findInPage,
    MenuAction::historyBack,
    MenuAction::historyForward,
    MenuAction::reloadPage,
    MenuAction::showSetupWizard,
    MenuAction::restartBackend,
    MenuAction::syncMarketData,
    MenuAction::checkForUpdates,
    MenuAction::importLegacyData,
    MenuAction::exportDiagnosticsMenu,
    MenuAction::toggleMainFullScreen,
    MenuAction::actualSize,
    MenuAction::showAbout,
    MenuAction::zoomIn,
    MenuAction::showHelp,
    MenuAction::copy,
};

// Similar rows differ in detail. Importing leaves syncMarketData enabled, while restarting and
// blocked_for_update turn it off as well; a stopped backend still allows importLegacyData. The
// zoom row uses 1.0005 to show that a value very near 1 already counts as actual size.
const ValidationCase kCases[] = {
    {"ready", [](MenuState&) {}, {}},
    {"backend_not_running",
     [](MenuState& s) { s.running = false; },
     {MenuAction::reloadPage, MenuAction::restartBackend, MenuAction::showSetupWizard,
      MenuAction::syncMarketData}},
    {"splash_over_key_main_window",
     [](MenuState& s) {
         // The find target is still set in this row, so it is the splash over the key main window
         // that has to disable findInPage.
         s.splashShown = true;
         s.hasHistoryTarget = false;  // no history target while the splash covers it
     },
     {MenuAction::findInPage, MenuAction::historyBack, MenuAction::historyForward,
      MenuAction::syncMarketData}},
    {"splash_behind_an_extra_window",
     [](MenuState& s) {
         s.splashShown = true;
         // With another window in front, find and history stay enabled despite the splash; only
         // syncMarketData still depends on it.
         s.mainIsKeyOrNone = false;
     },
     {MenuAction::syncMarketData}},
    {"importing",
     [](MenuState& s) { s.importRunning = true; },
     {MenuAction::importLegacyData, MenuAction::restartBackend, MenuAction::showSetupWizard}},
    {"restarting",
     [](MenuState& s) { s.restarting = true; },
     {MenuAction::importLegacyData, MenuAction::restartBackend, MenuAction::showSetupWizard,
      MenuAction::syncMarketData}},
    {"blocked_for_update",
     [](MenuState& s) { s.blockedForUpdate = true; },
     {MenuAction::importLegacyData, MenuAction::restartBackend, MenuAction::showSetupWizard,
      MenuAction::syncMarketData}},
    {"quitting", [](MenuState& s) { s.quitting = true; }, {MenuAction::importLegacyData}},
    {"exporting",
     [](MenuState& s) { s.exportingDiagnostics = true; },
     {MenuAction::exportDiagnosticsMenu}},
    {"zoom_at_one", [](MenuState& s) { s.pageZoom = 1.0005; }, {MenuAction::actualSize}},
    {"no_main_window",
     [](MenuState& s) {
         // The zoom is still 1.25 here, so actualSize must go off because the window is gone, not
         // because of the zoom. reloadPage and restartBackend stay enabled.
         s.hasMainWindow = false;
         s.mainIsKeyOrNone = false;
     },
     {MenuAction::importLegacyData, MenuAction::showSetupWizard, MenuAction::syncMarketData,
      MenuAction::toggleMainFullScreen, MenuAction::actualSize}},
    {"no_find_or_history_target",
     [](MenuState& s) {
         s.hasFindTarget = false;
         // canGoBack and canGoForward remain true, so the missing target alone has to disable both
         // directions.
         s.hasHistoryTarget = false;
     },
     {MenuAction::findInPage, MenuAction::historyBack, MenuAction::historyForward}},
    {"history_at_first_entry",
     [](MenuState& s) { s.canGoBack = false; },
     {MenuAction::historyBack}},
    {"update_cannot_check",
     [](MenuState& s) { s.updateCanCheck = false; },
     {MenuAction::checkForUpdates}},
    {"no_update_controller",
     [](MenuState& s) { s.hasUpdateController = false; },
     {MenuAction::checkForUpdates}},
};

class MenuValidationTest : public testing::TestWithParam<ValidationCase> {};

TEST_P(MenuValidationTest, EnablesExactlyWhatTheStateAllows) {
    // Built anew for each row, so no change carries over to the next one.
    MenuState state = ready();
    GetParam().change(state);
    for (MenuAction action : kDelegateActions) {
        // For the importing row, restartBackend is in the set, count is 1 and false is expected;
        // copy is not, count is 0 and true is expected.
        const bool expected = GetParam().disabled.count(action) == 0;
        // Tag 1 shows the find interface; the other tags also ask the find bar.
        EXPECT_EQ(validateMenuItem(action, 1, state).enabled, expected)
            << "action " << static_cast<int>(action);
    }
}

// The generator takes the row's name, so a failure reads as .../importing rather than as an index.
INSTANTIATE_TEST_SUITE_P(States,
                         MenuValidationTest,
                         testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MenuValidationTest, FindTagsOtherThanShowAskTheFindBar) {
    MenuState state = ready();
    // Refuses tag 1 too, yet tag 1 must be enabled below: this shows that the predicate has no say
    // in showing the find interface.
    state.findValidates = [](int action) { return action == 3; };
    EXPECT_TRUE(validateMenuItem(MenuAction::findInPage, 1, state).enabled);
    EXPECT_FALSE(validateMenuItem(MenuAction::findInPage, 2, state).enabled);
    EXPECT_TRUE(validateMenuItem(MenuAction::findInPage, 3, state).enabled);
    EXPECT_FALSE(validateMenuItem(MenuAction::findInPage, 7, state).enabled);
    // An unset predicate counts as a refusal for tag 2 and must not be called.
    state.findValidates = nullptr;
    EXPECT_FALSE(validateMenuItem(MenuAction::findInPage, 2, state).enabled);
}

TEST(MenuValidationTest, TheTwoChangingTitles) {
    MenuState state = ready();
    EXPECT_EQ(validateMenuItem(MenuAction::toggleMainFullScreen, 0, state).title, "进入全屏");
    state.fullScreen = true;
    EXPECT_EQ(validateMenuItem(MenuAction::toggleMainFullScreen, 0, state).title, "退出全屏");

    state.updateMenuTitle = "退出时更新到 1.4.0…";
    EXPECT_EQ(validateMenuItem(MenuAction::checkForUpdates, 0, state).title, "退出时更新到 1.4.0…");
    // The state still holds the 1.4.0 title, but without a controller the plain title must come
    // back.
    state.hasUpdateController = false;
    EXPECT_EQ(validateMenuItem(MenuAction::checkForUpdates, 0, state).title, "检查更新…");
    // An action whose title never changes yields no title at all, as opposed to an empty string.
    EXPECT_FALSE(validateMenuItem(MenuAction::reloadPage, 0, state).title);
}

// Searches depth first, going through an item's submenu before its next sibling, and returns the
// first match or nullptr. The pointer refers into the caller's vector and is valid only as long as
// that vector is unchanged.
const MenuItemSpec* findItem(const std::vector<MenuItemSpec>& items, const std::string& accel) {
    for (const MenuItemSpec& item : items) {
        if (item.accelerator == accel)
            return &item;
        if (const MenuItemSpec* inner = findItem(item.submenu, accel))
            return inner;
    }
    return nullptr;
}

TEST(MainMenuTest, KeyEquivalentsMapToTheirActionsAndAreUnique) {
    struct Key {
        const char* accelerator;
        MenuAction action;
        bool hidden;
    };
    // A sample of the accelerators, not the full list. Zoom in has two: plus on the visible item
    // and equal on a hidden one.
    const Key keys[] = {
        {"<Control>plus", MenuAction::zoomIn, false},
        {"<Control>equal", MenuAction::zoomIn, true},
        {"<Control>minus", MenuAction::zoomOut, false},
        {"<Control>0", MenuAction::actualSize, false},
        {"<Alt><Control>r", MenuAction::restartBackend, false},
        {"F11", MenuAction::toggleMainFullScreen, false},
        {"<Shift><Control>g", MenuAction::findInPage, false},
        {"<Control>c", MenuAction::copy, false},
        {"<Control>bracketleft", MenuAction::historyBack, false},
        {"<Control>1", MenuAction::showMain, false},
        {"<Control>q", MenuAction::quit, false},
    };
    // Copies the items of all menus into one local vector, which keeps the pointers from findItem
    // valid throughout the loop below.
    std::vector<MenuItemSpec> all;
    for (const MenuSpec& menu : mainMenu())
        all.insert(all.end(), menu.items.begin(), menu.items.end());
    for (const Key& key : keys) {
        const MenuItemSpec* item = findItem(all, key.accelerator);
        ASSERT_NE(item, nullptr) << key.accelerator;
        EXPECT_EQ(item->action, key.action) << key.accelerator;
        EXPECT_EQ(item->hidden, key.hidden) << key.accelerator;
    }

    std::set<std::string> seen;
    // A std::function because the lambda has to call itself by name to descend into submenus.
    std::function<void(const std::vector<MenuItemSpec>&)> collect =
        [&](const std::vector<MenuItemSpec>& items) {
            for (const MenuItemSpec& item : items) {
                if (!item.accelerator.empty()) {
                    // insert reports false in second when the accelerator was already present, so
                    // a repeat at any depth fails here with its name.
                    EXPECT_TRUE(seen.insert(item.accelerator).second) << item.accelerator;
                }
                collect(item.submenu);
            }
        };
    collect(all);
}

TEST(MainMenuTest, MenusInOrderWithoutServicesOrHideOthers) {
    std::vector<std::string> titles;
    for (const MenuSpec& menu : mainMenu()) {
        titles.push_back(menu.title);
        for (const MenuItemSpec& item : menu.items) {
            EXPECT_NE(item.title, "服务");
            EXPECT_NE(item.title, "隐藏其他");
        }
    }
    // Compares the whole vector, so an added, dropped or moved top-level menu fails.
    EXPECT_EQ(titles, (std::vector<std::string>{"Larkspire", "文件", "编辑", "视图", "前往", "窗口",
                                                "帮助"}));
}

}  // namespace
}  // namespace larkspire::app
