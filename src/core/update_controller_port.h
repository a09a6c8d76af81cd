// What the application calls of the update controller: launch, backend
// launches and readiness, quit, the update menu item and the diagnostics line.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/alerts.h"

namespace larkspire::core {

class UpdateController {
  public:
    virtual ~UpdateController() = default;

    // The window for the controller's sheets; nothing before it is set.
    std::function<NativeWindow*()> window;
    // Called when this version is no longer supported, with the text to show.
    std::function<void(const std::string&)> onRequired;

    // False when the application is quitting to roll back a failed update.
    virtual bool atLaunch() = 0;
    virtual void backendStarted(pid_t pid) = 0;
    // After each healthy backend start.
    virtual void backendReady() = 0;
    // Returns without waiting; install is false while an import was cancelled.
    virtual void willQuit(bool install) = 0;
    virtual std::string summary() const = 0;
    virtual std::string menuTitle() const = 0;
    virtual bool canCheck() const = 0;
    virtual void checkForUpdatesMenu() = 0;
};

}  // namespace larkspire::core
