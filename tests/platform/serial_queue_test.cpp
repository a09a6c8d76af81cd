/*
 * Checks that a serial queue runs its tasks in order on one thread of its own, and that destroying
 * it first finishes the posted work. Tasks record what they see in local variables, which the
 * tests read after the destructor has joined the thread or after the result has come back through
 * the main queue.
 */
#include "platform/serial_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/main_queue_fixture.h"

namespace larkspire::platform {
namespace {

using namespace std::chrono_literals;
using SerialQueueTest = testing::MainQueueTest;

TEST_F(SerialQueueTest, RunsTasksOneAtATimeInOrderOnItsOwnNamedThread) {
    // Needs no lock: the tasks append one after another on the queue's thread, and the test reads
    // it only after the join.
    std::vector<int> order;
    std::atomic<int> running{0};
    bool overlapped = false;
    bool onQueueThread = true;
    std::string threadName;
    {
        SerialQueue queue("com.quendal.larkspire.test");
        for (int i = 0; i < 200; ++i) {
            queue.post([&, i] {
                // The count goes above 1 only if a second task starts before the first has reached
                // its decrement.
                if (++running > 1)
                    overlapped = true;
                if (!queue.isCurrent() || MainQueue::isMainThread())
                    onQueueThread = false;
                if (i == 0) {
                    char name[16] = {};
                    pthread_getname_np(pthread_self(), name, sizeof name);
                    threadName = name;
                }
                order.push_back(i);
                --running;
            });
        }
        EXPECT_FALSE(queue.isCurrent());
    }  // the destructor runs what was posted before joining
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_FALSE(overlapped);
    EXPECT_TRUE(onQueueThread);
    // Linux keeps 15 characters of a thread name plus the NUL, so the longer name given above is
    // cut after "lar".
    EXPECT_EQ(threadName, "com.quendal.lar");
}

TEST_F(SerialQueueTest, ResultsHopBackToTheMainQueue) {
    SerialQueue queue("worker");
    int result = 0;
    bool deliveredOnMain = false;
    queue.post([&] {
        int computed = 6 * 7;
        // computed is copied because the outer task may have returned by the time this one runs.
        MainQueue::post([&, computed] {
            deliveredOnMain = MainQueue::isMainThread();
            result = computed;
        });
    });
    ASSERT_TRUE(runUntil([&] { return result != 0; }));
    EXPECT_EQ(result, 42);
    EXPECT_TRUE(deliveredOnMain);
}

TEST_F(SerialQueueTest, TasksPostedByTasksDuringShutdownStillRun) {
    std::atomic<int> ran{0};
    {
        SerialQueue queue("chain");
        queue.post([&] {
            // The pause gives the destructor time to start, so the second task is posted while the
            // queue is already shutting down.
            std::this_thread::sleep_for(20ms);
            ++ran;
            queue.post([&] { ++ran; });
        });
    }
    EXPECT_EQ(ran.load(), 2);
}

TEST_F(SerialQueueTest, DestroyingTheQueueFromItsOwnTaskAborts) {
    // Joining its own thread would deadlock; it fails loudly instead.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The sleep keeps the process alive until the queue's thread aborts. If no abort came, the
    // statement would finish and the death test would fail.
    EXPECT_DEATH(
        {
            auto* queue = new SerialQueue("self-destroying");
            queue->post([queue] { delete queue; });
            std::this_thread::sleep_for(10s);
        },
        "destroyed by its own task");
}

}  // namespace
}  // namespace larkspire::platform
