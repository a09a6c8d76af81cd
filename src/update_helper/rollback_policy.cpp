#include "update_helper/rollback_policy.h"

#include <cmath>
#include <cstdio>

namespace larkspire::update_helper {

namespace RollbackPolicy {

namespace {

// The deadline as a whole number of seconds, the fraction dropped. A value
// beyond any integer type is still written in full; one that is no number at
// all keeps its usual short name.
std::string wholeSeconds(double seconds) {
    if (std::isnan(seconds))
        return "nan";
    if (std::isinf(seconds))
        return seconds > 0 ? "inf" : "-inf";
    const double whole = std::trunc(seconds);
    if (whole == 0)
        return "0";  // never "-0"
    char text[400];  // the largest double has 309 digits
    std::snprintf(text, sizeof text, "%.0f", whole);
    return text;
}

}  // namespace

std::string tooManyLaunchesReason() {
    return "新版本前 " + std::to_string(maxLaunches) + " 次打开都没有正常启动";
}

TrialDecision decide(const TrialRecord& trial,
                     update::Date now,
                     update::Date watchStart,
                     std::optional<bool> appAlive) {
    if (trial.healthy)
        return TrialDecision::commit();
    if (trial.launches > maxLaunches)
        return TrialDecision::rollback(tooManyLaunchesReason());
    if (appAlive && !*appAlive) {
        if (trial.quitByUser)
            return TrialDecision::deferToNextLaunch();
        return TrialDecision::rollback("新版本启动后意外退出");
    }
    if (now - watchStart >= trial.deadline) {
        return TrialDecision::rollback("新版本的后台服务 " + wholeSeconds(trial.deadline) +
                                       " 秒内没有就绪");
    }
    return TrialDecision::wait();
}

}  // namespace RollbackPolicy

}  // namespace larkspire::update_helper
