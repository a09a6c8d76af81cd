// The application delegate: the launch sequence that takes the data directory
// as its only user and wires the subsystems together, the supervision of the
// backend with its alerts and automatic restarts, sleep and wake, and the
// orderly quit. Everything runs on the main thread.
//
// The delegate reaches the screen, the desktop and the backend only through
// the interfaces in AppServices, so the whole sequence runs headless in tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/backend_watchdog.h"
#include "app/restart_backoff.h"
#include "app/single_instance.h"
#include "core/alerts.h"
#include "core/app_shell.h"
#include "core/app_ui.h"
#include "core/backend_control.h"
#include "core/update_controller_port.h"
#include "platform/main_queue.h"
#include "platform/quarantine.h"
#include "platform/weak_ptr.h"

namespace larkspire::app {

using QuarantineCounts = platform::QuarantineCounts;

struct AppServices {
    core::BackendControl* backend = nullptr;
    HealthProbe* healthProbe = nullptr;
    core::AlertPresenter* alerts = nullptr;
    core::Workspace* workspace = nullptr;
    core::AppShell* shell = nullptr;
    core::StateLine* stateLine = nullptr;

    std::filesystem::path dataDir;
    std::filesystem::path logDir;
    bool customDataDir = false;
    std::optional<std::string> uiRoute;
    pid_t me = 0;

    // The single-instance gate and the lock it keeps.
    std::function<SingleInstance::Decision()> takeDataDir;
    std::function<void()> releaseDataDir;

    // The show-main-window notification of the session bus.
    std::function<void(pid_t holder)> postShowMainWindow;
    std::function<void(pid_t me, std::function<void()> show)> observeShowMainWindow;
    // SIGTERM, SIGINT and SIGHUP become quit().
    std::function<void(std::function<void()> quit)> installSignalHandlers;
    // The system's sleep and wake.
    std::function<void(std::function<void()> willSleep, std::function<void()> didWake)>
        observeSleep;

    // The main window; becameActive runs when the window becomes active.
    std::function<std::unique_ptr<core::MainWindowUi>(std::function<void()> becameActive)>
        makeMainWindow;
    // The status-bar item; only an instance that runs shows one.
    std::function<void()> makeStatusItem;

    // Placement of the bundle.
    std::function<bool()> isTranslocated;
    std::function<bool()> pythonHasQuarantine;
    std::function<QuarantineCounts()> clearRuntimeQuarantine;

    // The update subsystems.
    std::function<std::unique_ptr<core::UpdateController>()> makeUpdateController;
    std::function<void(std::function<void(std::string_view)>)> setUpdateLogSink;

    // The import: recovery of an unfinished import (may wait in a nested
    // loop), the first-run decision, the import run and its cancellation.
    std::function<void()> recoverUnfinishedImport;
    std::function<bool()> offersFirstRunImport;
    std::function<void(bool firstRun)> runImport;
    std::function<void()> cancelImportForQuit;

    // The diagnostics export; `then` runs when it has ended.
    std::function<void(std::function<void()> then)> exportDiagnostics;

    // The main queue, delayed tasks and the clock.
    std::function<void(platform::Task)> post;
    std::function<void(double seconds, platform::Task)> after;
    std::function<std::chrono::steady_clock::time_point()> now;
};

// The excerpt of the backend log shown in the supervision alerts; empty when
// there is nothing to show and no log file to point at.
std::string logExcerpt(const std::string& logTail,
                       const std::filesystem::path& logFile,
                       bool logExists = true);
// Whole minutes of silence for the no-answer text, at least 1.
long long unresponsiveMinutes(double quietSeconds);

class AppDelegate final : public core::TerminationDelegate {
  public:
    explicit AppDelegate(AppServices services);
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;
    ~AppDelegate() override;

    // The launch sequence.
    void applicationDidFinishLaunching();

    void showMain();
    void applicationDidBecomeActive();
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    void willSleep();
    void didWake();

    Reply applicationShouldTerminate() override;
    void applicationWillTerminate() override;

    // Supervision.
    void startBackend(const std::optional<std::string>& route);
    void restartBackend();
    void backendDied(int status);
    void backendUnresponsive(double quietSeconds);
    void blockForRequiredUpdate(const std::string& text);

    // A running import holds back a required update until importSessionEnded.
    void importStarted() { importRunning_ = true; }
    // The import session's hooks and its end: the backend stops and starts
    // for the switch of data without the supervision's alerts; after the
    // session the backend starts again unless a required update or a quit
    // came meanwhile (after a first-run import at the launch route).
    void stopBackendForImport(std::function<void()> done);
    void startBackendForImport(std::function<void(bool started)> done);
    void importSessionEnded(bool firstRun);
    // The no-answer sheet is up (for the diagnostics summary).
    bool unresponsiveShown() const { return unresponsiveAlert_ && unresponsiveAlert_->isShown(); }

    bool quitting() const { return quitting_; }
    bool restarting() const { return restarting_; }
    bool restartAlertShown() const { return restartAlertShown_; }
    bool blockedForUpdate() const { return blockedForUpdate_; }
    bool unresponsivePending() const { return unresponsivePending_; }
    bool importRunning() const { return importRunning_; }
    const std::optional<std::string>& requiredUpdateAfterImport() const {
        return requiredUpdateAfterImport_;
    }
    // Why the data directory runs without the lock, for the diagnostics export.
    const std::string& lockProblem() const { return lockProblem_; }
    BackendWatchdog& watchdog() { return watchdog_; }
    const RestartBackoff& backoff() const { return backoff_; }
    core::MainWindowUi* mainWindow() { return main_.get(); }
    core::UpdateController* updates() { return updates_.get(); }

  private:
    void continueLaunch();
    void checkPlacement(std::function<void()> next);
    void clearQuarantineThen(const std::function<void()>& next);
    void finishLaunch();
    void refuse(const std::string& message, const std::string& informative);
    void startFailed(const std::string& errorMessage);
    void showStoppedAlert();
    void reshowUnresponsive();
    void backendRecovered();
    void dismissUnresponsive();
    void revealLog();
    void setState(const std::string& text);
    void log(const std::string& line);
    std::string excerpt();
    std::optional<std::string> currentRoute() const;

    template <class F>
    auto weak(F fn) {
        return platform::bindWeak(weakFactory_.weakPtr(), std::move(fn));
    }

    AppServices services_;
    core::BackendControl& backend_;
    std::unique_ptr<core::MainWindowUi> main_;
    bool quitting_ = false;
    bool restartAlertShown_ = false;
    bool restarting_ = false;
    BackendWatchdog watchdog_;
    RestartBackoff backoff_;
    std::shared_ptr<core::SheetHandle> unresponsiveAlert_;
    bool unresponsivePending_ = false;
    std::unique_ptr<core::UpdateController> updates_;
    bool blockedForUpdate_ = false;
    std::optional<std::string> requiredUpdateAfterImport_;
    bool importRunning_ = false;
    std::string lockProblem_;

    platform::WeakPtrFactory<AppDelegate> weakFactory_{this};
};

}  // namespace larkspire::app
