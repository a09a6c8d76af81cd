// Watches a backend that has become ready: asks "api/health" at a steady pace,
// reports once when it stops answering for several checks in a row and again
// when it answers. Pauses while the computer sleeps. Answers that arrive after
// a stop, a sleep or a fresh start carry an old epoch and are dropped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/backend_control.h"
#include "platform/loopback_http.h"
#include "platform/main_queue.h"
#include "platform/weak_ptr.h"

namespace larkspire::app {

// Sends one health request; the completion runs on the main queue.
class HealthProbe {
  public:
    virtual ~HealthProbe() = default;
    virtual void send(const platform::HttpRequest& request,
                      std::function<void(platform::HttpResponse)> completion) = 0;
};

// The real probe: loopback HTTP through libcurl, proxies off, no cache.
std::unique_ptr<HealthProbe> makeLoopbackHealthProbe();

struct WatchdogTiming {
    double interval = 30;  // seconds after a healthy answer, and while nothing runs
    double retry = 15;     // seconds after a missed answer
    double timeout = 10;   // seconds per health request
    int misses = 4;        // misses in a row that make the backend unresponsive
};

class BackendWatchdog {
  public:
    using Clock = std::chrono::steady_clock;

    using Timing = WatchdogTiming;

    BackendWatchdog(core::BackendControl& backend,
                    HealthProbe& probe,
                    Timing timing = {},
                    std::function<Clock::time_point()> now = Clock::now);
    BackendWatchdog(const BackendWatchdog&) = delete;
    BackendWatchdog& operator=(const BackendWatchdog&) = delete;

    std::function<void(double quietSeconds)> onUnresponsive;
    std::function<void()> onRecovered;

    void start();
    void stop();
    void willSleep();
    void didWake();
    void checkNow();

    bool running() const { return running_; }
    bool asleep() const { return asleep_; }
    bool unresponsive() const { return unresponsive_; }
    int misses() const { return misses_; }
    int checks() const { return checks_; }
    Clock::time_point quietSince() const { return quietSince_; }
    const Timing& timing() const { return timing_; }
    // Delay of the pending check in seconds, nothing when none is pending.
    std::optional<double> scheduledDelay() const { return scheduledDelay_; }

    // One line for the diagnostics export.
    std::string summary() const;

  private:
    void reset();
    void schedule(double seconds);
    void cancelTimer();
    void finish(bool healthy, unsigned long epoch);

    core::BackendControl& backend_;
    HealthProbe& probe_;
    Timing timing_;
    std::function<Clock::time_point()> now_;

    bool running_ = false;
    bool asleep_ = false;
    int misses_ = 0;
    bool unresponsive_ = false;
    std::optional<Clock::time_point> lastAnswer_;
    Clock::time_point quietSince_;
    int checks_ = 0;
    bool inflight_ = false;
    unsigned long epoch_ = 0;
    platform::Timer timer_;
    std::optional<double> scheduledDelay_;

    platform::WeakPtrFactory<BackendWatchdog> weakFactory_{this};
};

}  // namespace larkspire::app
