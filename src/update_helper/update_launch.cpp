#include "update_helper/update_launch.h"

#include <unistd.h>

#include <charconv>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/paths.h"
#include "platform/remove_tree.h"
#include "update/code_check.h"
#include "update/update_log.h"
#include "update/update_placement.h"
#include "update_helper/data_snapshot.h"
#include "update_helper/file_ops.h"
#include "update_helper/lock_file.h"
#include "update_helper/proc.h"
#include "update_helper/trial_recovery.h"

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

namespace {

// Decimal digits only, above 0, within a pid_t.
std::optional<pid_t> parseProcessId(std::string_view digits) {
    pid_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || digits.front() == '-' || digits.front() == '+' || error != std::errc() ||
        end != digits.data() + digits.size() || value <= 0)
        return std::nullopt;
    return value;
}

// The process ID in the name NAME + "." + PID + ".tmp", else nothing.
std::optional<pid_t> temporaryWriter(std::string_view name) {
    constexpr std::string_view suffix = ".tmp";
    if (!name.starts_with('.') || !name.ends_with(suffix))
        return std::nullopt;
    name.remove_suffix(suffix.size());
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    return parseProcessId(name.substr(dot + 1));
}

// The process ID of a restore clone ".<database name>.restore-PID", else nothing.
std::optional<pid_t> restoreCloner(std::string_view name) {
    for (std::string_view entry : DataSnapshot::names) {
        const std::string prefix = "." + std::string(entry) + ".restore-";
        if (name.starts_with(prefix))
            return parseProcessId(name.substr(prefix.size()));
    }
    return std::nullopt;
}

void removeWhenWriterGone(const std::filesystem::path& folder,
                          std::optional<pid_t> (*writer)(std::string_view)) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto pid = writer(it->path().filename().string());
        if (pid && !Proc::alive(*pid))
            (void)removeFile(it->path());
    }
}

}  // namespace

void cleanUp(const UpdateFiles& files, const std::filesystem::path& bundle, update::Date now) {
    if (files.helperRunning())
        return;
    removeWhenWriterGone(files.dataDir(), restoreCloner);
    // In an update folder that is not ours nothing is believed, so nothing in it
    // or beside the bundle is known to be a leftover.
    if (!files.trusted())
        return;
    removeWhenWriterGone(files.dir(), temporaryWriter);
    if (files.helperPending(now))
        return;

    std::error_code ec;
    const bool trialThere =
        std::filesystem::exists(std::filesystem::symlink_status(files.trial(), ec));
    const std::optional<TrialRecord> trial = files.readTrial();
    for (const std::filesystem::path& leftover :
         update::UpdatePlacement::leftovers(bundle, trial)) {
        // Never the only copy of the version a trial would go back to.
        if (trialThere &&
            (!trial || TrialRecovery::versionAt(leftover) == std::optional(trial->fromVersion)))
            continue;
        UpdateLog::log("清理上次更新留下的 " + leftover.filename().string());
        (void)platform::removeTree(leftover);
    }
}

}  // namespace UpdateLaunch

}  // namespace larkspire::update_helper
