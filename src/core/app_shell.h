// Termination. terminate() asks the delegate whether to end now or later,
// runs the will-terminate work (stop the backend, release the lock) and then
// ends the process. It never just leaves the main loop, so a quit requested
// inside a nested loop never returns into the code that ran the loop.
#pragma once

#include <functional>

namespace larkspire::core {

class TerminationDelegate {
  public:
    enum class Reply { now, later };
    virtual ~TerminationDelegate() = default;
    virtual Reply applicationShouldTerminate() = 0;
    virtual void applicationWillTerminate() = 0;
};

class AppShell {
  public:
    // exitProcess ends the process; tests record it instead.
    explicit AppShell(std::function<void(int)> exitProcess);
    AppShell(const AppShell&) = delete;
    AppShell& operator=(const AppShell&) = delete;

    void setDelegate(TerminationDelegate* delegate) { delegate_ = delegate; }
    // Runs before the process ends (flushing the session bus, …).
    void addBeforeExit(std::function<void()> task);

    // The quit request of every source: menu, signals, alerts, the update code.
    void terminate();
    // The answer to a terminate-later; true ends the process.
    void replyToApplicationShouldTerminate(bool shouldTerminate);

    bool terminationPending() const { return pending_; }
    bool terminated() const { return terminated_; }

  private:
    void finish();

    std::function<void(int)> exitProcess_;
    TerminationDelegate* delegate_ = nullptr;
    std::function<void()> beforeExit_;
    bool pending_ = false;
    bool terminated_ = false;
};

}  // namespace larkspire::core
