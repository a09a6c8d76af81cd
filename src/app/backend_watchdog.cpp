#include "app/backend_watchdog.h"

#include <cstdio>

namespace larkspire::app {

namespace {

std::string formatDouble(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// The cast drops fractions of a millisecond: 0.0125 s becomes 12 ms.
std::chrono::milliseconds toMillis(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

}  // namespace

BackendWatchdog::BackendWatchdog(core::BackendControl& backend,
                                 HealthProbe& probe,
                                 Timing timing,
                                 std::function<Clock::time_point()> now)
    : backend_(backend),
      probe_(probe),
      timing_(timing),
      now_(std::move(now)),
      quietSince_(now_()) {}

void BackendWatchdog::start() {
    platform::MainQueue::assertMainThread();
    running_ = true;
    unresponsive_ = false;
    reset();
    schedule(timing_.interval);
}

// Leaves unresponsive_ alone: after a sleep a healthy answer must still be reported as a recovery,
// so clearing it is left to start().
void BackendWatchdog::reset() {
    ++epoch_;
    inflight_ = false;
    misses_ = 0;
    // Time spent asleep must not count as silence.
    quietSince_ = now_();
}

void BackendWatchdog::stop() {
    running_ = false;
    ++epoch_;
    inflight_ = false;
    cancelTimer();
}

void BackendWatchdog::willSleep() {
    asleep_ = true;
    ++epoch_;
    inflight_ = false;
    cancelTimer();
}

void BackendWatchdog::didWake() {
    asleep_ = false;
    if (!running_)
        return;
    reset();
    backend_.log("[desktop] 睡眠唤醒：复查后台服务");
    checkNow();
}

void BackendWatchdog::schedule(double seconds) {
    cancelTimer();
    scheduledDelay_ = seconds;
    timer_.startOneShot(toMillis(seconds),
                        platform::bindWeak(weakFactory_.weakPtr(), [](BackendWatchdog& self) {
                            // Cleared before the check, since checkNow() may return early and
                            // scheduledDelay_ has to be empty when no timer is pending.
                            self.scheduledDelay_.reset();
                            self.checkNow();
                        }));
}

void BackendWatchdog::cancelTimer() {
    timer_.stop();
    scheduledDelay_.reset();
}

void BackendWatchdog::checkNow() {
    platform::MainQueue::assertMainThread();
    if (!running_ || asleep_ || inflight_)
        return;
    cancelTimer();
    backend_.rotateLogIfNeeded();
    std::optional<platform::HttpRequest> request;
    if (backend_.isRunning())
        request = backend_.healthRequest(toMillis(timing_.timeout));
    // Nothing to ask is not a miss; look again after the normal interval.
    if (!request) {
        schedule(timing_.interval);
        return;
    }
    inflight_ = true;
    const unsigned long epoch = epoch_;
    probe_.send(*request,
                platform::bindWeak(weakFactory_.weakPtr(),
                                   [epoch](BackendWatchdog& self, const platform::HttpResponse& r) {
                                       self.finish(self.backend_.isHealthy(r), epoch);
                                   }));
}

void BackendWatchdog::finish(bool healthy, unsigned long epoch) {
    if (epoch != epoch_ || !running_)
        return;
    inflight_ = false;
    ++checks_;
    if (healthy) {
        if (misses_ > 0 && !unresponsive_)
            backend_.log("[desktop] 健康检查：后台服务又有回应了");
        misses_ = 0;
        lastAnswer_ = now_();
        quietSince_ = *lastAnswer_;
        if (unresponsive_) {
            unresponsive_ = false;
            backend_.log("[desktop] 后台服务恢复响应");
            if (onRecovered)
                onRecovered();
        }
        // The callback may have stopped or restarted the watchdog.
        if (running_ && epoch == epoch_ && !scheduledDelay_)
            schedule(timing_.interval);
        return;
    }
    ++misses_;
    if (misses_ == 1) {
        backend_.log("[desktop] 健康检查：后台服务 " + formatDouble("%g", timing_.timeout) +
                     " 秒内没有回应");
    }
    // With the default timing and requests that run into their timeout, misses land about 40, 65,
    // 90 and 115 s after the last healthy answer, so the fourth reports roughly 115 s of silence.
    // Later misses keep probing at the retry pace but do not report again.
    if (misses_ >= timing_.misses && !unresponsive_) {
        unresponsive_ = true;
        const double quiet = std::chrono::duration<double>(now_() - quietSince_).count();
        backend_.log("[desktop] 后台服务连续 " + std::to_string(misses_) + " 次没有回应（约 " +
                     std::to_string(static_cast<long long>(quiet)) + " 秒）");
        if (onUnresponsive)
            onUnresponsive(quiet);
    }
    // A callback that restarted the loop has already set a timer and a new epoch; arming here
    // would replace its delay.
    if (running_ && epoch == epoch_ && !scheduledDelay_)
        schedule(timing_.retry);
}

std::string BackendWatchdog::summary() const {
    if (!running_)
        return "未在看护（后台未运行）";
    std::string text;
    if (unresponsive_) {
        text = "后台没有响应";
    } else if (misses_ > 0) {
        text = "最近 " + std::to_string(misses_) + " 次没有回应";
    } else {
        text = "正常";
    }
    text += "；最近一次回应 ";
    if (lastAnswer_) {
        text +=
            formatDouble("%.0f 秒前", std::chrono::duration<double>(now_() - *lastAnswer_).count());
    } else {
        text += "—";
    }
    // Counts answers that finish() accepted, not requests sent.
    text += "；已检查 " + std::to_string(checks_) + " 次";
    if (asleep_)
        text += "；睡眠中";
    return text;
}

}  // namespace larkspire::app
