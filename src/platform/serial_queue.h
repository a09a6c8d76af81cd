// A serial background queue: one named thread running tasks in FIFO order.
// Results go back with MainQueue::post.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/main_queue.h"

namespace larkspire::platform {

class SerialQueue {
  public:
    explicit SerialQueue(std::string label);
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;
    // Runs the tasks already posted, then joins the thread.
    ~SerialQueue();

    void post(Task task);
    const std::string& label() const { return label_; }
    // True on this queue's own thread.
    bool isCurrent() const;

  private:
    void run();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace larkspire::platform
