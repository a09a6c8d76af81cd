#include "crash_matrix.h"

#include <gtest/gtest.h>

#include <iostream>

#include "support/temp_dir.h"

namespace larkspire::update_helper::crash {
namespace {

// Every point of each job, each followed by the next launch: the counts are
// printed, and every point must end as the job run whole or not at all.
class CrashMatrixTest : public ::testing::TestWithParam<Job> {
  protected:
    larkspire::testing::TempDir temp_;
};

TEST_P(CrashMatrixTest, EveryKillPointEndsAsAWholeRunOrNoRun) {
    if (!fs::exists(kStrace))
        GTEST_SKIP() << "strace is not installed";
    const Scene scene(temp_ / "scene", CRASH_STAND_IN);
    const Summary summary = drive(scene, GetParam());
    std::cout << "crash matrix, " << jobName(GetParam()) << ": " << summary.driven
              << " points driven, " << summary.recovered << " fully recovered\n";
    EXPECT_GT(summary.driven, 0);
    for (std::size_t i = 0; i < summary.failures.size() && i < 5; ++i) {
        const Outcome& failure = summary.failures[i];
        ADD_FAILURE() << "killed at " << failure.point.call << " #" << failure.point.nth << ": "
                      << failure.point.line << "\nended as:\n"
                      << failure.picture;
    }
    if (!summary.failures.empty())
        ADD_FAILURE() << "a whole run ends as:\n"
                      << summary.ends.done << "no run ends as:\n"
                      << summary.ends.notRun;
    EXPECT_EQ(summary.recovered, summary.driven);
}

INSTANTIATE_TEST_SUITE_P(Jobs,
                         CrashMatrixTest,
                         ::testing::Values(Job::install, Job::rollback, Job::commit, Job::watch),
                         [](const auto& info) { return std::string(jobName(info.param)); });

}  // namespace
}  // namespace larkspire::update_helper::crash
