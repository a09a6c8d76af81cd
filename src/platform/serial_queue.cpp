/*
 * Runs posted tasks one after another on a thread the queue owns. post and the destructor change
 * tasks_ and stopping_ under mutex_, then signal wake_, on which run waits.
 */
#include "platform/serial_queue.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace larkspire::platform {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
    if (isCurrent()) {
        std::fprintf(stderr, "larkspire: SerialQueue \"%s\" destroyed by its own task\n",
                     label_.c_str());
        std::abort();
    }
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so the worker cannot miss it between testing the condition and going
        // to sleep.
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void SerialQueue::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

bool SerialQueue::isCurrent() const {
    return std::this_thread::get_id() == thread_.get_id();
}

void SerialQueue::run() {
    // Thread names are limited to 15 bytes; the label's start is enough to spot it.
    ::pthread_setname_np(::pthread_self(), label_.substr(0, 15).c_str());
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            // Emptiness is tested rather than stopping_, so a task posted by another task during
            // shutdown still runs.
            if (tasks_.empty())
                return;  // stopping, and everything posted has run
            // Moved out so that it runs without the lock held; otherwise a task calling post would
            // deadlock.
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        if (task)
            task();
    }
}

}  // namespace larkspire::platform
