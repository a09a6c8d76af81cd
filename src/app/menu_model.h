// The main menu as data, and the rules that enable its items and change two of
// its titles. Both are pure: the GTK menu bar is built from mainMenu() and
// asks validateMenuItem() on every state change and inside every handler
// (accelerators fire without the menu being opened).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace larkspire::app {

enum class MenuAction {
    none,
    // The delegate's actions.
    showAbout,
    checkForUpdates,
    syncMarketData,
    showPreferences,
    importLegacyData,
    findInPage,
    reloadPage,
    restartBackend,
    actualSize,
    zoomIn,
    zoomOut,
    toggleMainFullScreen,
    historyBack,
    historyForward,
    showHelp,
    showSetupWizard,
    exportDiagnosticsMenu,
    showMain,
    // Window-system actions (the focused window or widget).
    hide,
    unhideAll,
    quit,
    undo,
    redo,
    cut,
    copy,
    paste,
    selectAll,
    performClose,
    performMiniaturize,
    performZoom,
    arrangeInFront,
};

// A key equivalent in GTK's accelerator syntax ("<Control>q", "F11").
struct MenuItemSpec {
    std::string title;  // empty: a separator
    MenuAction action = MenuAction::none;
    int tag = 0;
    std::string accelerator;
    bool hidden = false;  // not shown, its accelerator still active
    std::vector<MenuItemSpec> submenu;

    bool isSeparator() const { return title.empty() && submenu.empty(); }
};

struct MenuSpec {
    std::string title;
    std::vector<MenuItemSpec> items;
};

// The menus in order: "Larkspire", "文件", "编辑", "视图", "前往", "窗口", "帮助".
const std::vector<MenuSpec>& mainMenu();

// What validation reads of the application at one moment.
struct MenuState {
    bool running = false;  // the backend runs
    bool hasMainWindow = false;
    bool splashShown = false;  // over the main window's page
    // The key window is the main window, or there is neither key nor main window.
    bool mainIsKeyOrNone = false;
    bool fullScreen = false;
    double pageZoom = 1;

    bool importRunning = false;
    bool quitting = false;
    bool restarting = false;
    bool blockedForUpdate = false;
    bool exportingDiagnostics = false;

    bool hasUpdateController = false;
    bool updateCanCheck = false;
    std::string updateMenuTitle;

    // The find bar the Find items act on, with its answer per action.
    bool hasFindTarget = false;
    std::function<bool(int action)> findValidates;
    // The web view Back and Forward act on, with PageHistory.canGo per direction.
    bool hasHistoryTarget = false;
    bool canGoBack = false;
    bool canGoForward = false;
};

struct MenuItemState {
    bool enabled = true;
    std::optional<std::string> title;  // a new title, for the two that change
};

MenuItemState validateMenuItem(MenuAction action, int tag, const MenuState& state);

}  // namespace larkspire::app
