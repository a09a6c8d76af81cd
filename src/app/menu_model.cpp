/*
 * Builds the menu contents once as plain data and decides, from a snapshot of the application,
 * whether an item can be used and which title it shows. Entries and rules are linked only by
 * action and tag, so entries that share an action share its rule. Validation leaves the snapshot
 * unchanged; its one call outward is the findValidates function carried in it.
 */
#include "app/menu_model.h"

#include <cmath>

namespace larkspire::app {

namespace {

MenuItemSpec item(std::string title, MenuAction action, std::string accelerator = {}) {
    MenuItemSpec entry;
    entry.title = std::move(title);
    entry.action = action;
    entry.accelerator = std::move(accelerator);
    return entry;
}

// These entries share one action, so the tag is what tells them apart during validation.
MenuItemSpec find(std::string title, int tag, std::string accelerator) {
    MenuItemSpec entry = item(std::move(title), MenuAction::findInPage, std::move(accelerator));
    entry.tag = tag;
    return entry;
}

MenuItemSpec separator() {
    // A default entry has neither title nor submenu, which is what isSeparator() tests.
    return {};
}

std::vector<MenuSpec> buildMenu() {
    MenuItemSpec findMenu;
    findMenu.title = "查找";
    // Tag 1 must stay on the plain find item, because validateMenuItem() treats that number
    // specially; the other tags are passed to findValidates.
    findMenu.submenu = {
        find("查找…", 1, "<Control>f"),
        find("查找下一个", 2, "<Control>g"),
        find("查找上一个", 3, "<Shift><Control>g"),
        find("使用所选内容查找", 7, "<Control>e"),
    };
    // An entry holds one accelerator, so a second key for zooming in needs its own entry. On many
    // layouts plus is Shift with the equals key, and this one works without Shift.
    MenuItemSpec hiddenZoomIn = item("放大", MenuAction::zoomIn, "<Control>equal");
    hiddenZoomIn.hidden = true;

    // The titles for the update check and full screen are only starting values; validateMenuItem()
    // can replace them.
    return {
        {"Larkspire",
         {
             item("关于 Larkspire", MenuAction::showAbout),
             item("检查更新…", MenuAction::checkForUpdates),
             item("同步行情", MenuAction::syncMarketData),
             separator(),
             item("设置…", MenuAction::showPreferences, "<Control>comma"),
             separator(),
             // Hide others and the Services menu have no counterpart here.
             item("隐藏 Larkspire", MenuAction::hide, "<Control>h"),
             item("全部显示", MenuAction::unhideAll),
             separator(),
             item("退出 Larkspire", MenuAction::quit, "<Control>q"),
         }},
        {"文件", {item("导入终端版数据…", MenuAction::importLegacyData)}},
        {"编辑",
         {
             item("撤销", MenuAction::undo, "<Control>z"),
             item("重做", MenuAction::redo, "<Shift><Control>z"),
             separator(),
             item("剪切", MenuAction::cut, "<Control>x"),
             item("复制", MenuAction::copy, "<Control>c"),
             item("粘贴", MenuAction::paste, "<Control>v"),
             item("全选", MenuAction::selectAll, "<Control>a"),
             separator(),
             findMenu,
         }},
        {"视图",
         {
             item("重新载入", MenuAction::reloadPage, "<Control>r"),
             item("重新启动后台服务", MenuAction::restartBackend, "<Alt><Control>r"),
             separator(),
             item("实际大小", MenuAction::actualSize, "<Control>0"),
             item("放大", MenuAction::zoomIn, "<Control>plus"),
             hiddenZoomIn,
             item("缩小", MenuAction::zoomOut, "<Control>minus"),
             separator(),
             item("进入全屏", MenuAction::toggleMainFullScreen, "F11"),
         }},
        {"前往",
         {
             item("后退", MenuAction::historyBack, "<Control>bracketleft"),
             item("前进", MenuAction::historyForward, "<Control>bracketright"),
         }},
        {"窗口",
         {
             item("关闭窗口", MenuAction::performClose, "<Control>w"),
             item("最小化", MenuAction::performMiniaturize, "<Control>m"),
             item("缩放", MenuAction::performZoom),
             separator(),
             item("Larkspire", MenuAction::showMain, "<Control>1"),
             separator(),
             item("前置全部窗口", MenuAction::arrangeInFront),
         }},
        {"帮助",
         {
             item("Larkspire 帮助", MenuAction::showHelp, "<Control>question"),
             item("首次使用向导…", MenuAction::showSetupWizard),
             separator(),
             item("导出诊断信息…", MenuAction::exportDiagnosticsMenu),
         }},
    };
}

MenuItemState enabledWhen(bool enabled) {
    // An unset title means the item keeps the one it has.
    return {enabled, std::nullopt};
}

}  // namespace

const std::vector<MenuSpec>& mainMenu() {
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid.
    static const std::vector<MenuSpec> menu = buildMenu();
    return menu;
}

MenuItemState validateMenuItem(MenuAction action, int tag, const MenuState& s) {
    // Restarting and being blocked for an update hold back the same actions: wizard, backend
    // restart, sync and import.
    const bool calm = !s.restarting && !s.blockedForUpdate;
    switch (action) {
        case MenuAction::findInPage: {
            // The splash lies over the main window's page, so it disables Find only when that
            // window is the one concerned.
            if (!s.hasFindTarget || (s.mainIsKeyOrNone && s.splashShown))
                return enabledWhen(false);
            if (tag == 1)
                return enabledWhen(true);
            // Calling an empty std::function throws, so it is tested first; without one, tags 2, 3
            // and 7 are disabled.
            return enabledWhen(s.findValidates && s.findValidates(tag));
        }
        case MenuAction::historyBack:
            return enabledWhen(s.hasHistoryTarget && s.canGoBack);
        case MenuAction::historyForward:
            return enabledWhen(s.hasHistoryTarget && s.canGoForward);
        case MenuAction::reloadPage:
            return enabledWhen(s.running);
        case MenuAction::showSetupWizard:
        case MenuAction::restartBackend:
            // Only the wizard needs a main window. With the backend running, no import and no
            // window, restart is enabled and the wizard is not.
            return enabledWhen(s.running && calm && !s.importRunning &&
                               (action == MenuAction::restartBackend || s.hasMainWindow));
        case MenuAction::syncMarketData:
            return enabledWhen(s.running && s.hasMainWindow && !s.splashShown && calm);
        case MenuAction::checkForUpdates:
            // Without a controller, updateMenuTitle is ignored and the starting title is returned.
            if (!s.hasUpdateController)
                return {false, std::string("检查更新…")};
            return {s.updateCanCheck, s.updateMenuTitle};
        case MenuAction::importLegacyData:
            // Unlike syncing, importing does not require a running backend.
            return enabledWhen(!s.importRunning && calm && !s.quitting && s.hasMainWindow);
        case MenuAction::exportDiagnosticsMenu:
            return enabledWhen(!s.exportingDiagnostics);
        case MenuAction::toggleMainFullScreen:
            // The title names what the next use will do, so a full-screen window shows the text
            // for leaving.
            return {s.hasMainWindow, std::string(s.fullScreen ? "退出全屏" : "进入全屏")};
        case MenuAction::actualSize:
            // The tolerance absorbs rounding from zoom steps: 1.0005 still counts as actual size,
            // 1.1 does not.
            return enabledWhen(s.hasMainWindow && std::fabs(s.pageZoom - 1) > 0.001);
        // Actions without a rule, such as zoomIn, copy and quit, are enabled whatever the state.
        default:
            return enabledWhen(true);
    }
}

}  // namespace larkspire::app
