// The main queue: a strict FIFO of tasks drained on the GLib default main
// context, which is the application's one main loop. post() is safe from any
// thread; everything else runs on the main thread. Timers and posted tasks also
// run inside nested loops (modal dialogs, runUntil), as the run loop's do.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace larkspire::platform {

using Task = std::function<void()>;

class MainQueue {
  public:
    // Makes the calling thread the main thread. main() calls it first; test
    // fixtures call it too. Calling it again from the same thread is harmless.
    static void bindToCurrentThread();
    static bool isMainThread();
    static void assertMainThread();  // aborts with a message when called elsewhere

    // Appends a task; tasks run in the order posted, one per dispatch.
    static void post(Task task);

    // Turns the main context (nested if a loop already runs) until done() is true
    // or the timeout passes; returns done()'s last value. Main thread only.
    static bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    // Turns the main context for the given time (tests and synchronous waits).
    static void runFor(std::chrono::milliseconds duration);
};

// A main-thread timer. Destroying or stopping it cancels a pending fire, so a
// Timer member never calls into a destroyed owner.
class Timer {
  public:
    Timer() = default;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer();

    // Fires once after delay (replacing a pending start).
    void startOneShot(std::chrono::milliseconds delay, Task task);
    // Fires every interval until stopped (replacing a pending start).
    void startRepeating(std::chrono::milliseconds interval, Task task);
    void stop();
    bool isRunning() const { return sourceId_ != 0; }

  private:
    struct State;
    void start(std::chrono::milliseconds delay, Task task, bool repeating);
    unsigned sourceId_ = 0;
    State* state_ = nullptr;
};

// Fire-and-forget delayed task on the main queue. The task must guard its owner
// itself (bindWeak); prefer a Timer member where the owner can cancel.
void postDelayed(std::chrono::milliseconds delay, Task task);

}  // namespace larkspire::platform
