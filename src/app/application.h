// The application on GTK: the real services built around the delegate, and the
// main loop that runs until the shell ends the process.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace larkspire::web {
class MainWindowController;
}

namespace larkspire::core {
struct LaunchOptions;
class Workspace;
}  // namespace larkspire::core

namespace larkspire::app {

class AppDelegate;
class ShellUi;

// What a test of the assembled application replaces. By default everything is
// the desktop's own.
struct ApplicationHooks {
    // The file manager and text editor; the desktop's when null.
    core::Workspace* workspace = nullptr;
    // How the process ends; std::exit when empty.
    std::function<void(int status)> exit;
    // Sees every line the desktop side writes to the backend log.
    std::function<void(const std::string& line)> logObserver;
    // The pieces that belong to the whole process and its session: the data
    // directory's lock, quit signals, sleep, the session-bus hand-over, the
    // first-run import offer and the update controller.
    bool processWide = true;
};

class Application {
  public:
    Application(const core::LaunchOptions& options, ApplicationHooks hooks = {});
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;
    ~Application();

    // The launch sequence; the main loop must turn for it to go on.
    void finishLaunching();

    AppDelegate& delegate();
    ShellUi& shellUi();
    // The main window once the launch made it, else null.
    web::MainWindowController* mainWindow() const;

  private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// Does not return normally: the process ends through AppShell::terminate().
int runApplication(const core::LaunchOptions& options);

}  // namespace larkspire::app
