/*
 * Tests MainQueue, postDelayed and Timer on GLib's main loop. Posted tasks and timers run only
 * while the test's thread drives that loop, through runUntil, runFor or a direct
 * g_main_context_iteration, so each test sets things up, pumps, and then checks. Since tasks and
 * timers share that one thread they may change plain locals, while state that another thread
 * changes during the pumping is atomic. The callbacks capture locals by reference, so those locals
 * must outlive the pumping.
 */
#include "platform/main_queue.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/main_queue_fixture.h"

namespace larkspire::platform {
namespace {

using namespace std::chrono_literals;
using MainQueueTest = testing::MainQueueTest;

TEST_F(MainQueueTest, TasksFromManyThreadsRunInPostingOrderPerThread) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    // One list for each posting thread. Only the tasks write to them, and the tasks run on the
    // main thread, so no lock is needed even though four threads post.
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> total{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &seen, &total] {
            for (int i = 0; i < kPerThread; ++i) {
                MainQueue::post([t, i, &seen, &total] {
                    EXPECT_TRUE(MainQueue::isMainThread());
                    seen[t].push_back(i);
                    ++total;
                });
            }
        });
    }
    // After the joins all 4 * 500 = 2000 tasks have been posted. How the threads interleave is
    // left open; the checks below look at each thread's own sequence.
    for (auto& thread : threads)
        thread.join();
    ASSERT_TRUE(runUntil([&] { return total.load() == kThreads * kPerThread; }));
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
        for (int i = 0; i < kPerThread; ++i)
            EXPECT_EQ(seen[t][i], i);
    }
}

TEST_F(MainQueueTest, TaskPostedFromTaskRunsAfterThoseAlreadyQueued) {
    std::vector<std::string> order;
    MainQueue::post([&] {
        order.push_back("a");
        // When this runs, b and c are already waiting, so the child goes behind them. Running it
        // on the spot or putting it at the front would give a, a-child, b, c.
        MainQueue::post([&] { order.push_back("a-child"); });
    });
    MainQueue::post([&] { order.push_back("b"); });
    MainQueue::post([&] { order.push_back("c"); });
    ASSERT_TRUE(runUntil([&] { return order.size() == 4; }));
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "a-child"}));
}

TEST_F(MainQueueTest, TasksAndTimersRunInsideANestedLoop) {
    // A task that waits synchronously (as a modal dialog does) must still see
    // later tasks and timers run.
    bool innerTaskRan = false;
    bool timerFired = false;
    bool nestedReturnedDone = false;
    Timer timer;
    MainQueue::post([&] {
        MainQueue::post([&] { innerTaskRan = true; });
        timer.startOneShot(20ms, [&] { timerFired = true; });
        // The outer task is still on the stack while this inner loop runs. By default GLib does
        // not dispatch a source again from inside its own callback, so the queue has to allow for
        // that or the inner task would wait until the time-out.
        nestedReturnedDone = MainQueue::runUntil([&] { return innerTaskRan && timerFired; }, 5s);
    });
    ASSERT_TRUE(runUntil([&] { return nestedReturnedDone; }));
    EXPECT_TRUE(innerTaskRan);
    EXPECT_TRUE(timerFired);
}

TEST_F(MainQueueTest, PostFromAnotherThreadWakesALoopBlockedInPoll) {
    // A plain blocking iteration, as g_main_loop_run and gtk_main make: only the
    // post itself can wake it before the five-second guard.
    GMainContext* context = g_main_context_default();
    bool guardFired = false;
    // Bounds the blocking loop below, which could otherwise sleep forever if the wake-up were
    // lost. After about five seconds the guard wakes it and sets the flag, so the test fails
    // instead of hanging.
    guint guard = g_timeout_add_seconds(
        5,
        [](gpointer fired) -> gboolean {
            *static_cast<bool*>(fired) = true;
            return G_SOURCE_REMOVE;
        },
        &guardFired);
    // Runs whatever is ready without sleeping, so that leftover events cannot wake the first
    // blocking iteration in place of the post.
    while (g_main_context_iteration(context, FALSE)) {
    }
    std::atomic<bool> ran{false};
    std::thread poster([&] {
        // Gives the main thread time to be asleep in poll before the post arrives.
        std::this_thread::sleep_for(50ms);
        MainQueue::post([&] { ran = true; });
    });
    auto start = std::chrono::steady_clock::now();
    while (!ran && !guardFired)
        g_main_context_iteration(context, TRUE);
    poster.join();
    EXPECT_TRUE(ran.load());
    EXPECT_FALSE(guardFired);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    // A guard that fired has removed itself, and removing it again would make GLib log a critical
    // warning. One that has not fired must go, as it would later write to a local that no longer
    // exists.
    if (!guardFired)
        g_source_remove(guard);
}

TEST_F(MainQueueTest, RunUntilSeesStateChangedByAnotherThreadWithoutAPost) {
    std::atomic<bool> flag{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(30ms);
        flag = true;
    });
    // Setting the flag wakes nothing in the loop, so runUntil has to look at the condition again
    // by itself and not only after an event.
    EXPECT_TRUE(runUntil([&] { return flag.load(); }, 5s));
    setter.join();
}

TEST_F(MainQueueTest, RunUntilGivesFalseAtTheTimeout) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(runUntil([] { return false; }, 50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST_F(MainQueueTest, MainThreadIsTheBoundThread) {
    EXPECT_TRUE(MainQueue::isMainThread());
    bool otherIsMain = true;
    // The thread is joined before the value is read, so a plain bool is enough.
    std::thread([&] { otherIsMain = MainQueue::isMainThread(); }).join();
    EXPECT_FALSE(otherIsMain);
}

TEST_F(MainQueueTest, AssertMainThreadAbortsOnAnotherThread) {
    // The threadsafe style starts the test binary anew for the death check instead of only
    // forking, which matters in a process that may already have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(std::thread([] { MainQueue::assertMainThread(); }).join(), "main-thread-only");
}

TEST_F(MainQueueTest, PostDelayedRunsAfterItsDelay) {
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration elapsed{};
    bool ran = false;
    postDelayed(60ms, [&] {
        // Measured inside the task, so the time runUntil takes to notice the change is not
        // counted.
        elapsed = std::chrono::steady_clock::now() - start;
        ran = true;
    });
    ASSERT_TRUE(runUntil([&] { return ran; }));
    EXPECT_GE(elapsed, 60ms);
}

// --- Timer -------------------------------------------------------------------

TEST_F(MainQueueTest, OneShotTimerFiresOnceAndIsThenIdle) {
    Timer timer;
    int fired = 0;
    timer.startOneShot(10ms, [&] { ++fired; });
    EXPECT_TRUE(timer.isRunning());
    ASSERT_TRUE(runUntil([&] { return fired > 0; }));
    // Five times the delay, enough for a wrong second shot to show.
    runFor(50ms);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timer.isRunning());
}

TEST_F(MainQueueTest, StoppedOrDestroyedTimerNeverFires) {
    int fired = 0;
    Timer stopped;
    stopped.startOneShot(10ms, [&] { ++fired; });
    stopped.stop();
    EXPECT_FALSE(stopped.isRunning());
    {
        // Goes out of scope with its repetition still pending, so the destructor alone has to
        // cancel it.
        Timer destroyed;
        destroyed.startRepeating(10ms, [&] { ++fired; });
    }
    runFor(60ms);
    EXPECT_EQ(fired, 0);
}

TEST_F(MainQueueTest, RestartReplacesThePendingFire) {
    Timer timer;
    std::vector<int> fired;
    timer.startOneShot(10ms, [&] { fired.push_back(1); });
    // Had the first start survived, it would have fired at about 10 ms, and the list would begin
    // with 1 instead of holding only 2.
    timer.startOneShot(30ms, [&] { fired.push_back(2); });
    ASSERT_TRUE(runUntil([&] { return !fired.empty(); }));
    runFor(50ms);
    EXPECT_EQ(fired, std::vector<int>{2});
}

TEST_F(MainQueueTest, RepeatingTimerFiresUntilItStopsItself) {
    Timer timer;
    int fired = 0;
    timer.startRepeating(5ms, [&] {
        // Stops the timer from inside its own callback at the third shot; the 40 ms run afterwards
        // covers eight more periods in which a fourth would show.
        if (++fired == 3)
            timer.stop();
    });
    ASSERT_TRUE(runUntil([&] { return fired >= 3; }));
    runFor(40ms);
    EXPECT_EQ(fired, 3);
    EXPECT_FALSE(timer.isRunning());
}

TEST_F(MainQueueTest, TimerMayBeDestroyedOrRestartedByItsOwnTask) {
    auto oneShot = std::make_unique<Timer>();
    auto repeating = std::make_unique<Timer>();
    bool oneShotRan = false;
    int repeatingRuns = 0;
    // The task destroys the Timer that is running it. Timer therefore may not touch its members
    // after the call, and the callable has to stay alive until it returns.
    oneShot->startOneShot(5ms, [&] {
        oneShotRan = true;
        oneShot.reset();
    });
    repeating->startRepeating(5ms, [&] {
        ++repeatingRuns;
        repeating.reset();
    });
    ASSERT_TRUE(runUntil([&] { return oneShotRan && repeatingRuns > 0; }));

    Timer restarted;
    int generation = 0;
    restarted.startOneShot(5ms, [&] {
        ++generation;
        // Started again while the first shot is still being handled. Whatever marks a one-shot as
        // finished must not cancel this new start, or generation would stay at 1.
        restarted.startOneShot(5ms, [&] { ++generation; });
    });
    ASSERT_TRUE(runUntil([&] { return generation == 2; }));
    runFor(30ms);
    EXPECT_EQ(repeatingRuns, 1);
    EXPECT_EQ(generation, 2);
    EXPECT_FALSE(restarted.isRunning());
}

}  // namespace
}  // namespace larkspire::platform
