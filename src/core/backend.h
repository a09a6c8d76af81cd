// The backend child process: the bundle's Python runtime running the boot
// script on a local port, with the run's access token on its standard input,
// a whitelisted environment and its output in "backend.log".
//
// State lives on the main thread. A start is answered on the main queue once
// the child gives a healthy "api/health" answer (the port), when it ends before
// that (exit status), or when the readiness deadline passes (the child is left
// running); launch failures are answered before start() returns. Starts that
// arrive while a child is still starting wait for the same answer. A stop drops
// every waiting start unanswered. Every answer and exit carries the generation
// of its launch, so one that belongs to a replaced child is ignored.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/backend_error.h"
#include "core/launch_options.h"
#include "platform/child_process.h"
#include "platform/expected.h"
#include "platform/loopback_http.h"
#include "platform/main_queue.h"
#include "platform/unique_fd.h"
#include "platform/weak_ptr.h"

namespace larkspire::core {

// Durations of the start and stop machinery; tests shorten them.
struct BackendTiming {
    std::chrono::milliseconds startTimeout{120'000};  // launch to readiness deadline
    std::chrono::milliseconds healthTimeout{2'000};   // one readiness request
    std::chrono::milliseconds pollInterval{150};      // after an unhealthy answer
    // Between connect attempts while the first request waits for the port.
    std::chrono::milliseconds acceptRetry{5};
    std::chrono::milliseconds stopCheckInterval{100};
    std::chrono::milliseconds stopGiveUp{3'000};      // after SIGKILL
    std::chrono::milliseconds replaceTimeout{5'000};  // stopping a timed-out child
};

class Backend {
  public:
    using StartResult = BackendStartResult;
    using StartCompletion = std::function<void(const StartResult&)>;
    using Clock = std::chrono::steady_clock;

    using Timing = BackendTiming;

    static constexpr std::uint64_t logRotateBytes = 10'485'760;

    // The one backend of the application, built on first use from the launch
    // options and never released.
    static Backend& shared();

    explicit Backend(LaunchOptions options, Timing timing = {});
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;
    ~Backend();

    const LaunchOptions& options() const { return options_; }
    const std::string& token() const { return token_; }
    int port() const { return port_; }
    bool isRunning() const;
    std::optional<pid_t> pid() const;
    std::optional<std::chrono::system_clock::time_point> readySince() const { return readySince_; }
    bool preventsAppNap() const { return activity_; }
    std::string baseURL() const;  // "http://127.0.0.1:<port>/"

    std::function<void(pid_t)> onLaunched;
    std::function<void(int status)> onUnexpectedExit;

    // Main thread. See the class comment for when the completion runs; it is
    // always the last thing start() does, so it may re-enter the backend.
    void start(StartCompletion completion);
    // Main thread. SIGTERM, SIGKILL at the time-out, gives up 3 s later; the
    // completion runs on the main thread (before returning when nothing runs).
    void stop(std::chrono::milliseconds timeout, std::function<void()> completion);
    // Blocking stop at termination: SIGTERM, wait up to timeout, then SIGKILL.
    void stopSync(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // The authorised "api/health" request; nothing while there is no port.
    std::optional<platform::HttpRequest> healthRequest(std::chrono::milliseconds timeout) const;
    // Healthy: status 200 and a JSON object whose "ok" is the boolean true and
    // that has a "tools" member (of any value).
    static bool isHealthy(const platform::HttpResponse& response);

    // The environment of every run of the bundle's Python runtime: 17 of the
    // user's variables when set and not empty, then HOME, LANG, PATH and the
    // Python settings. lookup reads a variable of this process.
    using VariableLookup = std::function<std::optional<std::string>(const char*)>;
    static platform::Environment pythonEnvironment();
    static platform::Environment pythonEnvironment(const VariableLookup& lookup);

    static bool portIsFree(int port);
    static std::optional<int> ephemeralPort();

    // The backend log. log() is safe on any thread: each line is one write
    // under the lock that also guards opening, replacing and truncating the log.
    std::filesystem::path logFile() const;
    std::filesystem::path oldLogFile() const;
    std::filesystem::path portFile() const;
    std::filesystem::path pidFile() const;
    void log(std::string_view line);
    std::string logTail(std::size_t maxBytes = 2048);
    bool rotateLogIfNeeded(std::uint64_t limit = logRotateBytes);

    // Creates dir and its missing parents with mode 0700.
    static platform::Expected<void> makePrivateDir(const std::filesystem::path& dir);

  private:
    struct StopRun;

    void launch(std::vector<StartCompletion> waiters);
    void replaceChild(StartCompletion completion);
    // The readiness poll runs off the main thread; its end comes back here.
    void pollHealth(std::uint64_t generation, Clock::time_point deadline);
    void healthPollEnded(std::uint64_t generation, platform::HttpPollEnd end);
    void handleExit(platform::ExitStatus status, std::uint64_t generation);
    void checkStop(const std::shared_ptr<StopRun>& run);
    // Both stops begin here: waiting starts are dropped, the health poll ends.
    void beginStopping();
    void childEnded();  // clean-up shared by the exit handling and the stops
    void cancelHealthPoll();
    platform::Environment environment() const;
    void writeRuntimeFiles();
    void removePidFile();

    // Log internals; logMutex_ held.
    platform::Expected<void> openLogLocked();
    platform::Expected<void> reopenLog();
    void writeLineLocked(std::string_view line);

    static void answer(const std::vector<StartCompletion>& waiters, const StartResult& result);

    const LaunchOptions options_;
    const Timing timing_;
    const std::string token_;
    int port_ = 0;
    std::unique_ptr<platform::ChildProcess> process_;
    platform::UniqueFd stdinPipe_;
    bool stopping_ = false;
    std::uint64_t generation_ = 0;
    std::vector<StartCompletion> waiters_;  // starts waiting for this child
    bool timedOut_ = false;                 // running child missed its deadline
    std::optional<std::vector<StartCompletion>> replacementWaiters_;  // set while replacing
    std::uint64_t replacement_ = 0;                                   // count of replacements
    int portRetries_ = 0;
    bool activity_ = false;
    std::optional<std::chrono::system_clock::time_point> readySince_;
    std::set<int> avoidPorts_;
    // Set to end the running readiness poll before its next request.
    std::shared_ptr<std::atomic<bool>> healthPollCancelled_;

    mutable std::mutex logMutex_;
    platform::UniqueFd logFd_;

    platform::WeakPtrFactory<Backend> weakFactory_{this};  // last member
};

}  // namespace larkspire::core
