// How long to wait before restarting a backend that ended unexpectedly: 2, 10
// and 30 seconds for the first three ends within ten minutes, then no more
// automatic restarts until old ends age out or the user resets it.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <vector>

namespace larkspire::app {

class RestartBackoff {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::array<int, 3> delays{2, 10, 30};  // seconds
    static constexpr std::chrono::seconds window{600};

    // Records an exit at `at` and gives the delay in seconds before the
    // automatic restart, or nothing when no automatic restart should follow.
    std::optional<int> next(Clock::time_point at);
    // Exits less than `window` before `at`; changes nothing.
    int recent(Clock::time_point at) const;
    void reset() { exits_.clear(); }

  private:
    std::vector<Clock::time_point> exits_;  // oldest first
};

}  // namespace larkspire::app
