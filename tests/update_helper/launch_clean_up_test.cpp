/*
 * Runs UpdateLaunch::cleanUp over one set of leftovers and checks which of them survive. The set
 * holds part-written files named after a dead process, after this process and after none, along
 * with a failed bundle and the staged one. Each test then adds one circumstance, such as a trial
 * record, a held helper lock or a fresh plan, which decides how much the clean-up may remove.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "update_helper/update_launch.h"
#include "update_helper_fixture.h"

namespace larkspire::update_helper {
namespace {

using namespace testing;

// What the launch-time clean-up removes beside the bundle, in the update
// folder and beside the databases, and what it must leave.
class LaunchCleanUpTest : public HelperTest {
  protected:
    void SetUp() override {
        HelperTest::SetUp();
        files().ensure();
        // The process id in a file name decides its fate: a dead writer's file is rubbish, a live
        // writer's file may still be in use.
        gone_ = std::to_string(deadPid());
        own_ = std::to_string(::getpid());
        for (const fs::path& file : writtenByProcesses())
            writeTextFile(file, "part");
        makeBundle(failed(), "1.2.0");
    }

    fs::path failed() const { return apps_ / ".Larkspire-1.2.0-failed.app"; }
    fs::path stale(const std::string& name) const { return files().dir() / name; }
    // Tests index into this list, so the order counts: 0 and 3 belong to the dead process, 1 and 4
    // to this one, and 2 names no process id.
    std::vector<fs::path> writtenByProcesses() const {
        return {stale(".trial.json." + gone_ + ".tmp"), stale(".trial.json." + own_ + ".tmp"),
                stale(".state.json.notapid.tmp"), dataDir_ / (".larkspire.db.restore-" + gone_),
                dataDir_ / (".larkspire.db.restore-" + own_)};
    }
    void cleanUp() { UpdateLaunch::cleanUp(files(), app(), update::Date::now()); }

    std::string gone_;
    std::string own_;
};

TEST_F(LaunchCleanUpTest, RemovesWhatGoneProcessesWroteAndLeavesTheRest) {
    cleanUp();
    const auto written = writtenByProcesses();
    EXPECT_FALSE(fs::exists(written[0])) << "its writer is gone";
    EXPECT_TRUE(fs::exists(written[1])) << "its writer lives";
    EXPECT_TRUE(fs::exists(written[2])) << "no process named";
    EXPECT_FALSE(fs::exists(written[3])) << "a clone of a gone restore";
    EXPECT_TRUE(fs::exists(written[4])) << "a restore at work";
    EXPECT_FALSE(fs::exists(failed()));
    EXPECT_TRUE(logged("清理上次更新留下的 .Larkspire-1.2.0-failed.app"));
    EXPECT_FALSE(fs::exists(staged())) << "no trial, no plan: nothing is about to install it";
}

TEST_F(LaunchCleanUpTest, NeverRemovesTheOnlyCopyOfThePreviousVersion) {
    // A trial whose previous version still lies under the staged name.
    fs::remove_all(staged());
    // The staged name now holds 1.3.0, the trial's fromVersion, so it is the way back and must
    // stay. The failed 1.2.0 bundle is no part of the trial and still goes.
    makeBundle(staged(), "1.3.0");
    TrialRecord trial;
    trial.fromVersion = "1.3.0";
    trial.toVersion = "1.4.0";
    trial.appPath = app().string();
    trial.backupPath = backup().string();
    ASSERT_TRUE(files().write(trial, files().trial()));
    cleanUp();
    EXPECT_EQ(versionOf(staged()), "1.3.0");
    EXPECT_FALSE(fs::exists(failed()));

    // A record that cannot be read keeps every bundle.
    makeBundle(failed(), "1.2.0");
    // A lone brace does not parse, so nothing tells which bundle the trial depends on, and even
    // the failed one is kept.
    writeTextFile(files().trial(), "{");
    cleanUp();
    EXPECT_TRUE(fs::exists(staged()));
    EXPECT_TRUE(fs::exists(failed()));
}

TEST_F(LaunchCleanUpTest, LeavesEverythingToAHelperAtWorkAndBundlesToOneAboutToStart) {
    // With the lock held the whole clean-up stands back: even the dead process's files stay, which
    // the first test sees removed.
    holdLock(files().helperLock());
    cleanUp();
    for (const fs::path& file : writtenByProcesses())
        EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::exists(failed()));
}

TEST_F(LaunchCleanUpTest, AFreshPlanKeepsTheBundles) {
    writePlan(plan());
    cleanUp();
    // The plan protects only bundles; the dead process's file goes as usual.
    EXPECT_FALSE(fs::exists(writtenByProcesses()[0]));
    EXPECT_TRUE(fs::exists(failed()));
    EXPECT_TRUE(fs::exists(staged()));
}

}  // namespace
}  // namespace larkspire::update_helper
