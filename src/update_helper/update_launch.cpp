#include "update_helper/update_launch.h"

#include <unistd.h>

#include <system_error>
#include <utility>

#include "platform/paths.h"
#include "update/code_check.h"
#include "update/update_log.h"
#include "update_helper/lock_file.h"

namespace larkspire::update_helper {

namespace UpdateLaunch {

namespace {

using update::UpdateLog;
using update::UpdateLogSink;

// Points the update log at a file for as long as it lives, then puts the
// previous sink back.
class LogSinkSwap {
  public:
    explicit LogSinkSwap(UpdateLogSink replacement)
        : previous_(std::exchange(UpdateLog::sink(), std::move(replacement))) {}
    LogSinkSwap(const LogSinkSwap&) = delete;
    LogSinkSwap& operator=(const LogSinkSwap&) = delete;
    ~LogSinkSwap() { UpdateLog::sink() = std::move(previous_); }

  private:
    UpdateLogSink previous_;
};

}  // namespace

RunningApp RunningApp::current() {
    const std::filesystem::path executable = platform::currentExecutable();
    RunningApp app;
    app.executable = executable.string();
    if (auto bundle = update::CodeCheck::runningBundle())
        app.appPath = bundle->string();
    else
        app.appPath = executable.parent_path().string();
    return app;
}

std::optional<UpdateTrialClient::AtLaunch>& verdict() {
    static std::optional<UpdateTrialClient::AtLaunch> decided;
    return decided;
}

bool early(const std::filesystem::path& dataDir,
           const std::filesystem::path& logDir,
           const std::string& version,
           const std::vector<std::string>& launchArgs) {
    const UpdateFiles files(dataDir);
    std::error_code ec;
    // Checked before anything else, so that a launch without a trial costs one stat.
    if (!std::filesystem::exists(std::filesystem::symlink_status(files.trial(), ec)))
        return true;
    return early(dataDir, logDir, version, launchArgs, RunningApp::current());
}

bool early(const std::filesystem::path& dataDir,
           const std::filesystem::path& logDir,
           const std::string& version,
           const std::vector<std::string>& launchArgs,
           const RunningApp& app) {
    // The trial must be about the bundle this process runs from.
    const UpdateFiles files(dataDir, std::filesystem::path(app.appPath));
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(files.trial(), ec)))
        return true;

    // Without waiting: a holder is another running copy of the application or an
    // update helper at work, and either one owns the trial now.
    RankedLock dataLock(files.dataLock(), LockRank::dataDirectory);
    if (!dataLock.tryLock())
        return true;

    const std::filesystem::path log = logDir / "update.log";
    const LogSinkSwap sink(UpdateLog::appending(log));

    verdict() = UpdateTrialClient::atLaunch(files, version, ::getpid());
    if (verdict()->kind != UpdateTrialClient::AtLaunch::Kind::rollbackNow)
        return true;
    if (UpdateTrialClient::requestRollback(files, version, verdict()->reason, app.appPath,
                                           app.executable, launchArgs, log))
        return false;
    // Start normally and do not try again in this run.
    verdict() = UpdateTrialClient::AtLaunch::none();
    return true;
}

}  // namespace UpdateLaunch

}  // namespace larkspire::update_helper
