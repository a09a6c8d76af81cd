/*
 * Tests that a weak pointer follows the life of the object that holds its factory: it turns null
 * when the owner is destroyed or the factory is invalidated, and a callback bound through it then
 * does nothing. The callback is tried by a direct call and by posting it to the main queue, where
 * the owner dies between the post and the turn of the loop.
 */
#include "platform/weak_ptr.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "platform/main_queue.h"
#include "support/main_queue_fixture.h"

namespace larkspire::platform {
namespace {

using namespace std::chrono_literals;

struct Owner {
    int calls = 0;
    int lastValue = 0;
    void receive(int value) {
        ++calls;
        lastValue = value;
    }
    // Built with this, so a pointer from the factory compares equal to the address of the
    // enclosing Owner.
    WeakPtrFactory<Owner> weakFactory{this};
};

TEST(WeakPtrTest, PointsAtTheOwnerWhileItLivesAndNullAfterwards) {
    WeakPtr<Owner> weak;
    EXPECT_FALSE(weak);
    {
        Owner owner;
        weak = owner.weakFactory.weakPtr();
        ASSERT_TRUE(weak);
        EXPECT_EQ(weak.get(), &owner);
        WeakPtr<Owner> copy = weak;
        EXPECT_EQ(copy.get(), &owner);
    }
    EXPECT_FALSE(weak);
    EXPECT_EQ(weak.get(), nullptr);
}

TEST(WeakPtrTest, InvalidateDropsOldPointersButNewOnesWork) {
    Owner owner;
    auto before = owner.weakFactory.weakPtr();
    owner.weakFactory.invalidate();
    EXPECT_FALSE(before);
    auto after = owner.weakFactory.weakPtr();
    EXPECT_EQ(after.get(), &owner);
}

TEST(WeakPtrTest, BindWeakCallsThroughOnlyWhileTheOwnerLives) {
    auto owner = std::make_unique<Owner>();
    std::function<void(int)> callback =
        bindWeak(owner->weakFactory.weakPtr(), [](Owner& self, int value) { self.receive(value); });
    callback(5);
    EXPECT_EQ(owner->calls, 1);
    EXPECT_EQ(owner->lastValue, 5);
    owner.reset();
    callback(6);  // must be a no-op, not a use after free (ASan checks this)
}

using WeakPtrMainQueueTest = testing::MainQueueTest;

TEST_F(WeakPtrMainQueueTest, PostedCallbackForADestroyedOwnerDoesNothing) {
    auto owner = std::make_unique<Owner>();
    bool laterRan = false;
    MainQueue::post(bindWeak(owner->weakFactory.weakPtr(), [](Owner& self) { self.receive(1); }));
    MainQueue::post([&] { laterRan = true; });
    // The owner goes before the loop is turned, so the bound callback meets a dead owner; laterRan
    // then ends the wait.
    owner.reset();
    ASSERT_TRUE(runUntil([&] { return laterRan; }));
}

}  // namespace
}  // namespace larkspire::platform
