/*
 * Keeps the times of recent exits and uses how many remain as the index of the next delay.
 */
#include "app/restart_backoff.h"

#include <algorithm>

namespace larkspire::app {

std::optional<int> RestartBackoff::next(Clock::time_point at) {
    std::erase_if(exits_, [&](Clock::time_point e) { return at - e >= window; });
    // Counted before this exit is added, so the first one reads delays[0], 2 seconds.
    const std::size_t earlier = exits_.size();
    exits_.push_back(at);
    if (earlier < delays.size())
        return delays[earlier];
    return std::nullopt;
}

int RestartBackoff::recent(Clock::time_point at) const {
    return static_cast<int>(std::count_if(exits_.begin(), exits_.end(),
                                          [&](Clock::time_point e) { return at - e < window; }));
}

}  // namespace larkspire::app
