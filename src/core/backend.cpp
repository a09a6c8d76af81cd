#include "core/backend.h"

#include <csignal>
#include <ctime>
#include <utility>

#include "core/bundle_paths.h"
#include "core/local_ports.h"
#include "core/log_file_io.h"
#include "core/system_error_text.h"
#include "core/version_strings.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/private_file.h"
#include "platform/random.h"
#include "platform/startup_trace.h"

namespace larkspire::core {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kPortRetryTailBytes = 4096;
constexpr int kPortRetryBudget = 2;

// The user's variables that reach every Python run, when set and not empty.
constexpr const char* kPassedVariables[] = {
    "HOME",       "USER",        "LOGNAME",    "SHELL",       "TMPDIR",    "LANG",
    "LC_ALL",     "LC_CTYPE",    "http_proxy", "https_proxy", "all_proxy", "no_proxy",
    "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",  "NO_PROXY",
};

bool isExecutableFile(const fs::path& path) {
    std::error_code error;
    auto status = fs::status(path, error);
    if (error || !fs::is_regular_file(status))
        return false;
    using fs::perms;
    return (status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) !=
           perms::none;
}

// "2026-03-01 08:15:00 +0000": the standard textual form of a date, in UTC.
std::string utcTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[64];
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts);
    return std::string(text, length);
}

template <class T>
T take(T& value) {
    return std::exchange(value, T{});
}

}  // namespace

// One stop in progress: which child it waits for and what it does when done.
struct Backend::StopRun {
    std::uint64_t generation = 0;
    pid_t pid = 0;
    Clock::time_point deadline;
    milliseconds timeout{0};
    bool killed = false;
    std::function<void()> completion;
};

Backend& Backend::shared() {
    static Backend* const backend = new Backend(LaunchOptions::shared());
    return *backend;
}

Backend::Backend(LaunchOptions options, Timing timing)
    : options_(std::move(options)), timing_(timing), token_(platform::randomHex(kTokenBytes)) {}

Backend::~Backend() {
    cancelHealthPoll();
}

bool Backend::isRunning() const {
    return process_ && process_->isRunning();
}

std::optional<pid_t> Backend::pid() const {
    if (!process_)
        return std::nullopt;
    return process_->pid();
}

std::string Backend::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

bool Backend::portIsFree(int port) {
    return core::portIsFree(port);
}

std::optional<int> Backend::ephemeralPort() {
    return core::ephemeralPort();
}

platform::Expected<void> Backend::makePrivateDir(const fs::path& dir) {
    return platform::makePrivateDir(dir);
}

// --- start -------------------------------------------------------------------

void Backend::start(StartCompletion completion) {
    platform::MainQueue::assertMainThread();

    if (replacementWaiters_) {  // a timed-out or stopping child is being replaced
        replacementWaiters_->push_back(std::move(completion));
        return;
    }
    if (process_ && !stopping_ && !waiters_.empty()) {
        // Still starting (or ended, with the exit not yet handled): the same answer.
        waiters_.push_back(std::move(completion));
        return;
    }
    if (isRunning()) {
        if (!stopping_ && readySince_) {
            int port = port_;
            completion(port);
            return;
        }
        // Timed out, or asked to stop: that child will not become ready.
        replaceChild(std::move(completion));
        return;
    }
    if (process_) {  // ended, and nobody waits for it: its exit needs no answer
        childEnded();
        platform::MainQueue::post(
            [retired = std::shared_ptr<platform::ChildProcess>(std::move(process_))] {});
    }
    std::vector<StartCompletion> waiters;
    waiters.push_back(std::move(completion));
    launch(std::move(waiters));
}

void Backend::replaceChild(StartCompletion completion) {
    replacementWaiters_.emplace();
    replacementWaiters_->push_back(std::move(completion));
    stopping_ = true;  // its end is ours, not a surprise
    waiters_.clear();
    cancelHealthPoll();

    auto run = std::make_shared<StopRun>();
    run->generation = generation_;
    run->pid = process_->pid();
    run->timeout = timing_.replaceTimeout;
    run->deadline = Clock::now() + run->timeout;
    const std::uint64_t replacement = ++replacement_;
    run->completion = platform::bindWeak(weakFactory_.weakPtr(), [replacement](Backend& self) {
        // A stop in between took the waiters away (a later start may have
        // begun a replacement of its own).
        if (!self.replacementWaiters_ || self.replacement_ != replacement)
            return;
        auto waiters = std::move(*self.replacementWaiters_);
        self.replacementWaiters_.reset();
        self.launch(std::move(waiters));
    });
    log("[desktop] 正在停止后台服务（SIGTERM → PID " + std::to_string(run->pid) + "）");
    process_->signal(SIGTERM);
    checkStop(run);
}

void Backend::launch(std::vector<StartCompletion> waiters) {
    stopping_ = false;
    timedOut_ = false;
    const std::uint64_t generation = ++generation_;

    auto fail = [&](std::string text) { answer(waiters, BackendError::launch(std::move(text))); };

    auto directories = makePrivateDir(options_.dataDir);
    if (directories)
        directories = reopenLog();
    if (!directories) {
        fail("无法创建数据或日志目录（" + systemErrorText(directories.error()) + "）");
        return;
    }
    // A data directory the backend cannot write would only show as a start
    // that never becomes ready; say so now.
    if (auto writable = platform::checkCanCreateIn(options_.dataDir); !writable) {
        fail("数据目录无法写入：" + options_.dataDir.string() + "（" +
             systemErrorText(writable.error()) + "）。请检查这个文件夹的权限。");
        return;
    }
    if (!isExecutableFile(BundlePaths::python())) {
        fail("应用内的 Python 运行环境缺失，请重新安装 Larkspire。");
        return;
    }

    auto stored = platform::readFile(portFile(), 64);
    port_ =
        choosePort(stored ? std::optional<std::string_view>(*stored) : std::nullopt, avoidPorts_);
    if (port_ < 1) {
        fail("找不到可用的本机端口。");
        return;
    }

    platform::SpawnOptions spawn;
    spawn.executable = BundlePaths::python().string();
    spawn.arguments = {"-s", "-B", BundlePaths::boot().string()};
    spawn.environment = platform::environmentEntries(environment());
    spawn.workingDirectory = options_.dataDir.string();
    spawn.in = platform::Stdio::pipe();
    {
        // Only this thread replaces the log descriptor, so it stays valid
        // through the spawn; the lock only orders it against log().
        std::lock_guard lock(logMutex_);
        spawn.out = platform::Stdio::from(logFd_.get());
        spawn.err = platform::Stdio::from(logFd_.get());
    }

    log("==== Larkspire " + core::Brand::versionString() + " (" + core::Brand::buildString() +
        ") · 启动后台服务 · 127.0.0.1:" + std::to_string(port_) + " · " + utcTimestamp() + " ====");

    auto child = platform::ChildProcess::spawn(std::move(spawn));
    if (!child) {
        fail(systemErrorText(child.error()));
        return;
    }

    if (process_) {
        // A replaced child that would not end: let go of it; its exit carries an
        // old generation and is ignored.
        platform::MainQueue::post(
            [retired = std::shared_ptr<platform::ChildProcess>(std::move(process_))] {});
    }
    process_ = std::move(child.value());
    platform::traceStartup("backend launched");
    stdinPipe_ = std::move(process_->stdinPipe());
    waiters_ = std::move(waiters);
    process_->setOnExit(platform::bindWeak(
        weakFactory_.weakPtr(), [generation](Backend& self, platform::ExitStatus status) {
            self.handleExit(status, generation);
        }));

    if (onLaunched)
        onLaunched(process_->pid());
    if (generation != generation_ || !process_)
        return;  // the callback stopped or restarted us

    activity_ = true;
    // The pipe is fresh and the line is far below PIPE_BUF: one write, no wait.
    logio::writeOnce(stdinPipe_.get(), token_ + "\n");
    pollHealth(generation, Clock::now() + timing_.startTimeout);
}

platform::Environment Backend::environment() const {
    platform::Environment environment = pythonEnvironment();
    environment["LARKSPIRE_HOST"] = "127.0.0.1";
    environment["LARKSPIRE_PORT"] = std::to_string(port_);
    environment["LARKSPIRE_DATA_DIR"] = options_.dataDir.string();
    environment["LARKSPIRE_DESKTOP"] = core::Brand::versionString();
    environment["LARKSPIRE_OCR_BIN_DIR"] = BundlePaths::ocrBin().string();
    return environment;
}

platform::Environment Backend::pythonEnvironment() {
    return pythonEnvironment([](const char* name) { return platform::environmentValue(name); });
}

platform::Environment Backend::pythonEnvironment(const VariableLookup& lookup) {
    platform::Environment environment;
    for (const char* name : kPassedVariables) {
        if (auto value = lookup(name); value && !value->empty())
            environment[name] = *value;
    }
    if (!environment.contains("HOME"))
        environment["HOME"] = platform::systemHomeDirectory().string();
    if (!environment.contains("LANG"))
        environment["LANG"] = "zh_CN.UTF-8";
    environment["PATH"] = "/usr/bin:/bin:/usr/sbin:/sbin";
    environment["PYTHONHOME"] = BundlePaths::pythonHome().string();
    environment["PYTHONPATH"] = BundlePaths::payload().string();
    for (const char* name :
         {"PYTHONDONTWRITEBYTECODE", "PYTHONNOUSERSITE", "PYTHONUNBUFFERED", "PYTHONUTF8"}) {
        environment[name] = "1";
    }
    return environment;
}

// --- readiness ---------------------------------------------------------------

std::optional<platform::HttpRequest> Backend::healthRequest(milliseconds timeout) const {
    if (port_ < 1)
        return std::nullopt;
    platform::HttpRequest request;
    request.url = baseURL() + "api/health";
    request.headers.emplace_back("Authorization", "Bearer " + token_);
    request.timeout = timeout;
    return request;
}

bool Backend::isHealthy(const platform::HttpResponse& response) {
    if (response.transportError || response.status != 200 || !response.hasBody)
        return false;
    auto body = platform::parseJson(response.body);
    if (!body || !body->is_object())
        return false;
    const platform::Json* ok = platform::jsonMember(*body, "ok");
    if (!ok || platform::jsonBool(*ok) != true)
        return false;
    return platform::jsonMember(*body, "tools") != nullptr;
}

void Backend::pollHealth(std::uint64_t generation, Clock::time_point deadline) {
    auto request = healthRequest(timing_.healthTimeout);
    if (!request)
        return;
    cancelHealthPoll();
    healthPollCancelled_ = std::make_shared<std::atomic<bool>>(false);
    platform::HttpPoll poll;
    poll.request = std::move(*request);
    poll.port = port_;
    poll.satisfied = isHealthy;
    poll.interval = timing_.pollInterval;
    poll.acceptRetry = timing_.acceptRetry;
    poll.deadline = deadline;
    poll.cancelled = healthPollCancelled_;
    platform::runHttpPollAsync(
        std::move(poll), platform::bindWeak(weakFactory_.weakPtr(),
                                            [generation](Backend& self, platform::HttpPollEnd end) {
                                                self.healthPollEnded(generation, end);
                                            }));
}

void Backend::healthPollEnded(std::uint64_t generation, platform::HttpPollEnd end) {
    if (generation != generation_ || waiters_.empty() || end == platform::HttpPollEnd::cancelled)
        return;
    if (end == platform::HttpPollEnd::satisfied) {
        log("[desktop] 后台服务已就绪（127.0.0.1:" + std::to_string(port_) + "）");
        platform::traceStartup("backend ready");
        portRetries_ = 0;
        readySince_ = std::chrono::system_clock::now();
        writeRuntimeFiles();
        answer(take(waiters_), port_);
        return;
    }
    log("[desktop] 等待后台服务超时");
    timedOut_ = true;  // the child keeps running; the next start replaces it
    answer(take(waiters_), BackendError::timeout());
}

void Backend::answer(const std::vector<StartCompletion>& waiters, const StartResult& result) {
    // Every waiter gets the same outcome, even when an earlier one re-enters.
    for (auto& waiter : waiters) {
        if (waiter)
            waiter(result);
    }
}

// --- exit and stop -----------------------------------------------------------

void Backend::childEnded() {
    cancelHealthPoll();
    stdinPipe_.reset();
    readySince_.reset();
    activity_ = false;
    timedOut_ = false;
    removePidFile();
}

void Backend::handleExit(platform::ExitStatus exitStatus, std::uint64_t generation) {
    if (generation != generation_)
        return;  // a child that a newer launch replaced
    childEnded();
    platform::MainQueue::post(
        [retired = std::shared_ptr<platform::ChildProcess>(std::move(process_))] {});
    const int status = exitStatus.value();

    if (!waiters_.empty()) {  // ended before it became ready
        if (portRetries_ < kPortRetryBudget &&
            logTail(kPortRetryTailBytes).find("address already in use") != std::string::npos) {
            ++portRetries_;
            log("[desktop] 端口 " + std::to_string(port_) + " 已被占用，换一个端口重试");
            auto waiters = take(waiters_);
            avoidPorts_.insert(port_);
            port_ = 0;
            launch(std::move(waiters));
            return;
        }
        log("[desktop] 后台服务启动失败，" + exitStatusText(exitStatus));
        answer(take(waiters_), BackendError::exited(exitStatus));
        return;
    }
    if (stopping_ || replacementWaiters_) {
        log("[desktop] 后台服务已停止（" + exitStatusText(exitStatus) + "）");
        return;
    }
    log("[desktop] 后台服务意外停止（" + exitStatusText(exitStatus) + "）");
    if (onUnexpectedExit)
        onUnexpectedExit(status);
}

void Backend::stop(milliseconds timeout, std::function<void()> completion) {
    platform::MainQueue::assertMainThread();
    beginStopping();

    if (!isRunning()) {
        removePidFile();
        if (completion)
            completion();
        return;
    }
    auto run = std::make_shared<StopRun>();
    run->generation = generation_;
    run->pid = process_->pid();
    run->timeout = timeout;
    run->deadline = Clock::now() + timeout;
    run->completion = std::move(completion);
    log("[desktop] 正在停止后台服务（SIGTERM → PID " + std::to_string(run->pid) + "）");
    process_->signal(SIGTERM);
    checkStop(run);
}

void Backend::checkStop(const std::shared_ptr<StopRun>& run) {
    auto finish = [&run] {
        auto completion = take(run->completion);
        if (completion)
            completion();
    };
    const bool sameChild = run->generation == generation_ && process_;
    if (!sameChild || !process_->isRunning()) {
        if (sameChild) {
            stdinPipe_.reset();
            readySince_.reset();
            activity_ = false;
            removePidFile();
        }
        finish();
        return;
    }
    const auto now = Clock::now();
    if (!run->killed && now > run->deadline) {
        log("[desktop] 后台服务 " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(run->timeout).count()) +
            " 秒内未退出，强制结束（SIGKILL → PID " + std::to_string(run->pid) + "）");
        process_->signal(SIGKILL);
        run->killed = true;
    }
    if (run->killed && now > run->deadline + timing_.stopGiveUp) {
        finish();  // the exit handling cleans up if the child ends later
        return;
    }
    platform::postDelayed(
        timing_.stopCheckInterval,
        platform::bindWeak(weakFactory_.weakPtr(), [run](Backend& self) { self.checkStop(run); }));
}

void Backend::beginStopping() {
    stopping_ = true;
    waiters_.clear();
    replacementWaiters_.reset();
    cancelHealthPoll();
}

void Backend::cancelHealthPoll() {
    if (healthPollCancelled_)
        healthPollCancelled_->store(true);
    healthPollCancelled_.reset();
}

void Backend::stopSync(milliseconds timeout) {
    beginStopping();
    if (!isRunning())
        return;
    process_->signal(SIGTERM);
    if (!process_->waitFor(timeout))
        process_->signal(SIGKILL);
    removePidFile();
}

}  // namespace larkspire::core
