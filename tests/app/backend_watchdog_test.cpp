// Watchdog episodes and the restart back-off.
#include "app/backend_watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_fakes.h"
#include "app/restart_backoff.h"

namespace larkspire::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::FakeProbe;

// Drives a watchdog with a fake backend, a probe answered by hand and a clock moved by hand, so
// minutes of silence pass without waiting.
class WatchdogTest : public ::testing::Test {
  protected:
    WatchdogTest() {
        platform::MainQueue::bindToCurrentThread();
        backend.running = true;
        watchdog.onUnresponsive = [this](double quiet) { reports.push_back(quiet); };
        watchdog.onRecovered = [this] { ++recoveries; };
    }
    // The clock moves between the request and its answer, so each miss adds 25 s of silence. Four
    // in a row make the 100 s that the report test expects.
    void miss() {
        watchdog.checkNow();
        now += 25s;
        probe.answer(false);
    }
    void healthy() {
        watchdog.checkNow();
        now += 1s;
        probe.answer(true);
    }
    int count(const std::string& line) const {
        return static_cast<int>(std::count(backend.lines.begin(), backend.lines.end(), line));
    }

    FakeBackend backend;
    FakeProbe probe;
    // Stands still except in miss() and healthy(), which makes the seconds in summaries and
    // reports exact.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 100h;
    // Holds on to the backend, the probe and the clock above, so they must be declared before it:
    // members are built in this order and destroyed in reverse.
    BackendWatchdog watchdog{backend, probe, {}, [this] { return now; }};
    std::vector<double> reports;
    int recoveries = 0;
};

TEST_F(WatchdogTest, StartSchedulesTheFirstCheckAfterTheInterval) {
    watchdog.start();
    EXPECT_EQ(watchdog.scheduledDelay(), std::optional<double>(30));
    healthy();
    EXPECT_EQ(watchdog.scheduledDelay(), std::optional<double>(30));
    EXPECT_EQ(probe.requests.back().timeout, 10000ms);
    // The clock moved before the answer came in, so the answer's age is 0 seconds and not 1.
    EXPECT_EQ(watchdog.summary(), "正常；最近一次回应 0 秒前；已检查 1 次");
    EXPECT_EQ(backend.rotations, 1);
}

TEST_F(WatchdogTest, MissesThenAHealthyAnswerLogAndResetWithoutCallbacks) {
    watchdog.start();
    miss();
    // After a miss the next check comes after 15 s instead of the usual 30.
    EXPECT_EQ(watchdog.scheduledDelay(), std::optional<double>(15));
    miss();
    // Two misses, but one line: only the start of a silent spell is logged.
    EXPECT_EQ(count("[desktop] 健康检查：后台服务 10 秒内没有回应"), 1);
    EXPECT_EQ(watchdog.summary(), "最近 2 次没有回应；最近一次回应 —；已检查 2 次");
    healthy();
    EXPECT_EQ(count("[desktop] 健康检查：后台服务又有回应了"), 1);
    EXPECT_EQ(watchdog.misses(), 0);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(recoveries, 0);
}

TEST_F(WatchdogTest, FourMissesReportOnceAndOneRecoveryFollows) {
    watchdog.start();
    for (int i = 0; i < 6; ++i)
        miss();
    // The fourth miss brings the report, at 4 x 25 s = 100 s. Misses five and six belong to the
    // same episode and add nothing.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_DOUBLE_EQ(reports[0], 100.0);
    EXPECT_EQ(count("[desktop] 后台服务连续 4 次没有回应（约 100 秒）"), 1);
    EXPECT_TRUE(watchdog.unresponsive());
    EXPECT_EQ(watchdog.summary(), "后台没有响应；最近一次回应 —；已检查 6 次");
    healthy();
    EXPECT_EQ(recoveries, 1);
    EXPECT_EQ(count("[desktop] 后台服务恢复响应"), 1);
    // The end of a reported episode has its own line, so the one for short gaps must not appear
    // too.
    EXPECT_EQ(count("[desktop] 健康检查：后台服务又有回应了"), 0);
    healthy();
    EXPECT_EQ(recoveries, 1);
}

TEST_F(WatchdogTest, AnswersAfterStopSleepOrRestartAreDropped) {
    struct Case {
        const char* name;
        std::function<void(BackendWatchdog&)> between;
    };
    const std::vector<Case> cases = {
        {"stop", [](BackendWatchdog& w) { w.stop(); }},
        {"sleep", [](BackendWatchdog& w) { w.willSleep(); }},
        {"restart", [](BackendWatchdog& w) { w.start(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the sleep mark that the "sleep" case leaves behind, so that the next case starts
        // awake.
        watchdog.didWake();
        watchdog.start();
        const int checks = watchdog.checks();
        watchdog.checkNow();
        // Comes between the request and its answer, so the answer belongs to a run that is over
        // and must change neither counter.
        c.between(watchdog);
        probe.answer(false);
        EXPECT_EQ(watchdog.checks(), checks);
        EXPECT_EQ(watchdog.misses(), 0);
    }
}

// Without a child no request goes out, yet the next check stays scheduled.
TEST_F(WatchdogTest, NoChildMeansNothingIsCounted) {
    backend.running = false;
    watchdog.start();
    watchdog.checkNow();
    EXPECT_TRUE(probe.pending.empty());
    EXPECT_EQ(watchdog.checks(), 0);
    EXPECT_EQ(watchdog.scheduledDelay(), std::optional<double>(30));
}

TEST_F(WatchdogTest, WakeWhileRunningChecksAtOnceWithAFreshCount) {
    watchdog.start();
    miss();
    miss();
    watchdog.willSleep();
    EXPECT_EQ(watchdog.summary(), "最近 2 次没有回应；最近一次回应 —；已检查 2 次；睡眠中");
    watchdog.checkNow();
    EXPECT_TRUE(probe.pending.empty()) << "asleep: no check";
    watchdog.didWake();
    EXPECT_EQ(count("[desktop] 睡眠唤醒：复查后台服务"), 1);
    EXPECT_EQ(watchdog.misses(), 0);
    // The pending request comes from didWake() itself, since checkNow() did nothing during sleep.
    EXPECT_EQ(probe.pending.size(), 1u);

    // Woken while stopped: only the mark goes.
    probe.answer(true);
    watchdog.stop();
    watchdog.willSleep();
    watchdog.didWake();
    EXPECT_FALSE(watchdog.asleep());
    EXPECT_TRUE(probe.pending.empty());
    EXPECT_EQ(watchdog.summary(), "未在看护（后台未运行）");
}

TEST_F(WatchdogTest, OnlyOneRequestInFlight) {
    watchdog.start();
    watchdog.checkNow();
    watchdog.checkNow();
    EXPECT_EQ(probe.pending.size(), 1u);
}

TEST(RestartBackoff, DelaysWindowAndReset) {
    using Clock = RestartBackoff::Clock;
    const Clock::time_point t0 = Clock::time_point{} + 10h;
    struct Step {
        std::chrono::seconds at;
        // nullopt means that no further restart is granted.
        std::optional<int> delay;
        int recent;
    };
    // Exits less than 600 s old count. At 600 s the one at 0 s is gone, leaving 5, 20, 60 and 600:
    // four again, so still refused.
    const std::vector<Step> steps = {
        {0s, 2, 1},
        {5s, 10, 2},
        {20s, 30, 3},
        {60s, std::nullopt, 4},
        // 600 s after the first exit it has aged out; the refused one still counts.
        {600s, std::nullopt, 4},
        // All earlier exits are 600 s or more older: a fresh start.
        {1260s, 2, 1},
    };
    RestartBackoff backoff;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at.count());
        EXPECT_EQ(backoff.next(t0 + step.at), step.delay);
        // Asked after next(), which records the exit, so the count includes the current one.
        EXPECT_EQ(backoff.recent(t0 + step.at), step.recent);
    }
    backoff.reset();
    EXPECT_EQ(backoff.recent(t0 + 1260s), 0);
    // Without the reset the exit at 1260 s would still count and the delay would be 10.
    EXPECT_EQ(backoff.next(t0 + 1261s), std::optional<int>(2));
}

}  // namespace
}  // namespace larkspire::app
