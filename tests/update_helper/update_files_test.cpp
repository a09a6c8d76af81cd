#include "update_helper/update_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "core/import_paths.h"

namespace larkspire::update_helper {
namespace {

namespace fs = std::filesystem;

class UpdateFilesTest : public ::testing::Test {
  protected:
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string. Only
    // the data folder is made here; tests rely on desktop-update being absent until UpdateFiles
    // creates it.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "larkspire-files-test-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        dataDir_ = root_ / "data";
        fs::create_directory(dataDir_);
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // A file that cannot be opened reads as an empty string, not as an error.
    std::string contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // launches and appPID keep their defaults; the update tests count up from there.
    TrialRecord trial() {
        TrialRecord t;
        t.fromVersion = "1.2.0";
        t.toVersion = "1.3.0";
        t.appPath = "/opt/Larkspire.app";
        t.backupPath = "/opt/.Larkspire-previous.app";
        t.started = Date{1797638400};
        return t;
    }
    // Fractions of a second are dropped. The return type must stay void because ASSERT_EQ returns
    // from the enclosing function on failure.
    void setModified(const fs::path& file, double seconds) {
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }

    fs::path root_;
    fs::path dataDir_;
};

TEST_F(UpdateFilesTest, NamesThePlaces) {
    const UpdateFiles files(dataDir_);
    EXPECT_EQ(files.dir(), dataDir_ / "desktop-update");
    EXPECT_EQ(files.plan(), dataDir_ / "desktop-update" / "plan.json");
    EXPECT_EQ(files.trial(), dataDir_ / "desktop-update" / "trial.json");
    EXPECT_EQ(files.rolledBack(), dataDir_ / "desktop-update" / "rolledback.json");
    EXPECT_EQ(files.lock(), dataDir_ / "desktop-update" / "trial.lock");
    EXPECT_EQ(files.helperLock(), dataDir_ / "desktop-update" / "helper.lock");
    EXPECT_EQ(files.snapshots(), dataDir_ / "desktop-update" / "snapshots");
    EXPECT_EQ(files.dataLock(), core::ImportPaths::lockFile(dataDir_));
    EXPECT_FALSE(fs::exists(files.dir()));  // naming touches nothing
}

TEST_F(UpdateFilesTest, WrittenRecordIsOnePrivateLine) {
    // This data folder does not exist yet, so write has to create it as well as the update folder
    // inside it.
    const UpdateFiles files(root_ / "new-data");
    TrialRecord t = trial();
    // A fraction of .75 is exact in binary, so both the printed text and the equality after
    // rereading can be checked exactly.
    t.started = Date{1797638400.75};
    ASSERT_TRUE(files.write(t, files.trial()));
    const std::string bytes = contents(files.trial());
    EXPECT_EQ(bytes.find('\n'), std::string::npos);
    // The encoder writes each slash of the path as a backslash and a slash.
    EXPECT_NE(bytes.find("\"appPath\":\"\\/opt\\/Larkspire.app\""), std::string::npos);
    EXPECT_NE(bytes.find("\"started\":1797638400.75"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(files.dir().c_str(), &st), 0);
    // st_mode also carries the file type, so the mask leaves just the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(files.trial().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(files.readTrial(), t);
}

TEST_F(UpdateFilesTest, UpdateTrialWithoutRecordTouchesNothing) {
    const UpdateFiles files(dataDir_);
    bool called = false;
    EXPECT_EQ(files.updateTrial([&](TrialRecord&) { called = true; }), std::nullopt);
    EXPECT_FALSE(called);
    EXPECT_FALSE(fs::exists(files.dir()));

    // With the folder present but no record, updateTrial must still return before it creates the
    // lock file.
    files.ensure();
    EXPECT_EQ(files.updateTrial([&](TrialRecord&) { called = true; }), std::nullopt);
    EXPECT_FALSE(fs::exists(files.lock()));
}

TEST_F(UpdateFilesTest, UndecodableTrialIsLeftByteForByte) {
    const UpdateFiles files(dataDir_);
    files.ensure();
    // launches is text where a number belongs, so decoding fails although the JSON itself is well
    // formed.
    const std::string broken = "{\"toVersion\":\"1.3.0\",\"launches\":\"many\"}";
    std::ofstream(files.trial()) << broken;
    bool called = false;
    EXPECT_EQ(files.updateTrial([&](TrialRecord&) { called = true; }), std::nullopt);
    EXPECT_FALSE(called);
    EXPECT_EQ(contents(files.trial()), broken);
}

TEST_F(UpdateFilesTest, UpdateTrialChangesAndDropsUnknownKeys) {
    const UpdateFiles files(dataDir_);
    ASSERT_TRUE(files.write(trial(), files.trial()));
    std::string bytes = contents(files.trial());
    // Position 1 is just after the opening brace, so the record now begins with the zzz key and
    // stays valid JSON.
    bytes.insert(1, "\"zzz\":1,");
    std::ofstream(files.trial(), std::ios::trunc) << bytes;

    const auto changed = files.updateTrial([](TrialRecord& t) {
        t.launches += 1;
        t.appPID = 77;
    });
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->launches, 1);
    EXPECT_EQ(files.readTrial(), changed);
    // The file is encoded again from the struct, which has no place for zzz, so the key
    // disappears.
    EXPECT_EQ(contents(files.trial()).find("zzz"), std::string::npos);
}

TEST_F(UpdateFilesTest, WithLockRunsUnlockedWhenTheLockCannotBeOpened) {
    const UpdateFiles files(dataDir_);
    fs::create_directories(files.lock());  // a folder where the lock file belongs
    // Failing to get the lock does not stop the body: its result and its exceptions still reach
    // the caller.
    EXPECT_EQ(files.withLock([] { return 42; }), 42);
    EXPECT_THROW(files.withLock([]() -> int { throw std::runtime_error("body"); }),
                 std::runtime_error);
}

TEST_F(UpdateFilesTest, WithLockReleasesOnThrow) {
    const UpdateFiles files(dataDir_);
    EXPECT_THROW(files.withLock([]() -> int { throw std::runtime_error("body"); }),
                 std::runtime_error);
    // Another open file description can take the lock at once.
    const int fd = ::open(files.lock().c_str(), O_RDWR | O_CLOEXEC);
    // Opened without O_CREAT, so this also shows that withLock made the file and its folder.
    ASSERT_GE(fd, 0);
    // LOCK_NB turns a lock that is still held into an immediate failure instead of a hang.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::stat(files.lock().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UpdateFilesTest, WithLockSerialisesProcesses) {
    const UpdateFiles files(dataDir_);
    ASSERT_TRUE(files.write(trial(), files.trial()));
    constexpr int kChildren = 4;
    constexpr int kRounds = 40;
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must end in _exit: returning from the test body would run TearDown and delete
        // the folder its siblings are using.
        if (child == 0) {
            for (int i = 0; i < kRounds; ++i) {
                (void)files.updateTrial([](TrialRecord& t) {
                    // The sleep widens the gap between reading and writing the record. Without
                    // mutual exclusion two children would read the same count and one increment
                    // would be lost, leaving the total under 4 * 40 = 160.
                    t.launches += 1;
                    ::usleep(100);
                });
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_TRUE(files.readTrial());
    EXPECT_EQ(files.readTrial()->launches, kChildren * kRounds);
}

using UpdateFilesDeathTest = UpdateFilesTest;

TEST_F(UpdateFilesDeathTest, TakingTheTrialLockInsideItselfAborts) {
    // The threadsafe style runs the test binary again for the dying process instead of continuing
    // from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const UpdateFiles files(dataDir_);
    // The record must exist, since updateTrial returns before locking when there is none.
    ASSERT_TRUE(files.write(trial(), files.trial()));
    EXPECT_DEATH(files.withLock([&] { (void)files.updateTrial([](TrialRecord&) {}); }),
                 "same lock file");
}

TEST_F(UpdateFilesDeathTest, LocksOutOfOrderAbort) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const UpdateFiles files(dataDir_);
    files.ensure();
    // withLock holds the trial lock here, so asking for the helper lock inside it reverses the
    // permitted order.
    EXPECT_DEATH(files.withLock([&] {
        RankedLock helper(files.helperLock(), LockRank::helper);
        (void)helper.lock();
    }),
                 "out of order");
    // In order is fine: helper lock, then the trial lock.
    RankedLock helper(files.helperLock(), LockRank::helper);
    ASSERT_TRUE(helper.tryLock());
    EXPECT_EQ(files.withLock([] { return 1; }), 1);
}

TEST_F(UpdateFilesTest, HelperRunning) {
    const UpdateFiles files(dataDir_);
    EXPECT_FALSE(files.helperRunning());
    EXPECT_FALSE(fs::exists(files.helperLock()));  // never created by the query
    EXPECT_FALSE(fs::exists(files.dir()));

    files.ensure();
    // An empty, unlocked lock file does not count as a running helper; the lock decides, not the
    // file's existence.
    std::ofstream(files.helperLock()).flush();
    EXPECT_FALSE(files.helperRunning());

    // A helper in another process holds the lock.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RankedLock lock(files.helperLock(), LockRank::helper);
        if (!lock.tryLock())
            ::_exit(1);
        (void)::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    // The child sends its byte after taking the lock, so the query below cannot run too early.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_TRUE(files.helperRunning());
    // The query must not have taken the lock in passing: the holder keeps it.
    const int fd = ::open(files.helperLock().c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The kernel drops the lock when the process dies, and waitpid above makes sure that has
    // happened.
    EXPECT_FALSE(files.helperRunning());  // a dead helper leaves no lock behind
    ::close(ready[0]);
    ::close(ready[1]);

    // Another file locked by a helper is not this folder's helper.
    const UpdateFiles other(root_ / "other");
    other.ensure();
    std::ofstream(other.helperLock()).flush();
    RankedLock lock(other.helperLock(), LockRank::helper);
    ASSERT_TRUE(lock.tryLock());
    // A lock held by this very process counts as well.
    EXPECT_TRUE(other.helperRunning());
    EXPECT_FALSE(files.helperRunning());

    // Nor is a link to it: no helper locks through a link, so whatever holds
    // the target, no update is at work here.
    fs::remove(files.helperLock());
    // The target is still locked by this test, so following the link would wrongly report a
    // helper.
    fs::create_symlink(other.helperLock(), files.helperLock());
    EXPECT_FALSE(files.helperRunning());
}

TEST_F(UpdateFilesTest, HelperPending) {
    const UpdateFiles files(dataDir_);
    const double now = 1797638400;
    EXPECT_FALSE(files.helperPending(update::Date{now}));
    files.ensure();
    std::ofstream(files.plan()) << "{}";
    struct Case {
        double age;
        bool pending;
    };
    // The limit of 600 seconds is exclusive: age 599 puts the file time at 1797637801 and is
    // pending, age 600 is not. Age -3600 is a file time one hour ahead of now, which also counts
    // as pending.
    for (const Case c : {Case{0, true}, Case{599, true}, Case{600, false}, Case{86400, false},
                         Case{-3600, true}}) {
        SCOPED_TRACE(c.age);
        setModified(files.plan(), now - c.age);
        EXPECT_EQ(files.helperPending(update::Date{now}), c.pending);
    }
    // Rewriting the plan moves its file time to the present, which the call without an argument
    // needs.
    std::ofstream(files.plan(), std::ios::trunc) << "{}";
    EXPECT_TRUE(files.helperPending());
}

TEST_F(UpdateFilesTest, NewSnapshotDirs) {
    const UpdateFiles files(dataDir_);
    std::set<fs::path> seen;
    for (int i = 0; i < 50; ++i) {
        const fs::path dir = files.newSnapshotDir();
        EXPECT_EQ(dir.parent_path(), files.snapshots());
        const std::string name = dir.filename().string();
        // For a name like 17-4321-0a1b2c3d the dashes are at 2 and 7, so the middle part is
        // substr(3, 4), the process id, and the rest is the random part.
        const auto first = name.find('-');
        const auto second = name.find('-', first + 1);
        ASSERT_NE(second, std::string::npos);
        EXPECT_EQ(name.substr(first + 1, second - first - 1), std::to_string(::getpid()));
        const std::string random = name.substr(second + 1);
        EXPECT_EQ(random.size(), 8u);
        EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), std::string::npos);
        // The folders are never created, so a repeated name could not be noticed on disk; the
        // names themselves have to differ.
        EXPECT_TRUE(seen.insert(dir).second);
    }
    EXPECT_FALSE(fs::exists(files.snapshots()));
}

TEST_F(UpdateFilesTest, KeptSnapshots) {
    const UpdateFiles files(dataDir_);
    EXPECT_TRUE(files.keptSnapshots(std::nullopt).empty());
    fs::create_directories(files.snapshots() / "1-2-aaaaaaaa");
    fs::create_directories(files.snapshots() / "3-4-bbbbbbbb");
    fs::create_directories(files.snapshots() / ".partial");
    std::ofstream(files.snapshots() / "stray-file") << "x";

    // Directory iteration has no fixed order, so both sides are compared sorted.
    const auto sorted = [](std::vector<fs::path> list) {
        std::sort(list.begin(), list.end());
        return list;
    };
    // The dot-named folder is skipped, while a plain file is listed like any other entry.
    EXPECT_EQ(sorted(files.keptSnapshots(std::nullopt)),
              (std::vector<fs::path>{files.snapshots() / "1-2-aaaaaaaa",
                                     files.snapshots() / "3-4-bbbbbbbb",
                                     files.snapshots() / "stray-file"}));

    TrialRecord t = trial();
    // The trailing slash must not keep the trial's own snapshot from being recognised and left
    // out.
    t.snapshotDir = (files.snapshots() / "1-2-aaaaaaaa").string() + "/";
    EXPECT_EQ(sorted(files.keptSnapshots(t)),
              (std::vector<fs::path>{files.snapshots() / "3-4-bbbbbbbb",
                                     files.snapshots() / "stray-file"}));
    // The folder x does not exist, so the match needs the path normalised: x/.. cancels out and
    // leaves 3-4-bbbbbbbb.
    t.snapshotDir = (files.snapshots() / "x" / ".." / "3-4-bbbbbbbb").string();
    EXPECT_EQ(sorted(files.keptSnapshots(t)),
              (std::vector<fs::path>{files.snapshots() / "1-2-aaaaaaaa",
                                     files.snapshots() / "stray-file"}));

    t.snapshotDir.reset();
    // Without a snapshotDir the trial's snapshot lies beside the snapshots folder, not in it, so
    // all three entries are listed.
    EXPECT_EQ(files.snapshotURL(t), files.dir() / "snapshot");
    EXPECT_EQ(files.keptSnapshots(t).size(), 3u);
}

}  // namespace
}  // namespace larkspire::update_helper
