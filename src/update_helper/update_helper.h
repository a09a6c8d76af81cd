// The update-helper mode of the application's own executable: started with
// "--update-helper <mode> <data directory>" it shows no window, does one job
// and exits with a status.
//
//   install   after the application has quit: snapshot the databases, swap the
//             staged new version in, write "trial.json" and, when the plan asks,
//             start the new version and watch its trial;
//   rollback  return to the previous version after a failed trial;
//   probe     print "Larkspire <version>"; the install runs the staged version
//             in this mode to prove that it starts on this computer.
//
// Exit statuses: 0 done; 1 the install gave up, the watch lost the trial record
// or the rollback found no matching trial; 2 no readable plan, or an unknown
// mode; 3 another helper is at work on this data directory.
//
// The helper runs on one thread, waits with blocking polls and never turns a
// main loop. The hooks exist so that the flows can run against substitute
// actions and shorter times; the helper mode always uses the defaults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "update/code_check.h"
#include "update/date.h"
#include "update/macos_version.h"
#include "update_helper/lock_file.h"
#include "update_helper/update_files.h"
#include "update_helper/update_records.h"

namespace larkspire::update_helper {

class UpdateHelper {
  public:
    struct ProbeResult {
        std::int32_t status = -1;
        std::string out;  // standard output and standard error together
    };

    struct Hooks {
        using Launch = std::function<void(const std::filesystem::path& bundle,
                                          const std::vector<std::string>& arguments)>;
        using Running = std::function<update::SigningInfo()>;
        using Probe = std::function<ProbeResult(const std::filesystem::path& bundle)>;

        // Starts the application after an install, a give-up or a rollback: the
        // bundle's Contents/MacOS/Larkspire, detached (HelperLauncher::openApp);
        // whether it started is not noticed.
        Launch launch;
        // Seconds between two looks at the trial record in the watch.
        double poll = 0.5;
        // Seconds the helper waits for the application's process to exit.
        double waitForApp = 60;
        // Seconds the helper tries to take the data directory's lock.
        double lockWait = 15;
        // Signature facts of the running executable, that is the installed version.
        Running running;
        // Runs "<bundle>/Contents/MacOS/Larkspire --update-helper probe -" with a
        // time-out of 60 s: its status and combined output.
        Probe probe;
        // This computer's system version, read when the hooks are made.
        update::OSVersion os;

        Hooks();
        // An empty action stands for its default.
        Hooks(Launch launch,
              double poll,
              double waitForApp,
              double lockWait,
              Running running,
              Probe probe,
              update::OSVersion os);
    };

    enum class RollbackOutcome {
        rolledBack,  // the rollback ran; the records tell what was restored
        committed,   // the new version was healthy by then; the trial was committed
        abandoned,   // no trial record, or another process held the data directory
    };

    // Held data-directory lock; released (unlocked and closed) with the object.
    using DataLock = std::unique_ptr<RankedLock>;

    // Nothing when the arguments do not ask for the helper mode (fewer than four,
    // or the second is not "--update-helper"), else the exit status. The program
    // entry calls it first and exits with a status it gives.
    static std::optional<std::int32_t> runIfRequested(const std::vector<std::string>& args);
    static std::optional<std::int32_t> runIfRequested(int argc, const char* const* argv);

    explicit UpdateHelper(const std::filesystem::path& dataDir, Hooks hooks = Hooks());
    // With update files that already check records against their bundle.
    explicit UpdateHelper(UpdateFiles files, Hooks hooks = Hooks());

    const UpdateFiles& files() const { return files_; }
    Hooks& hooks() { return hooks_; }

    // Installs the staged version of plan; the exit status.
    std::int32_t install(const InstallPlan& plan);
    // Mode "rollback": waits for the asking application, then rolls back; the
    // exit status.
    std::int32_t rollbackRequested(const InstallPlan& plan);

    // Why the plan cannot be installed, or nothing.
    std::optional<std::string> validate(const InstallPlan& plan) const;
    // Why the staged bundle must not be installed now (version, system, data
    // version, signature, start test), or nothing.
    std::optional<std::string> recheck(const std::filesystem::path& staged,
                                       const InstallPlan& plan) const;
    // Waits for a backend that still runs from app (named by
    // "desktop.backend.pid"), stopping it after 15 s.
    void waitForBackend(const std::filesystem::path& app) const;
    // The data directory's lock, tried every 0.1 s for up to timeout seconds
    // (at least once); nothing when it stays held or cannot be opened. A lock
    // file that cannot be used at all (a link or someone else's file in its
    // place) is not waited for; unusable then says what is wrong with it.
    DataLock lockData(double timeout, std::optional<std::string>* unusable = nullptr) const;
    // Adds version to the failed list of "state.json".
    void markFailed(const std::string& version) const;

    // The command line of the start that the default launch hook makes: the
    // bundle's main executable followed by the relaunch arguments. (The start
    // is detached and always a new process, so nothing else is needed.)
    static std::vector<std::string> openArguments(const std::filesystem::path& bundle,
                                                  const std::vector<std::string>& args);

    // Watches "trial.json" until the trial is committed, deferred or rolled back;
    // the exit status.
    std::int32_t watch(update::Date since);
    // Stops the new version, restores the databases and the previous bundle, and
    // records the outcome; starts the previous version when relaunch and all of
    // it succeeded.
    RollbackOutcome rollback(const std::string& reason, bool relaunch);

    // The rest of a claimed rollback (record rollingBack, the new version's
    // processes stopped, the data directory held by the caller): restores the
    // databases unless the record says that was done, swaps the previous
    // version back unless it already lies at appPath, and writes the outcome.
    // Each step can run again after a crash and ends the same, so whoever finds
    // a rollback cut short finishes it with this. True when the databases and
    // the application were both restored.
    bool finishRollback(const TrialRecord& record);

    // Deletes the trial's previous-version bundle (backupPath), only when it lies
    // in the folder of appPath, is not appPath itself, its name begins with
    // ".Larkspire-" and its extension is ".app". A failed deletion is ignored.
    static void removeBackup(const TrialRecord& record);

  private:
    std::int32_t giveUp(const InstallPlan& plan,
                        const std::string& reason,
                        bool failed,
                        DataLock& dataLock);
    // The commit of a trial under the trial lock, as the application's own.
    void commit() const;

    UpdateFiles files_;
    Hooks hooks_;
};

}  // namespace larkspire::update_helper
