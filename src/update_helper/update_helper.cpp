#include "update_helper/update_helper.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <thread>

#include "core/version_strings.h"
#include "platform/private_file.h"
#include "platform/unicode.h"
#include "update/tool_runner.h"
#include "update/update_log.h"
#include "update/update_state.h"
#include "update_helper/helper_internal.h"
#include "update_helper/helper_launcher.h"
#include "update_helper/proc.h"

namespace larkspire::update_helper {

namespace fs = std::filesystem;
using helper_internal::asDirectory;
using update::UpdateLog;

namespace {

// Seconds, like the two below. kBackendWait is spent first; only a backend still there after it is
// passed to Proc::stop with kBackendGrace.
constexpr double kToolTimeout = 60;
constexpr double kBackendWait = 15;
constexpr double kBackendGrace = 5;
constexpr auto kLockRetry = std::chrono::milliseconds(100);
// A 32-bit integer needs at most 11 characters with its sign; the rest is room for white space.
constexpr std::size_t kPidFileBytes = 64;

// "yyyy-MM-dd HH:mm:ss <line>" on standard output, flushed at once: the
// launcher made standard output the end of "update.log".
void writeStampedLine(const std::string& line) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Fills our own buffer, where localtime would return one shared by the whole process.
    localtime_r(&now, &local);
    char stamp[32];
    // strftime returns the length without the terminating zero, 19 for this format, so the record
    // takes just those characters.
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string record(stamp, length);
    record += ' ';
    record += line;
    record += '\n';
    std::fwrite(record.data(), 1, record.size(), stdout);
    // Standard output that goes to a file is fully buffered, so without the flush a crash would
    // lose the last lines.
    std::fflush(stdout);
}

void defaultLaunch(const fs::path& bundle, const std::vector<std::string>& arguments) {
    // Whether the start worked is not noticed: the helper has nobody to tell.
    (void)HelperLauncher::openApp(bundle, arguments);
}

// The "-" fills the fourth argument, without which runIfRequested would not see a helper start at
// all; probe mode returns before looking at it.
UpdateHelper::ProbeResult defaultProbe(const fs::path& bundle) {
    const update::ToolResult result =
        update::runTool((bundle / "Contents/MacOS/Larkspire").string(),
                        {"--update-helper", "probe", "-"}, kToolTimeout);
    return {result.status, result.out};
}

// A decimal 32-bit integer, a leading "+" or "-" allowed.
std::optional<std::int32_t> parsePid(std::string_view text) {
    // from_chars accepts "-" but not "+", so a plus is taken off by hand. The second test keeps
    // "+-5" from being read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-')
            return std::nullopt;
    }
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up: "123x" yields 123 but stops at the x and is refused. Empty
    // text and numbers beyond 32 bits come back as an error.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

}  // namespace

// The empty actions are replaced by the constructor below. The three times repeat the member
// initialisers in the header, so a change belongs in both places.
UpdateHelper::Hooks::Hooks() : Hooks({}, 0.5, 60, 15, {}, {}, update::currentSystemVersion()) {}

// Calling an empty std::function throws, so each one is replaced here and the flows can call the
// hooks without testing them.
UpdateHelper::Hooks::Hooks(Launch launchAction,
                           double pollSeconds,
                           double waitForAppSeconds,
                           double lockWaitSeconds,
                           Running runningAction,
                           Probe probeAction,
                           update::OSVersion osVersion)
    : launch(launchAction ? std::move(launchAction) : Launch(defaultLaunch)),
      poll(pollSeconds),
      waitForApp(waitForAppSeconds),
      lockWait(lockWaitSeconds),
      running(runningAction ? std::move(runningAction)
                            : Running([] { return update::CodeCheck::running(); })),
      probe(probeAction ? std::move(probeAction) : Probe(defaultProbe)),
      os(osVersion) {}

UpdateHelper::UpdateHelper(const fs::path& dataDir, Hooks hooks)
    : files_(dataDir), hooks_(std::move(hooks)) {}

UpdateHelper::UpdateHelper(UpdateFiles files, Hooks hooks)
    : files_(std::move(files)), hooks_(std::move(hooks)) {}

std::optional<std::int32_t> UpdateHelper::runIfRequested(int argc, const char* const* argv) {
    std::vector<std::string> args;
    // Stops at a null entry even when argc promises more, and a null argv gives an empty list,
    // which means a normal start.
    for (int i = 0; i < argc && argv && argv[i]; ++i)
        args.emplace_back(argv[i]);
    return runIfRequested(args);
}

std::optional<std::int32_t> UpdateHelper::runIfRequested(const std::vector<std::string>& args) {
    if (args.size() < 4 || args[1] != "--update-helper")
        return std::nullopt;
    const std::string& mode = args[2];
    if (mode == "probe") {
        const std::string line = "Larkspire " + core::Brand::fullVersion() + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        return 0;
    }

    UpdateLog::sink() = writeStampedLine;
    UpdateHelper helper{fs::path(args[3])};
    // An update folder that is not ours holds nothing to act on (the refusal
    // is logged there).
    if (auto folder = helper.files().trusted(); !folder) {
        if (folder.error().code != 0) {
            UpdateLog::log("无法打开更新文件夹 " + helper.files().dir().string() + "（" +
                           folder.error().message + "）");
        }
        return 2;
    }

    // One helper per data directory: held for the whole job. The entry exits
    // with the status at once, so it lasts as long as the process does.
    RankedLock helperLock(helper.files().helperLock(), LockRank::helper);
    if (!helperLock.tryLock()) {
        if (const auto& error = helperLock.openError()) {
            UpdateLog::log("更新助手的锁文件不能用（" +
                           helper_internal::lockFileProblem(helper.files().helperLock(), *error) +
                           "），这个退出");
        } else {
            UpdateLog::log("另一个更新助手正在运行，这个退出");
        }
        return 3;
    }

    const auto plan = helper.files().read<InstallPlan>(helper.files().plan());
    if (!plan) {
        UpdateLog::log("找不到安装计划 " + helper.files().plan().string());
        return 2;
    }
    if (mode == "install")
        return helper.install(*plan);
    if (mode == "rollback")
        return helper.rollbackRequested(*plan);
    return 2;
}

// The PID file may be stale and its number taken over by another process, so the PID counts only
// if it is alive and runs from app.
void UpdateHelper::waitForBackend(const fs::path& app) const {
    auto bytes = platform::readFile(files_.dataDir() / "desktop.backend.pid", kPidFileBytes);
    if (!bytes)
        return;
    const auto pid = parsePid(platform::trimWhiteSpace(*bytes));
    // Zero and negative numbers stand for process groups in kill(), so they are dropped before the
    // number is used as a process.
    if (!pid || *pid <= 0 || !Proc::alive(*pid))
        return;
    // Only a backend that runs from this bundle; another copy's is left alone.
    if (!Proc::path(*pid) || !Proc::runs(*pid, app))
        return;
    UpdateLog::log("等后台服务（PID " + std::to_string(*pid) + "）退出");
    if (!Proc::waitGone(*pid, kBackendWait))
        (void)Proc::stop(*pid, app, kBackendGrace);
}

UpdateHelper::DataLock UpdateHelper::lockData(double timeout,
                                              std::optional<std::string>* unusable) const {
    // A lock file that cannot be opened (a folder or a link in its place, a
    // folder we cannot write) will not open a moment later either: no waiting.
    if (auto opened = platform::openPrivateForAppend(files_.dataLock()); !opened) {
        // Set only for a file that cannot be opened. A time-out leaves it untouched, so a caller
        // that passes an empty optional can tell the two apart.
        if (unusable)
            *unusable = helper_internal::lockFileProblem(files_.dataLock(), opened.error());
        return nullptr;
    }
    auto lock = std::make_unique<RankedLock>(files_.dataLock(), LockRank::dataDirectory);
    // An infinite or NaN timeout becomes 1e9 seconds, about 31 years. That is 1e18 nanoseconds,
    // which still fits the clock's 64-bit count; a larger value could overflow it.
    const double seconds = std::isfinite(timeout) ? std::clamp(timeout, 0.0, 1e9) : 1e9;
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
    while (!lock->tryLock()) {
        // The clock is read only after a failed try, so a timeout of 0 still gets one. With 0.25 s
        // the tries fall at about 0, 0.1, 0.2 and 0.3 s, the last one slightly past the end.
        if (std::chrono::steady_clock::now() >= end)
            return nullptr;
        std::this_thread::sleep_for(kLockRetry);
    }
    return lock;
}

void UpdateHelper::markFailed(const std::string& version) const {
    update::UpdateState state = update::UpdateState::load(files_.dir());
    // Keeps a version that fails repeatedly from being listed twice. The state is loaded whole and
    // saved whole, so its other fields are carried along.
    if (std::find(state.failed.begin(), state.failed.end(), version) == state.failed.end())
        state.failed.push_back(version);
    state.save(files_.dir());
}

std::vector<std::string> UpdateHelper::openArguments(const fs::path& bundle,
                                                     const std::vector<std::string>& args) {
    std::vector<std::string> command{(bundle / "Contents/MacOS/Larkspire").string()};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

void UpdateHelper::removeBackup(const TrialRecord& record) {
    const fs::path backup = asDirectory(record.backupPath);
    const fs::path app = asDirectory(record.appPath);
    const std::string name = backup.filename().string();
    // With the application at /Applications/Larkspire.app, a backup /Applications/.Larkspire-1.app
    // goes on to the name test, while the same name in another folder stops here. The comparison
    // is of path text; links are not resolved.
    if (backup.empty() || backup.parent_path() != app.parent_path() || backup == app)
        return;
    if (!name.starts_with(".Larkspire-") || backup.extension() != ".app")
        return;
    helper_internal::removeQuietly(backup);
}

}  // namespace larkspire::update_helper
