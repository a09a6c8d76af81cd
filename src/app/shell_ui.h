// The application's shell beside the main window, on GTK: the main menu, the
// status-bar item, the About window and the page commands with the import
// and diagnostics triggers, wired to the application delegate.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/menu_model.h"
#include "app/shell_commands.h"

// NOLINTBEGIN(bugprone-reserved-identifier): the C libraries' own struct tags
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
// NOLINTEND(bugprone-reserved-identifier)

namespace larkspire::web {
class FindBar;
class MainWindowController;
class PageWindows;
}  // namespace larkspire::web

namespace larkspire::core {
class AppShell;
struct LaunchOptions;
}  // namespace larkspire::core

namespace larkspire::app {

class AboutWindowController;
class AppDelegate;
class GtkMainMenu;
class StatusItemController;

struct ShellUiSetup {
    const core::LaunchOptions* options = nullptr;
    core::AppShell* shell = nullptr;
    core::Workspace* workspace = nullptr;
    core::AlertPresenter* alerts = nullptr;
    std::function<void(const std::string&)> log;
};

class ShellUi {
  public:
    explicit ShellUi(ShellUiSetup setup);
    ShellUi(const ShellUi&) = delete;
    ShellUi& operator=(const ShellUi&) = delete;
    ~ShellUi();

    // The delegate exists: the commands and the status item's actions reach it.
    void setDelegate(AppDelegate* delegate);
    // The main window exists: its menu bar, accelerators and page commands.
    void mainWindowCreated(web::MainWindowController& window);
    // The main window is about to go (at exit): its page windows, downloads and
    // commands go first.
    void mainWindowWillGo();

    ShellCommands& commands() { return *commands_; }
    // The status-bar item, once made (after the single-instance decision).
    StatusItemController* statusItem() { return statusItem_.get(); }
    // Makes the status-bar item, showing the current state line.
    void makeStatusItem();
    GtkMainMenu& menu() { return *menu_; }
    AboutWindowController* aboutWindow() { return about_.get(); }
    web::PageWindows* pageWindows() { return pageWindows_.get(); }

    // The supervision state changed: the status item and the menu follow.
    void stateChanged(const std::string& text);

    MenuState menuState() const;
    void perform(MenuAction action, int tag);

  private:
    class MainCommands;
    GtkWindow* keyWindow() const;
    web::FindBar* findTarget() const;
    WebKitWebView* historyTarget() const;

    ShellUiSetup setup_;
    AppDelegate* delegate_ = nullptr;
    web::MainWindowController* main_ = nullptr;
    std::unique_ptr<MainCommands> mainCommands_;
    std::unique_ptr<ShellCommands> commands_;
    std::unique_ptr<StatusItemController> statusItem_;
    std::string stateText_;
    std::unique_ptr<GtkMainMenu> menu_;
    std::unique_ptr<AboutWindowController> about_;
    std::unique_ptr<web::PageWindows> pageWindows_;
};

}  // namespace larkspire::app
