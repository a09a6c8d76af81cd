// The services of the update controller that the application core calls. The
// controller implements UpdateController; until the application makes the real
// one, the inert controller of update_seams.cpp runs, which never checks.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/alerts.h"

namespace larkspire::app {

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

// "--data-dir" and "--log-dir" with their paths when the data directory came
// from the command line, else nothing: how an update helper relaunches us.
std::vector<std::string> updateLaunchArgs(const std::filesystem::path& dataDir,
                                          const std::filesystem::path& logDir,
                                          bool customDataDir);

struct UpdateEntryPoints {
    // Makes the application's one update controller.
    std::function<std::unique_ptr<UpdateController>(const std::filesystem::path& dataDir,
                                                    const std::filesystem::path& logDir)>
        makeController;
    // Points the update code's line sink somewhere (the backend log).
    std::function<void(std::function<void(std::string_view)>)> setLogSink;
};

// The entry points the program runs with.
UpdateEntryPoints& updateEntryPoints();

}  // namespace larkspire::app
