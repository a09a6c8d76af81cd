// The narrow interfaces through which the application delegate reaches the
// screen and the desktop. The GTK implementations live beside the main window;
// tests drive the delegate with recording fakes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/alerts.h"
#include "platform/expected.h"

namespace larkspire::core {

// What the delegate asks of the main window controller.
class MainWindowUi {
  public:
    virtual ~MainWindowUi() = default;
    virtual void showWindow() = 0;
    virtual bool isVisible() const = 0;
    virtual bool isMinimized() const = 0;
    virtual NativeWindow* nativeWindow() = 0;
    // The window's attention request (the urgency hint).
    virtual void requestAttention() = 0;

    virtual void loadApp(const std::optional<std::string>& route) = 0;
    virtual std::optional<std::string> currentRoute() const = 0;

    // The splash over the page.
    virtual void setSplashStatus(const std::string& status, bool slowHints) = 0;
    virtual void showSplashAgain(const std::string& status) = 0;
    virtual std::optional<std::string> splashStatus() const = 0;
};

// The one-line supervision state that the status-bar item shows.
class StateLine {
  public:
    virtual ~StateLine() = default;
    virtual void setStateText(const std::string& text) = 0;
    virtual std::string stateText() const = 0;
};

// The desktop: file manager and default applications.
class Workspace {
  public:
    virtual ~Workspace() = default;
    // Selects the file in the file manager (its folder when that is unavailable).
    virtual void revealFile(const std::filesystem::path& file) = 0;
    // Opens the file in the default plain-text editor, else the first recommended one.
    virtual platform::Expected<void> openInTextEditor(const std::filesystem::path& file) = 0;
};

}  // namespace larkspire::core
