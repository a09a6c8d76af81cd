// A GoogleTest fixture whose test body runs on the main queue's thread: it binds
// the main queue to the test thread and offers short ways to turn the loop.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "platform/main_queue.h"

namespace larkspire::testing {

class MainQueueTest : public ::testing::Test {
  protected:
    void SetUp() override { platform::MainQueue::bindToCurrentThread(); }

    // Turns the main loop until done() or the timeout; the result of done().
    static bool runUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return platform::MainQueue::runUntil(done, timeout);
    }
    static void runFor(std::chrono::milliseconds duration) {
        platform::MainQueue::runFor(duration);
    }
};

}  // namespace larkspire::testing
