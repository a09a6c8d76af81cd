/*
 * Runs rows of trial state through RollbackPolicy::decide and compares the verdicts, then checks
 * when two TrialDecision values count as equal. recordFor turns a row into a record, while the
 * time and the liveness of the application go to decide as separate arguments. Several rows meet
 * more than one condition at once, so together they fix the order of the checks: health, launch
 * count, a dead application, then the deadline.
 */
#include "update_helper/rollback_policy.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace larkspire::update_helper {
namespace {

using update::Date;

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
    const char* name;
    std::int64_t launches;
    bool healthy;
    bool quitByUser;
    double deadline;
    // Empty means there is no process to test. Neither a crash nor a quit by the user can then be
    // concluded, and the deadline alone decides, even with quitByUser set.
    std::optional<bool> appAlive;
    double elapsed;  // seconds from the watch start to now
    TrialDecision expected;
};

TrialRecord recordFor(const Case& c) {
    TrialRecord trial;
    trial.fromVersion = "1.0.0";
    trial.toVersion = "2.0.0";
    trial.launches = c.launches;
    trial.healthy = c.healthy;
    trial.quitByUser = c.quitByUser;
    trial.deadline = c.deadline;
    return trial;
}

TEST(RollbackPolicyTest, DecidesInItsOrder) {
    const std::string tooMany = "新版本前 3 次打开都没有正常启动";
    const std::string crashed = "新版本启动后意外退出";
    // Takes the seconds as text so that a row spells out the exact digits it expects: a deadline
    // of 180.9 must read 180, and -0.5 must read 0 without a minus sign.
    const auto late = [](const char* seconds) {
        return TrialDecision::rollback(std::string("新版本的后台服务 ") + seconds +
                                       " 秒内没有就绪");
    };
    // The launch limit lies between the third and fourth rows' counts: 3 launches still wait, 4
    // roll back. The deadline itself already counts as late, so 180 of 180 seconds rolls back and
    // 179.999 does not. 1e20 is above the largest 64-bit integer, about 9.2e18, so its text cannot
    // come from a plain integer conversion.
    const Case cases[] = {
        // Health first, before the launch count, a dead process and the deadline.
        {"healthy after seven launches", 7, true, false, 180, false, 1000, TrialDecision::commit()},
        {"third launch", 3, false, false, 180, true, 10, TrialDecision::wait()},
        {"fourth launch", 4, false, false, 180, true, 10, TrialDecision::rollback(tooMany)},
        {"launch count before a dead app", 4, false, true, 180, false, 10,
         TrialDecision::rollback(tooMany)},
        {"no app to test, in time", 1, false, false, 180, std::nullopt, 179.5,
         TrialDecision::wait()},
        {"no app to test, late", 1, false, true, 180, std::nullopt, 180, late("180")},
        {"quit by the user, even after the deadline", 1, false, true, 180, false, 500,
         TrialDecision::deferToNextLaunch()},
        {"died on its own", 2, false, false, 180, false, 1, TrialDecision::rollback(crashed)},
        {"exactly at the deadline", 1, false, false, 180, true, 180, late("180")},
        {"just before the deadline", 1, false, false, 180, true, 179.999, TrialDecision::wait()},
        {"fraction of the deadline dropped in the text", 1, false, false, 180.9, true, 181,
         late("180")},
        {"the record's own deadline", 1, false, false, 10, true, 10, late("10")},
        {"a deadline beyond any integer", 1, false, false, 1e20, true, 2e20,
         late("100000000000000000000")},
        {"a negative deadline", 1, false, false, -0.5, true, 0, late("0")},
        {"an endless deadline", 1, false, false, kInf, true, 1e300, TrialDecision::wait()},
        {"a deadline below everything", 1, false, false, -kInf, true, 0, late("-inf")},
    };
    const Date start{1'700'000'000.25};
    for (const Case& c : cases) {
        const TrialDecision decision =
            RollbackPolicy::decide(recordFor(c), start + c.elapsed, start, c.appAlive);
        EXPECT_EQ(decision, c.expected)
            << c.name << ": got kind " << static_cast<int>(decision.kind) << " \""
            << decision.reason << "\"";
    }
}

TEST(RollbackPolicyTest, DecisionsCompareByCaseAndReason) {
    EXPECT_EQ(TrialDecision::rollback("a"), TrialDecision::rollback("a"));
    EXPECT_NE(TrialDecision::rollback("a"), TrialDecision::rollback("b"));
    // The kind must count by itself: a rollback with an empty reason is still a different decision
    // from waiting.
    EXPECT_NE(TrialDecision::rollback(""), TrialDecision::wait());
    EXPECT_NE(TrialDecision::wait(), TrialDecision::commit());
    EXPECT_NE(TrialDecision::commit(), TrialDecision::deferToNextLaunch());
}

}  // namespace
}  // namespace larkspire::update_helper
