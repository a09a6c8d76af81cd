/*
 * Exercises the application's side of an update trial: counting a launch, taking over the watch,
 * reporting health, committing, and asking for a rollback. A test typically stores a trial record
 * in a temporary data directory, calls an UpdateTrialClient function and then looks at the record,
 * the bundles, the snapshot and the collected log lines. Much depends on whether the record names
 * a live helper process: with one, commit and rollback are left to it, and without one the
 * application acts itself. The last fixture puts a shell script in the helper's place to see how
 * it is started.
 */
#include "update_helper/trial_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "support/temp_dir.h"
#include "update/update_log.h"
#include "update_helper/rollback_policy.h"

namespace larkspire::update_helper {
namespace {

namespace fs = std::filesystem;
using testing::readTextFile;
using testing::writeTextFile;
using update::Date;
using update::UpdateLog;
using AtLaunch = UpdateTrialClient::AtLaunch;

constexpr const char* kRunning = "2.0.0";

// The sink receives whole lines, prefix included, so expected lines need it as well.
std::string logged(const std::string& line) {
    return std::string(UpdateLog::kPrefix) + line;
}

// Waits up to ten seconds for file to appear (detached children report late).
bool waitForFile(const fs::path& file) {
    // Polls 200 times at 50 milliseconds and returns as soon as the file exists, so the full wait
    // is spent just on a failure.
    for (int i = 0; i < 200; ++i) {
        if (fs::exists(file))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A data directory with an installed application, the previous version's
// bundle and a database snapshot beside it; helper processes are real sleeping
// children that run a bundle's "Contents/MacOS/Larkspire"; the update log is
// collected.
class TrialClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dataDir());
        fs::create_directories(app() / "Contents/MacOS");
        fs::create_directories(backup() / "Contents/MacOS");
        writeTextFile(backup() / "Contents/Info.plist", "old");
        fs::create_directories(snapshot());
        writeTextFile(snapshot() / "research.db", "data");
        fs::create_directories(temp_ / "Helper.app/Contents/MacOS");
        // A helper is recognized by its executable as well as by its identifier, so the program is
        // copied to a bundle path. A link might be reported as the program it points to.
        fs::copy_file("/usr/bin/sleep", temp_ / "Helper.app/Contents/MacOS/Larkspire");
        // The sink is shared by the whole process. The new one refers to this fixture, so the
        // previous one has to be put back before the fixture is destroyed.
        previousSink_ = UpdateLog::sink();
        UpdateLog::sink() = [this](const std::string& line) { lines_.push_back(line); };
    }

    // The sink goes back first, so nothing is collected while the children end. Killing and
    // waiting leaves no sleeping process or zombie for the next test.
    void TearDown() override {
        UpdateLog::sink() = previousSink_;
        for (auto& child : children_) {
            child->signal(SIGKILL);
            child->waitFor(std::chrono::seconds(5));
        }
    }

    fs::path dataDir() const { return temp_ / "data"; }
    fs::path app() const { return temp_ / "Applications/Larkspire.app"; }
    // Hidden and beside the application: a commit accepts a backup in this form and refuses the
    // other places tried further down.
    fs::path backup() const { return temp_ / "Applications/.Larkspire-1.0.0.app"; }
    fs::path snapshot() const { return files_.snapshots() / "1700000000-42-0a1b2c3d"; }

    // A record fit for a commit: its paths lead to the bundles and the snapshot made in SetUp. It
    // starts with no launches counted, no health and no helper, and the tests change what they
    // need.
    TrialRecord trial(std::string toVersion = kRunning) const {
        TrialRecord record;
        record.fromVersion = "1.0.0";
        record.toVersion = std::move(toVersion);
        record.appPath = app().string();
        record.backupPath = backup().string();
        record.snapshotFiles = {"research.db"};
        record.started = Date{1'700'000'000.5};
        record.deadline = 180;
        record.launchArgs = {"--data-dir", dataDir().string()};
        record.snapshotDir = snapshot().string();
        return record;
    }

    // ASSERT_TRUE leaves just this function when it fails; the calling test goes on.
    void store(const TrialRecord& record) { ASSERT_TRUE(files_.write(record, files_.trial())); }
    // The empty record is returned after the failure is reported, so a test can go on comparing
    // fields without reading an empty optional.
    TrialRecord stored() const {
        auto record = files_.readTrial();
        EXPECT_TRUE(record) << "no readable trial record";
        return record.value_or(TrialRecord{});
    }

    pid_t startProcess(const fs::path& executable) {
        platform::SpawnOptions options;
        options.executable = executable.string();
        // Seconds for sleep: long enough to count as alive during a test, and a limit on its life
        // if the cleanup does not happen.
        options.arguments = {"30"};
        options.environment = {"PATH=/usr/bin:/bin"};
        auto child = platform::ChildProcess::spawn(std::move(options));
        // The message is evaluated just when the check fails, so error() is not called on a
        // successful result.
        EXPECT_TRUE(child.ok()) << child.error().message;
        if (!child.ok())
            return -1;
        // The fixture owns the child from here on, and TearDown ends it. startHelper's newest
        // child is therefore children_.back(), which endedHelper relies on.
        children_.push_back(std::move(child.value()));
        return children_.back()->pid();
    }
    // An update helper at work: a live process of some bundle's main executable.
    pid_t startHelper() { return startProcess(temp_ / "Helper.app/Contents/MacOS/Larkspire"); }
    // The identifier of a helper that has ended and been reaped.
    pid_t endedHelper() {
        const pid_t pid = startHelper();
        children_.back()->signal(SIGKILL);
        // The wait matters: a killed child keeps its place in the process table until its parent
        // collects it.
        EXPECT_TRUE(children_.back()->waitFor(std::chrono::seconds(5)));
        return pid;
    }

    bool loggedLine(const std::string& line) const {
        return std::find(lines_.begin(), lines_.end(), logged(line)) != lines_.end();
    }

    testing::TempDir temp_;
    // Must come after temp_, since members are initialized in the order of their declaration.
    UpdateFiles files_{temp_ / "data"};
    std::vector<std::string> lines_;
    update::UpdateLogSink previousSink_;
    std::vector<std::unique_ptr<platform::ChildProcess>> children_;
};

TEST_F(TrialClientTest, HelperAliveOnlyForALiveProcessOfTheMainExecutable) {
    EXPECT_TRUE(UpdateTrialClient::helperAlive([&] {
        TrialRecord record = trial();
        record.helperPID = startHelper();
        return record;
    }()));

    struct Case {
        const char* name;
        std::optional<pid_t> pid;
    };
    // Zero and negative numbers need a check of their own: kill takes 0 for the caller's process
    // group and -1 for every process it may signal, so a bare probe would succeed. The last row is
    // a live process whose executable is not a bundle's main program, as happens when the system
    // gives an old identifier to something else.
    const Case cases[] = {
        {"no identifier", std::nullopt},
        {"zero", 0},
        {"negative", -1},
        {"ended and reaped", endedHelper()},
        {"another program under a reused identifier", startProcess("/usr/bin/sleep")},
    };
    for (const Case& c : cases) {
        TrialRecord record = trial();
        record.helperPID = c.pid;
        EXPECT_FALSE(UpdateTrialClient::helperAlive(record)) << c.name;
    }
}

TEST_F(TrialClientTest, AZombieHelperIsNotAlive) {
    const std::string executable = (temp_ / "Helper.app/Contents/MacOS/Larkspire").string();
    char arg0[] = "Larkspire";
    // sleep 0 ends at once. The process is spawned directly, so no ChildProcess object can collect
    // it before the test does.
    char arg1[] = "0";
    char* argv[] = {arg0, arg1, nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv, envp), 0);
    TrialRecord record = trial();
    record.helperPID = pid;
    // Not reaped until the waitpid below: it stays in the process table as a zombie.
    bool gone = false;
    // The helper may still be running at the first look, so this polls for up to four seconds, 200
    // times 20 milliseconds.
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = !UpdateTrialClient::helperAlive(record);
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
    // Signal 0 still succeeds for a zombie, so a test for existence alone would take this helper
    // for a live one.
    EXPECT_EQ(::kill(pid, 0), 0) << "the zombie is still there";
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// An ordinary launch outside a trial has to leave no trace, not even a lock file.
TEST_F(TrialClientTest, AtLaunchWithoutARecordTouchesNothing) {
    EXPECT_EQ(UpdateTrialClient::atLaunch(files_, kRunning, 4242), AtLaunch::none());
    EXPECT_FALSE(fs::exists(files_.lock())) << "no lock taken";
    EXPECT_FALSE(fs::exists(files_.trial()));
    EXPECT_TRUE(lines_.empty());
}

TEST_F(TrialClientTest, AtLaunchLeavesAnUndecodableRecordAsItIs) {
    files_.ensure();
    // Valid JSON, but launches is text where a number belongs, so it does not decode. The bytes
    // stay as they are instead of being replaced by a guess.
    const std::string bytes = R"({"toVersion":"2.0.0","launches":"many"})";
    writeTextFile(files_.trial(), bytes);
    EXPECT_EQ(UpdateTrialClient::atLaunch(files_, kRunning, 4242), AtLaunch::none());
    EXPECT_EQ(readTextFile(files_.trial()), bytes);
}

TEST_F(TrialClientTest, FirstLaunchWithAHelperWatching) {
    TrialRecord record = trial();
    record.helperPID = startHelper();
    // The backend and the quit belong to an earlier run of the application. The new launch must
    // clear both, or a crash of this run could pass for a quit by the user.
    record.backendPID = 777;
    record.quitByUser = true;
    store(record);

    // The false says that the application need not watch itself, because the helper does. The
    // launch count goes from 0 to 1 and the caller's process ID, 4242, is recorded.
    EXPECT_EQ(UpdateTrialClient::atLaunch(files_, kRunning, 4242), AtLaunch::watching(false, 180));
    const TrialRecord after = stored();
    EXPECT_EQ(after.launches, 1);
    EXPECT_EQ(after.appPID, 4242);
    EXPECT_EQ(after.helperPID, record.helperPID);
    EXPECT_EQ(after.backendPID, std::nullopt);
    EXPECT_FALSE(after.quitByUser);
}

TEST_F(TrialClientTest, LaunchWithoutALiveHelperWatchesItself) {
    TrialRecord record = trial();
    // The record names a helper that is gone, so the application takes over: atLaunch clears the
    // identifier and returns true with the record's own deadline of 60.5 seconds. The count goes
    // from 2 to 3, still within the limit.
    record.helperPID = endedHelper();
    record.launches = 2;
    record.deadline = 60.5;
    store(record);

    EXPECT_EQ(UpdateTrialClient::atLaunch(files_, kRunning, 4242), AtLaunch::watching(true, 60.5));
    const TrialRecord after = stored();
    EXPECT_EQ(after.launches, 3);
    EXPECT_EQ(after.helperPID, std::nullopt);
}

TEST_F(TrialClientTest, FourthLaunchWithoutHealthFailsTheTrial) {
    TrialRecord record = trial();
    // Three launches are behind it, so this one is the fourth and passes the limit. The old bundle
    // has to survive, because the rollback returns to it.
    record.launches = 3;
    store(record);

    EXPECT_EQ(UpdateTrialClient::atLaunch(files_, kRunning, 4242),
              AtLaunch::rollbackNow("新版本前 3 次打开都没有正常启动"));
    EXPECT_EQ(stored().launches, 4) << "the launch is counted before the verdict";
    EXPECT_TRUE(fs::exists(backup())) << "nothing is committed";
}

TEST_F(TrialClientTest, AHealthyTrialIsCommittedAtLaunchWhenNoHelperWatches) {
    TrialRecord record = trial();
    record.healthy = true;
    // This launch would be the sixth, past the limit, but health is looked at first and the trial
    // is committed. The commit deletes the record, the old bundle and the snapshot, and leaves the
    // installed application alone.
    record.launches = 5;
    store(record);

    EXPECT_EQ(UpdateTrialClient::atLaunch(files_, kRunning, 4242), AtLaunch::none());
    EXPECT_FALSE(fs::exists(files_.trial()));
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_FALSE(fs::exists(snapshot()));
    EXPECT_TRUE(fs::exists(app()));
    EXPECT_TRUE(loggedLine("更新到 2.0.0 完成，已删除旧版本 1.0.0 和数据库快照"));
}

TEST_F(TrialClientTest, AHealthyTrialWithAHelperIsLeftToTheHelper) {
    TrialRecord record = trial();
    record.healthy = true;
    // The count goes to 4 without a rollback, again because of health. The deletion is left to the
    // helper, so that two processes do not commit the same trial.
    record.launches = 3;
    record.helperPID = startHelper();
    store(record);

    EXPECT_EQ(UpdateTrialClient::atLaunch(files_, kRunning, 4242), AtLaunch::watching(false, 180));
    EXPECT_EQ(stored().launches, 4);
    EXPECT_TRUE(fs::exists(backup()));
}

TEST_F(TrialClientTest, ARecordOfAnotherVersion) {
    // The record is about 2.0 while 1.9 runs, so the trial is not about this process. With no
    // helper alive the record is just removed, and its backup is not touched.
    store(trial("2.0"));
    EXPECT_EQ(UpdateTrialClient::atLaunch(files_, "1.9", 4242), AtLaunch::none());
    EXPECT_FALSE(fs::exists(files_.trial()));
    EXPECT_EQ(lines_, std::vector<std::string>{logged("清理 2.0 的试用记录（当前运行 1.9）")});
    EXPECT_TRUE(fs::exists(backup())) << "only the record goes";

    // A live helper may be rolling that version back: its record stays.
    TrialRecord watched = trial("2.0");
    watched.helperPID = startHelper();
    store(watched);
    EXPECT_EQ(UpdateTrialClient::atLaunch(files_, "1.9", 4242), AtLaunch::none());
    EXPECT_EQ(stored(), watched);
}

TEST_F(TrialClientTest, RollbackStatesAtLaunch) {
    struct Case {
        const char* name;
        std::optional<bool> rollingBack;
        std::optional<bool> rollbackFailed;
        bool helper;
        AtLaunch expected;
    };
    // A failed rollback is not tried again at each launch. One that was interrupted is resumed
    // when its helper is gone and left alone while the helper works.
    const Case cases[] = {
        {"rollback failed", std::nullopt, true, false, AtLaunch::none()},
        {"rolling back, helper gone", true, std::nullopt, false,
         AtLaunch::rollbackNow("上次换回旧版本没有做完")},
        {"rolling back, helper at work", true, std::nullopt, true, AtLaunch::none()},
    };
    for (const Case& c : cases) {
        TrialRecord record = trial();
        record.launches = 1;
        record.rollingBack = c.rollingBack;
        record.rollbackFailed = c.rollbackFailed;
        record.helperPID = c.helper ? startHelper() : endedHelper();
        store(record);
        EXPECT_EQ(UpdateTrialClient::atLaunch(files_, kRunning, 4242), c.expected) << c.name;
        // The whole record is compared, so even the identifier of a helper that has ended must
        // stay, unlike at an ordinary launch.
        EXPECT_EQ(stored(), record) << c.name << ": the launch is not counted";
    }
}

TEST_F(TrialClientTest, CheckWatcherTakesTheWatchOverFromAHelperThatIsGone) {
    using Watcher = UpdateTrialClient::Watcher;
    struct Case {
        const char* name;
        // Changes the record before it is stored. The helper's identifier is set afterwards, from
        // the row's own flag.
        std::function<void(TrialRecord&)> change;
        bool helper;
        Watcher expected;
    };
    // The rows expecting over also have a helper that is gone, so they show that these states come
    // before the question of who watches.
    const Case cases[] = {
        {"helper at work", [](TrialRecord&) {}, true, Watcher::watching},
        {"helper gone", [](TrialRecord&) {}, false, Watcher::gone},
        {"healthy", [](TrialRecord& r) { r.healthy = true; }, false, Watcher::over},
        {"rolling back", [](TrialRecord& r) { r.rollingBack = true; }, false, Watcher::over},
        {"rollback failed", [](TrialRecord& r) { r.rollbackFailed = true; }, false, Watcher::over},
        {"another version", [](TrialRecord& r) { r.toVersion = "9.9.9"; }, false, Watcher::over},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrialRecord record = trial();
        record.launches = 1;
        c.change(record);
        record.helperPID = c.helper ? startHelper() : endedHelper();
        store(record);
        EXPECT_EQ(UpdateTrialClient::checkWatcher(files_, kRunning), c.expected);
        // Just the takeover may write: it removes the old helper's identifier. The other answers
        // leave the record as it was.
        TrialRecord expected = record;
        if (c.expected == Watcher::gone)
            expected.helperPID.reset();  // this process watches from now on
        EXPECT_EQ(stored(), expected);
    }
    // A missing record counts as a trial that is over, because a commit or a rollback may have
    // removed it in the meantime.
    fs::remove(files_.trial());
    EXPECT_EQ(UpdateTrialClient::checkWatcher(files_, kRunning), Watcher::over);
}

TEST_F(TrialClientTest, NoteBackendAndQuit) {
    TrialRecord record = trial();
    record.launches = 1;
    store(record);

    UpdateTrialClient::noteBackend(files_, 5150, kRunning);
    EXPECT_EQ(stored().backendPID, 5150);
    // Notes carry the version of the caller, and one that does not match the record is ignored. An
    // empty identifier from the right version clears the field.
    UpdateTrialClient::noteBackend(files_, 6000, "1.9");
    EXPECT_EQ(stored().backendPID, 5150) << "another version's launch";
    UpdateTrialClient::noteBackend(files_, std::nullopt, kRunning);
    EXPECT_EQ(stored().backendPID, std::nullopt);

    UpdateTrialClient::noteQuit(files_, "1.9");
    EXPECT_FALSE(stored().quitByUser);
    UpdateTrialClient::noteQuit(files_, kRunning);
    EXPECT_TRUE(stored().quitByUser);

    // After the trial became healthy a quit is no news.
    record.healthy = true;
    record.helperPID = startHelper();
    store(record);
    UpdateTrialClient::noteQuit(files_, kRunning);
    EXPECT_EQ(stored(), record);

    // Without a record both notes do nothing. In particular they must not create one, which would
    // start a trial that no update began.
    fs::remove(files_.trial());
    UpdateTrialClient::noteBackend(files_, 1, kRunning);
    UpdateTrialClient::noteQuit(files_, kRunning);
    EXPECT_FALSE(fs::exists(files_.trial()));
}

TEST_F(TrialClientTest, ReportHealthyWhileAHelperWatches) {
    TrialRecord record = trial();
    record.launches = 1;
    record.helperPID = startHelper();
    store(record);

    // With a live helper, success means that health was recorded. The old bundle stays until the
    // helper commits.
    EXPECT_TRUE(UpdateTrialClient::reportHealthy(files_, kRunning));
    EXPECT_TRUE(stored().healthy);
    EXPECT_TRUE(fs::exists(backup())) << "the watching helper commits";
    EXPECT_EQ(lines_, std::vector<std::string>{logged("新版本 2.0.0 已正常启动")});
}

TEST_F(TrialClientTest, ReportHealthyCommitsWhenNoHelperWatches) {
    TrialRecord record = trial();
    record.launches = 2;
    // Nobody else would finish this trial, so the report also commits it. The log shows the order:
    // health first, then the deletion.
    record.helperPID = endedHelper();
    store(record);

    EXPECT_TRUE(UpdateTrialClient::reportHealthy(files_, kRunning));
    EXPECT_FALSE(fs::exists(files_.trial()));
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_FALSE(fs::exists(snapshot()));
    EXPECT_EQ(lines_, (std::vector<std::string>{
                          logged("新版本 2.0.0 已正常启动"),
                          logged("更新到 2.0.0 完成，已删除旧版本 1.0.0 和数据库快照"),
                      }));
}

TEST_F(TrialClientTest, ReportHealthyComesTooLateOrFindsNoTrial) {
    EXPECT_FALSE(UpdateTrialClient::reportHealthy(files_, kRunning)) << "no record";

    // A record for 2.1.0 must not become healthy because 2.0.0 started well.
    store(trial("2.1.0"));
    EXPECT_FALSE(UpdateTrialClient::reportHealthy(files_, kRunning));
    EXPECT_FALSE(stored().healthy);

    TrialRecord record = trial();
    // The rollback has begun and can no longer be stopped by good news. The report is refused and
    // the record stays unhealthy, so it does not contradict the bundle being put back.
    record.rollingBack = true;
    record.helperPID = startHelper();
    store(record);
    EXPECT_FALSE(UpdateTrialClient::reportHealthy(files_, kRunning));
    EXPECT_FALSE(stored().healthy);
    EXPECT_TRUE(loggedLine("新版本 2.0.0 就绪时，更新助手已经在换回旧版本"));
    EXPECT_FALSE(loggedLine("新版本 2.0.0 已正常启动"));
}

TEST_F(TrialClientTest, OverdueOnlyForASelfWatchedTrialOfThisVersion) {
    // The time counts from the launch passed in, not from the record's start. That start is half a
    // second later, so late lies 179.5 seconds after it, within the deadline, yet the trial must
    // be overdue.
    const Date launched{1'700'000'000};
    const Date late = launched + 180;
    const std::string reason = "新版本的后台服务 180 秒内没有就绪";

    EXPECT_EQ(UpdateTrialClient::overdue(files_, kRunning, launched, late), std::nullopt)
        << "no record";

    TrialRecord record = trial();
    record.launches = 1;
    store(record);
    EXPECT_EQ(UpdateTrialClient::overdue(files_, kRunning, launched, launched + 179.9),
              std::nullopt);
    EXPECT_EQ(UpdateTrialClient::overdue(files_, kRunning, launched, late), reason);
    // The same moment is not overdue for 2.0.1, since the record is about another version.
    EXPECT_EQ(UpdateTrialClient::overdue(files_, "2.0.1", launched, late), std::nullopt);

    struct Case {
        const char* name;
        bool helper;
        std::optional<bool> rollingBack;
        std::optional<bool> rollbackFailed;
    };
    // The moment is late in all three rows, yet the application must not ask for a rollback: a
    // helper watches, a rollback is already under way, or one has failed.
    const Case helperDecides[] = {
        {"helper alive", true, std::nullopt, std::nullopt},
        {"rolling back", false, true, std::nullopt},
        {"rollback failed", false, std::nullopt, true},
    };
    for (const Case& c : helperDecides) {
        TrialRecord other = record;
        // The cast gives both branches a common type; a plain process ID and nullopt have none.
        other.helperPID = c.helper ? std::optional<pid_t>(startHelper()) : std::nullopt;
        other.rollingBack = c.rollingBack;
        other.rollbackFailed = c.rollbackFailed;
        store(other);
        EXPECT_EQ(UpdateTrialClient::overdue(files_, kRunning, launched, late), std::nullopt)
            << c.name;
    }

    record.healthy = true;
    store(record);
    // Health ends the deadline for good, even 1000 seconds past it.
    EXPECT_EQ(UpdateTrialClient::overdue(files_, kRunning, launched, late + 1000), std::nullopt);
}

TEST_F(TrialClientTest, TakeRolledBackShowsTheNoticeOnce) {
    EXPECT_EQ(UpdateTrialClient::takeRolledBack(files_), std::nullopt);

    files_.ensure();
    // Most fields are missing, so this does not decode. It yields no notice, and the file is kept
    // because its content has not been shown.
    writeTextFile(files_.rolledBack(), R"({"fromVersion":"1.0.0"})");
    EXPECT_EQ(UpdateTrialClient::takeRolledBack(files_), std::nullopt);
    EXPECT_TRUE(fs::exists(files_.rolledBack())) << "an undecodable record stays";

    RolledBack record;
    record.fromVersion = "1.0.0";
    record.toVersion = kRunning;
    record.reason = "新版本启动后意外退出";
    record.dataRestored = false;
    record.at = Date{1'700'000'123.75};
    record.appRestored = true;
    record.snapshotPath = snapshot().string();
    ASSERT_TRUE(files_.write(record, files_.rolledBack()));
    // Taking reads the record and then deletes the file, so the notice appears at one launch and
    // the next call finds nothing.
    EXPECT_EQ(UpdateTrialClient::takeRolledBack(files_), record);
    EXPECT_FALSE(fs::exists(files_.rolledBack()));
    EXPECT_EQ(UpdateTrialClient::takeRolledBack(files_), std::nullopt);
}

TEST_F(TrialClientTest, CommitWithoutItsOwnSnapshotFolderDeletesTheOldOne) {
    TrialRecord record = trial();
    // Without a folder of its own, the record refers to the fixed folder named snapshot in the
    // update directory. The commit deletes that one and must not touch the numbered folders, which
    // belong to other trials.
    record.snapshotDir = std::nullopt;
    store(record);
    fs::create_directories(files_.dir() / "snapshot");
    writeTextFile(files_.dir() / "snapshot/research.db", "data");

    UpdateTrialClient::commitSelf(files_);
    EXPECT_FALSE(fs::exists(files_.dir() / "snapshot"));
    EXPECT_TRUE(fs::exists(snapshot())) << "another trial's snapshot is kept";
    EXPECT_FALSE(fs::exists(files_.trial()));
    EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(TrialClientTest, ACommitOfARecordWhoseBackupIsNoHiddenBundleBesideTheAppDeletesNothing) {
    fs::create_directories(temp_ / "elsewhere/.Larkspire-1.0.0.app");
    fs::create_directories(temp_ / "Applications/Larkspire-1.0.0.app");
    // A commit deletes whatever backupPath names, so it must be a hidden bundle beside the
    // application. The three paths each break that rule: the installed application itself, a
    // hidden bundle in another folder, and a neighbour without the leading dot. All of them exist,
    // so a wrong deletion would show.
    const fs::path kept[] = {app(), temp_ / "elsewhere/.Larkspire-1.0.0.app",
                             temp_ / "Applications/Larkspire-1.0.0.app"};
    for (const fs::path& backupPath : kept) {
        TrialRecord record = trial();
        record.backupPath = backupPath.string();
        store(record);
        const std::string before = readTextFile(files_.trial());
        UpdateTrialClient::commitSelf(files_);
        EXPECT_TRUE(fs::exists(backupPath)) << backupPath;
        EXPECT_TRUE(fs::exists(snapshot())) << backupPath;
        // Refusing the path stops the whole commit: the snapshot stays as well, and the record
        // keeps its bytes.
        EXPECT_EQ(readTextFile(files_.trial()), before) << "the record is left alone";
        EXPECT_TRUE(loggedLine("不采用 " + files_.trial().string() + "：backupPath 不对（" +
                               backupPath.string() + "）"));
    }
    // Counted over all three passes: no refused commit may announce that it was done.
    EXPECT_EQ(std::count(lines_.begin(), lines_.end(),
                         logged("更新到 2.0.0 完成，已删除旧版本 1.0.0 和数据库快照")),
              0);
}

// A record that cannot be decoded names nothing that could be deleted. Unlike a wrong backup path,
// it is passed over without a log line.
TEST_F(TrialClientTest, CommitOfAnUndecodableRecordDoesNothing) {
    files_.ensure();
    writeTextFile(files_.trial(), "{");
    UpdateTrialClient::commitSelf(files_);
    EXPECT_EQ(readTextFile(files_.trial()), "{");
    EXPECT_TRUE(fs::exists(backup()));
    EXPECT_TRUE(fs::exists(snapshot()));
    EXPECT_TRUE(lines_.empty());
}

// A stand-in for this executable in mode "rollback": it writes its arguments,
// one a line, into a file beside itself.
class RollbackRequestTest : public TrialClientTest {
  protected:
    void SetUp() override {
        TrialClientTest::SetUp();
        // The script writes to a temporary name and then renames it. waitForFile looks just for
        // existence, so without the rename it could find a file that is still half written.
        writeTextFile(executable(),
                      "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args.tmp\"\n"
                      "mv \"$0.args.tmp\" \"$0.args\"\n");
        // The script can be started as a program just with the execute permission, which a newly
        // written text file lacks.
        fs::permissions(executable(), fs::perms::owner_all);
    }

    fs::path executable() const { return temp_ / "Larkspire"; }
    fs::path reported() const { return temp_ / "Larkspire.args"; }
    fs::path log() const { return temp_ / "logs/update.log"; }

    bool request(const std::string& executablePath) {
        return UpdateTrialClient::requestRollback(files_, kRunning, "新版本启动后意外退出",
                                                  app().string(), executablePath,
                                                  {"--data-dir", "/d", "--log-dir", "/l"}, log());
    }

    InstallPlan expectedPlan(std::string fromVersion) const {
        InstallPlan plan;
        plan.appPath = app().string();
        plan.fromVersion = std::move(fromVersion);
        plan.toVersion = kRunning;
        // The process that asks for the rollback is the one to be replaced, and here that is the
        // test itself.
        plan.appPID = ::getpid();
        plan.relaunch = true;
        // The value is the same with and without a trial record, so 180 seconds also serves when
        // there is no record to take it from.
        plan.deadline = 180;
        plan.launchArgs = {"--data-dir", "/d", "--log-dir", "/l"};
        plan.logPath = log().string();
        plan.reason = "新版本启动后意外退出";
        return plan;
    }
};

TEST_F(RollbackRequestTest, WritesThePlanAndStartsTheHelper) {
    store(trial());
    ASSERT_TRUE(request(executable().string()));

    EXPECT_EQ(files_.read<InstallPlan>(files_.plan()), expectedPlan("1.0.0"));
    // The helper runs detached and the request returns before it has reported, so its file has to
    // be waited for. A missing file ends the test here, before it is read.
    ASSERT_TRUE(waitForFile(reported()));
    // The command line carries just the mode and the data directory. The helper has to find the
    // plan from that directory, so the plan must be written before the start.
    EXPECT_EQ(readTextFile(reported()), "--update-helper\nrollback\n" + dataDir().string() + "\n");
    EXPECT_EQ(lines_, std::vector<std::string>{logged(
                          "新版本 2.0.0 没有通过验证（新版本启动后意外退出），交给更新助手恢复到 "
                          "1.0.0")});
    EXPECT_TRUE(fs::exists(log())) << "the helper's output goes to the update log";
}

TEST_F(RollbackRequestTest, WithoutATrialRecordReturnsToThePreviousVersion) {
    ASSERT_TRUE(request(executable().string()));
    // With no record the version to return to is unknown. The plan leaves it empty, the log speaks
    // of the previous version, and the rollback is still requested.
    EXPECT_EQ(files_.read<InstallPlan>(files_.plan()), expectedPlan(""));
    EXPECT_EQ(lines_, std::vector<std::string>{logged(
                          "新版本 2.0.0 没有通过验证（新版本启动后意外退出），交给更新助手恢复到 "
                          "上一个版本")});
    // The rename is the script's last step, so once the file appears the script no longer needs
    // the temporary folder.
    EXPECT_TRUE(waitForFile(reported()));
}

TEST_F(RollbackRequestTest, AHelperThatCannotStartLeavesNoPlan) {
    store(trial());
    EXPECT_FALSE(request((temp_ / "no-such/Larkspire").string()));
    // A plan left behind without a helper could be picked up later as if it were current, so a
    // failed start must remove it. The first log line announces the handover, the second gives the
    // reason it failed.
    EXPECT_FALSE(fs::exists(files_.plan()));
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[1], logged(std::string("无法启动更新助手（") + std::strerror(ENOENT) + "）"));
    EXPECT_TRUE(fs::exists(files_.trial())) << "the trial record is not the request's";
}

TEST_F(RollbackRequestTest, APlanThatCannotBeWrittenStartsNoHelper) {
    // Nothing can replace a folder that stands where the plan belongs.
    fs::create_directories(files_.plan());
    EXPECT_FALSE(request(executable().string()));
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[1], logged("无法写入恢复计划"));
    // That something does not happen cannot be waited for, so a helper started by mistake gets 200
    // milliseconds to report.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(reported()));
}

}  // namespace
}  // namespace larkspire::update_helper
