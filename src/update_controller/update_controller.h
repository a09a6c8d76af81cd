// The application side of self-update: when the signed feed is fetched (30 s
// after the backend first became ready, every six hours and on the menu item),
// what the verified feed means, the download, check and staging of a new
// version, the install prompt, the trial hooks of a new version's first
// launches, the notice of a rolled-back update and the hand-over of the install
// to the update helper at quit.
//
// Everything runs on the main thread except the file work on the update queue
// and the transfer's completions. The desktop is reached only through
// UpdateControllerServices, so the whole controller runs headless in tests.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/alerts.h"
#include "core/app_shell.h"
#include "core/app_ui.h"
#include "core/launch_options.h"
#include "core/update_controller_port.h"
#include "platform/expected.h"
#include "platform/plist.h"
#include "platform/serial_queue.h"
#include "platform/weak_ptr.h"
#include "update/code_check.h"
#include "update/date.h"
#include "update/feed_fetch.h"
#include "update/macos_version.h"
#include "update/offer_decision.h"
#include "update/result.h"
#include "update/update_feed.h"
#include "update/update_keys.h"
#include "update/update_preparer.h"
#include "update/update_settings.h"
#include "update/update_state.h"
#include "update/update_transfer.h"
#include "update_helper/update_files.h"

namespace larkspire::update_controller {

// A scheduled main-loop task; destroying it cancels what has not fired.
class ScheduledTask {
  public:
    virtual ~ScheduledTask() = default;
};

// What UpdatePreparer::prepare is given.
struct PrepareRequest {
    std::filesystem::path dmg;
    update::UpdateRelease release;
    std::filesystem::path app;
    std::string bundleID;
    update::SigningInfo running;
    std::optional<std::string> pinnedTeam;
    std::filesystem::path mountRoot;
    std::optional<update::SemVer> current;
    std::optional<std::int64_t> localDataVersion;
    update::OSVersion os;
};
using PrepareResult = platform::Result<update::PreparedUpdate, update::UpdatePreparer::Problem>;

// The controller's view of the application and the desktop. standard() fills
// what needs no display; the application sets the window-system pieces
// (acceptsSheet, activate, abortModal, openFile, observePowerOff, holdPowerOff).
struct UpdateControllerServices {
    // The running application.
    std::string version;                              // Brand::fullVersion()
    std::optional<platform::PropertyList> infoPlist;  // the main bundle's Info.plist
    std::filesystem::path bundle;                     // the main bundle
    std::string executable;                           // its main executable; empty when none
    std::vector<update::TrustedKey> keys;             // TrustedKey::compiledIn()
    std::vector<std::string> launchArgs;              // UpdateController::launchArgs(options)
    pid_t pid = 0;

    // Alerts: the presenter, whether a window takes a sheet now (visible, not
    // minimised, no sheet attached), bringing the application to the front, and
    // ending a running application-modal alert.
    core::AlertPresenter* alerts = nullptr;
    std::function<bool(core::NativeWindow*)> acceptsSheet;
    std::function<void()> activate;
    std::function<void()> abortModal;
    std::function<void()> terminate;

    // Files and folders.
    std::function<void(const std::filesystem::path&)> revealFile;
    // Opens a file with its default application (the disk image).
    std::function<platform::Expected<void>(const std::filesystem::path&)> openFile;
    std::function<std::filesystem::path()> downloadsDirectory;
    std::function<platform::Expected<std::filesystem::path>()> temporaryDirectory;

    // The system.
    std::function<update::SigningInfo()> runningSigning;  // CodeCheck::running()
    std::function<std::vector<pid_t>(const std::filesystem::path& bundle)> copies;
    std::function<update::OSVersion()> systemVersion;
    std::function<update::Date()> now;
    std::function<std::unique_ptr<ScheduledTask>(std::chrono::milliseconds delay,
                                                 bool repeating,
                                                 std::function<void()> task)>
        schedule;
    // Calls back when the system announces shutdown, restart or log-out.
    std::function<void(std::function<void()> willPowerOff)> observePowerOff;
    // True while a chosen install waits for the quit: the system then holds a
    // shutdown back long enough for the announcement to arrive.
    std::function<void(bool)> holdPowerOff;

    // The network and the preparation.
    std::function<std::shared_ptr<update::UpdateTransfer>()> makeTransfer;
    std::function<PrepareResult(const PrepareRequest&)> prepare;

    // Alert presenter, termination and workspace of the application; the rest
    // from the running bundle, the platform and the update code.
    static UpdateControllerServices standard(core::AlertPresenter& alerts,
                                             core::AppShell& shell,
                                             core::Workspace& workspace);
};

class UpdateController final : public core::UpdateController {
  public:
    static constexpr double firstCheckDelay = 30;
    static constexpr double interval = 21600;
    static constexpr double minGap = 3600;
    static constexpr const char* kQueueLabel = "com.quendal.larkspire.update";

    UpdateController(std::filesystem::path dataDir,
                     std::filesystem::path logDir,
                     UpdateControllerServices services);
    UpdateController(const UpdateController&) = delete;
    UpdateController& operator=(const UpdateController&) = delete;
    ~UpdateController() override;

    // "--data-dir" and "--log-dir" with their paths when the data directory came
    // from the command line, else nothing.
    static std::vector<std::string> launchArgs(const core::LaunchOptions& options);

    bool atLaunch() override;
    void backendStarted(pid_t pid) override;
    void backendReady() override;
    void willQuit(bool install) override;
    std::string summary() const override;
    std::string menuTitle() const override;
    bool canCheck() const override { return !checking_; }
    void checkForUpdatesMenu() override;

    void check(bool manual);

    bool enabled() const { return !keys_.empty(); }
    const std::optional<update::PreparedUpdate>& prepared() const { return prepared_; }
    bool installOnQuit() const { return installOnQuit_; }
    const update::UpdateState& state() const { return state_; }
    const std::string& bundleID() const { return bundleID_; }

    // "测试版" for exactly "beta", else "正式版".
    static std::string channelLabel(const std::string& channel);
    // The download folder and disk image of a release under the temporary folder.
    static std::filesystem::path downloadFolder(const std::filesystem::path& temporary,
                                                const update::UpdateRelease& release);
    static std::filesystem::path imageName(const update::SemVer& version);
    // The release notes shown in the install prompt; nothing when blank.
    static std::optional<std::string> notesText(const update::UpdateRelease& release);

  private:
    using Attempts = std::vector<update::FeedFetch::Attempt>;
    using Finished = platform::Result<update::PreparedUpdate, std::string>;

    // Check (schedule, fetch, outcome).
    void reloadSettings();
    update::FeedFetch::CheckArguments checkArguments(const std::string& channel) const;
    void fetchFeed(std::vector<update::FeedSource> sources, Attempts attempts, std::string channel);
    void received(const Attempts& attempts, const std::string& channel);
    void failed(const std::string& text, bool manual, update::Date now);
    update::UpdateTransfer& transfer();

    // Offer, download, prompt.
    void offer(const update::UpdateRelease& release,
               const update::UpdateFeed& feed,
               const update::UpdateDecision& decision,
               bool manual);
    void askRetry(const update::UpdateRelease& release,
                  const update::UpdateFeed& feed,
                  const update::UpdateDecision& decision);
    void download(const update::UpdateRelease& release,
                  const update::UpdateFeed& feed,
                  bool critical,
                  bool required,
                  bool manual);
    void finishedDownload(Finished result, bool critical, bool required, bool manual);
    void promptPrepared();
    void answerPrompt(const update::PreparedUpdate& shown, bool required, int button);
    bool noOtherCopies();
    void installNow();
    void skip(const update::PreparedUpdate& update);
    void saveToDownloads(const update::PreparedUpdate& update);
    void installChoiceChanged();

    // Launch, trial and quit.
    void showRolledBack(const update_helper::RolledBack& record);
    bool requestRollback(const std::string& reason);
    // The self-watch of this version's trial: overdue() one second after the
    // deadline, counted from this launch.
    void watchTrialSelf(double deadline);
    // A trial watched by a helper: when the helper is gone, this process takes
    // the watch over with what remains of the deadline.
    void checkWatcher(double deadline);
    void willPowerOff();

    // The alert rule: a sheet on the window when it takes one, else the
    // application comes to the front and the alert runs modally. answer gets
    // the button's position (0 for the first), or a negative number when the
    // alert was ended from code.
    void alert(const std::string& title, const std::string& text, core::AlertSpec::Style style);
    void present(const core::AlertSpec& content, std::function<void(int)> answer);

    const std::filesystem::path dataDir_;
    const std::filesystem::path logDir_;
    UpdateControllerServices services_;
    const update_helper::UpdateFiles files_;
    const std::vector<update::TrustedKey> keys_;
    const std::string bundleID_;
    const std::string version_;
    update::UpdateState state_;
    update::UpdateSettings settings_;
    std::unique_ptr<ScheduledTask> timer_;
    std::unique_ptr<ScheduledTask> selfWatch_;
    std::unique_ptr<ScheduledTask> watcherCheck_;
    std::unique_ptr<ScheduledTask> firstCheck_;
    std::unique_ptr<ScheduledTask> notice_;
    bool checking_ = false;
    bool manualPending_ = false;
    std::optional<update::SemVer> downloading_;
    std::optional<update::PreparedUpdate> prepared_;
    bool preparedCritical_ = false;
    bool preparedRequired_ = false;
    bool installOnQuit_ = false;
    bool relaunchAfterQuit_ = false;
    bool poweringOff_ = false;
    bool firstReady_ = true;
    const update::Date launchedAt_;
    // Cleared when the controller goes, so that queued work on other threads
    // stops without touching it (a WeakPtr may only be read on the main thread).
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<platform::SerialQueue> queue_;
    std::shared_ptr<update::UpdateTransfer> transfer_;
    platform::WeakPtrFactory<UpdateController> weakFactory_{this};
};

}  // namespace larkspire::update_controller
