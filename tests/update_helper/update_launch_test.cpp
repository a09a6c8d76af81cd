/*
 * Tests how an update on trial is judged at the very start of a launch, before the application
 * takes the data directory. A test stores a trial record, calls `UpdateLaunch::early`, and then
 * checks its return value, the verdict and the files it left behind. True lets the launch go on;
 * false means a rollback helper has taken over. The verdict and the log sink belong to the whole
 * process, so the fixture resets them around each test. A shell script plays the helper and a
 * child process plays a rival holder of the lock, so the files and processes are real.
 */
#include "update_helper/update_launch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/file_lock.h"
#include "support/temp_dir.h"
#include "update/update_log.h"
#include "update_helper/lock_file.h"

namespace larkspire::update_helper {
namespace {

namespace fs = std::filesystem;
using testing::readTextFile;
using testing::writeTextFile;
using update::UpdateLog;
using AtLaunch = UpdateTrialClient::AtLaunch;

constexpr const char* kRunning = "2.0.0";

// "yyyy-MM-dd HH:mm:ss"
bool isTimeStamp(const std::string& text) {
    // Each 'd' stands for one digit and every other character must match itself. This checks the
    // shape, not the calendar: "9999-99-99 99:99:99" passes.
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    // Equal lengths are what make indexing `text` with the positions of `shape` valid below.
    if (text.size() != shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i])
            return false;
    }
    return true;
}

// A data directory on trial with version 2.0.0, a log folder, and a stand-in
// for this executable that reports how it was started as a rollback helper.
// Lines that reach the process's own update log sink are collected.
class UpdateLaunchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dataDir());
        // The script writes one argument per line next to itself, at the path `reported()` names.
        // The rename at the end makes the report appear complete, so a test polling for it cannot
        // read half a file.
        writeTextFile(helper(),
                      "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args.tmp\"\n"
                      "mv \"$0.args.tmp\" \"$0.args\"\n");
        fs::permissions(helper(), fs::perms::owner_all);
        // The verdict outlives a single test, so one left by an earlier test would break the
        // checks that expect `nullopt`.
        UpdateLaunch::verdict().reset();
        previousSink_ = UpdateLog::sink();
        UpdateLog::sink() = [this](const std::string& line) { lines_.push_back(line); };
    }

    void TearDown() override {
        // The sink installed by `SetUp` captures `this`, so it has to be replaced before the
        // fixture is destroyed.
        UpdateLog::sink() = previousSink_;
        UpdateLaunch::verdict().reset();
        if (holder_) {
            holder_->signal(SIGKILL);
            holder_->waitFor(std::chrono::seconds(5));
        }
    }

    fs::path dataDir() const { return temp_ / "data"; }
    fs::path logDir() const { return temp_ / "logs"; }
    fs::path updateLog() const { return logDir() / "update.log"; }
    fs::path helper() const { return temp_ / "Larkspire"; }
    fs::path reported() const { return temp_ / "Larkspire.args"; }

    // `launches` is the number of earlier starts already counted. With 0 the next launch is
    // counted and watched; with 3 the trial has failed. A `toVersion` other than the running 2.0.0
    // makes the record stale.
    void storeTrial(std::int64_t launches, const std::string& toVersion = kRunning) {
        TrialRecord record;
        record.fromVersion = "1.0.0";
        record.toVersion = toVersion;
        record.appPath = (temp_ / "Larkspire.app").string();
        record.backupPath = (temp_ / ".Larkspire-1.0.0.app").string();
        record.started = update::Date{1'700'000'000};
        record.launches = launches;
        ASSERT_TRUE(files_.write(record, files_.trial()));
    }

    // Passes the launch arguments and application path that a rollback plan is expected to repeat.
    // An empty `executable` makes starting the helper fail.
    bool early(const std::string& executable) {
        return UpdateLaunch::early(dataDir(), logDir(), kRunning,
                                   {"--data-dir", dataDir().string()},
                                   {(temp_ / "Larkspire.app").string(), executable});
    }

    // Another process holds the data directory's lock until the test ends.
    void holdDataLock() {
        writeTextFile(files_.dataLock(), "");
        fs::permissions(files_.dataLock(), fs::perms::owner_read | fs::perms::owner_write);
        platform::SpawnOptions options;
        options.executable = "/bin/sh";
        // With `sh -c`, the argument after the script becomes `$0`, here the lock file. The lock
        // belongs to descriptor 9, which `sleep` inherits through `exec`, so it lasts as long as
        // this one process, at most 30 seconds, and killing the child releases it.
        options.arguments = {"-c", "exec 9>>\"$0\" && flock -x 9 && exec sleep 30",
                             files_.dataLock().string()};
        options.environment = {"PATH=/usr/bin:/bin"};
        auto child = platform::ChildProcess::spawn(std::move(options));
        ASSERT_TRUE(child.ok()) << child.error().message;
        holder_ = std::move(child.value());
        // The child locks the file some time after `spawn` returns, so poll for up to 5 seconds
        // (200 times 25 ms) before the test relies on the lock.
        for (int i = 0; i < 200 && !platform::isFlockHeld(files_.dataLock()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ASSERT_TRUE(platform::isFlockHeld(files_.dataLock()));
    }

    // Gives a separately running process up to 10 seconds (200 times 50 ms) to produce the file.
    bool waitForFile(const fs::path& file) const {
        for (int i = 0; i < 200; ++i) {
            if (fs::exists(file))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    testing::TempDir temp_;
    // Initialised from `temp_`, so it must stay declared after it.
    UpdateFiles files_{temp_ / "data"};
    std::vector<std::string> lines_;
    update::UpdateLogSink previousSink_;
    std::unique_ptr<platform::ChildProcess> holder_;
};

TEST_F(UpdateLaunchTest, WithoutATrialNothingIsTouched) {
    EXPECT_TRUE(UpdateLaunch::early(dataDir(), logDir(), kRunning, {}));
    EXPECT_EQ(UpdateLaunch::verdict(), std::nullopt);
    EXPECT_FALSE(fs::exists(files_.dataLock()));
    EXPECT_FALSE(fs::exists(files_.dir()));
    EXPECT_FALSE(fs::exists(logDir()));
}

TEST_F(UpdateLaunchTest, ADataDirectoryHeldByAnotherProcessIsLeftAlone) {
    // Three launches would trigger a rollback if the record were judged, so an unchanged record
    // and no plan show that the held lock comes first.
    storeTrial(3);
    holdDataLock();
    const std::string before = readTextFile(files_.trial());

    EXPECT_TRUE(early(helper().string()));
    EXPECT_EQ(UpdateLaunch::verdict(), std::nullopt);
    EXPECT_EQ(readTextFile(files_.trial()), before) << "the launch is not counted";
    EXPECT_FALSE(fs::exists(files_.plan()));
}

TEST_F(UpdateLaunchTest, ALockFileThatCannotBeOpenedIsLeftAlone) {
    storeTrial(0);
    fs::create_directories(files_.dataLock());  // a folder where the lock file belongs
    EXPECT_TRUE(early(helper().string()));
    EXPECT_EQ(UpdateLaunch::verdict(), std::nullopt);
    EXPECT_EQ(files_.readTrial()->launches, 0);
}

TEST_F(UpdateLaunchTest, ALaunchOnTrialIsCountedAndTheLockReleased) {
    storeTrial(0);
    EXPECT_TRUE(early(helper().string()));
    EXPECT_EQ(UpdateLaunch::verdict(), AtLaunch::watching(true, 180));
    EXPECT_EQ(files_.readTrial()->launches, 1);
    EXPECT_EQ(files_.readTrial()->appPID, ::getpid());

    platform::FileLock dataLock(files_.dataLock());
    // The result has two layers: `ok()` says the attempt itself worked, and the value says whether
    // the lock was obtained.
    auto taken = dataLock.tryLock();
    ASSERT_TRUE(taken.ok());
    EXPECT_TRUE(*taken) << "the data directory is free again for the application";
}

TEST_F(UpdateLaunchTest, ItsLinesGoToTheUpdateLogAndTheSinkComesBack) {
    storeTrial(2, "2.1.0");
    EXPECT_TRUE(early(helper().string()));
    EXPECT_EQ(UpdateLaunch::verdict(), AtLaunch::none());
    EXPECT_FALSE(fs::exists(files_.trial()));

    const std::string text = readTextFile(updateLog());
    EXPECT_TRUE(isTimeStamp(text.substr(0, 19))) << text;
    // Comparing the whole remainder, newline included, also proves that exactly one line was
    // written.
    EXPECT_EQ(text.substr(19), " [desktop] 自动更新：清理 2.1.0 的试用记录（当前运行 2.0.0）\n");
    // While `early` ran, its line went to the file and not to the process's sink; the call below
    // shows that the sink is back in place.
    EXPECT_TRUE(lines_.empty());
    UpdateLog::log("afterwards");
    EXPECT_EQ(lines_, std::vector<std::string>{std::string(UpdateLog::kPrefix) + "afterwards"});
}

TEST_F(UpdateLaunchTest, AFailedTrialStartsTheRollbackHelperAndStopsTheLaunch) {
    storeTrial(3);
    EXPECT_FALSE(early(helper().string()));
    EXPECT_EQ(UpdateLaunch::verdict(), AtLaunch::rollbackNow("新版本前 3 次打开都没有正常启动"));

    const auto plan = files_.read<InstallPlan>(files_.plan());
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->appPath, (temp_ / "Larkspire.app").string());
    EXPECT_EQ(plan->fromVersion, "1.0.0");
    EXPECT_EQ(plan->toVersion, kRunning);
    EXPECT_EQ(plan->reason, "新版本前 3 次打开都没有正常启动");
    EXPECT_EQ(plan->launchArgs, (std::vector<std::string>{"--data-dir", dataDir().string()}));
    EXPECT_EQ(plan->logPath, updateLog().string());
    // The helper runs on its own after `early` returns, so its report may arrive later.
    ASSERT_TRUE(waitForFile(reported()));
    EXPECT_EQ(readTextFile(reported()), "--update-helper\nrollback\n" + dataDir().string() + "\n");
    EXPECT_NE(readTextFile(updateLog())
                  .find("新版本 2.0.0 没有通过验证（新版本前 3 "
                        "次打开都没有正常启动），交给更新助手恢复到 1.0.0\n"),
              std::string::npos);
}

TEST_F(UpdateLaunchTest, ARollbackHelperThatCannotStartLetsTheLaunchGoOn) {
    storeTrial(3);
    EXPECT_TRUE(early(""));
    // The trial has failed, yet the verdict is `none` and not `rollbackNow`, and no plan stays
    // behind for a helper that never ran.
    EXPECT_EQ(UpdateLaunch::verdict(), AtLaunch::none()) << "not tried again in this run";
    EXPECT_FALSE(fs::exists(files_.plan()));
    EXPECT_NE(readTextFile(updateLog())
                  .find(std::string("无法启动更新助手（") + std::strerror(ENOENT) + "）\n"),
              std::string::npos);
}

TEST(RunningAppTest, OutsideABundleTheExecutablesFolderStandsForIt) {
    const UpdateLaunch::RunningApp app = UpdateLaunch::RunningApp::current();
    // On Linux this link leads to the running test binary, which lies outside any bundle, so its
    // parent folder is the expected `appPath`.
    const fs::path self = fs::canonical("/proc/self/exe");
    EXPECT_EQ(app.executable, self.string());
    EXPECT_EQ(app.appPath, self.parent_path().string());
}

}  // namespace
}  // namespace larkspire::update_helper
