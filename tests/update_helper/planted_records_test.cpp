// Records in the update folder that this user did not write, or that name
// places other than the ones the reader derives itself, are never acted on:
// no program started, no folder deleted, no process signalled, no database
// swapped. Each refusal leaves the file as it is and says why in the log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "update/update_state.h"
#include "update_helper/proc.h"
#include "update_helper/trial_client.h"
#include "update_helper/update_launch.h"
#include "update_helper_fixture.h"

namespace larkspire::update_helper {
namespace {

using namespace testing;

// Serves as both user and group id. It only has to differ from root's 0, as the tests that use it
// are skipped unless they run as root.
constexpr uid_t kStranger = 65534;

// lstat looks at the path itself, so a link would show its own mode and not that of its target.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Creates file with bytes as the user uid would: a child process takes that
// user's ids before it opens the file, so the file is theirs through and
// through, as a record planted by another user of the machine is.
bool writeAs(uid_t uid, const fs::path& file, const std::string& bytes) {
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    // The child leaves only through _exit, so it never runs the test program's exit handlers or
    // flushes output buffers copied from the parent. The codes 2, 3 and 4 tell which step failed.
    if (child == 0) {
        // The group ids go first, because a process that has given up root may no longer change
        // them. Real, effective and saved ids are all set, leaving no way back to root.
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(2);
        // O_EXCL refuses an existing file, whose owner would otherwise stay as it was and defeat
        // the purpose.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            ::_exit(3);
        // A short write counts as failure, so a test never goes on with half a record.
        const bool written =
            ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        ::_exit(written && ::close(fd) == 0 ? 0 : 4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal has no exit code to trust, so only a normal exit with 0 counts as
    // success.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A new version 1.4.0 on trial in Applications, its previous version and its
// snapshot beside it, and a folder of someone else's that a planted record
// would like to see deleted.
class PlantedRecordTest : public HelperTest {
  protected:
    void SetUp() override {
        HelperTest::SetUp();
        // The bundles as a trial finds them (their contents do not matter here).
        fs::rename(staged(), backup());
        makeSnapshot();
        fs::create_directories(victim());
        writeTextFile(victim() / "precious", "keep me");
        fs::create_directories(elsewhere() / "Contents/MacOS");
    }

    fs::path snapshot() const { return files().snapshots() / "1700000000-7-0a1b2c3d"; }
    fs::path victim() const { return temp_ / "victim"; }
    fs::path elsewhere() const { return temp_ / "Other/Larkspire.app"; }

    // A healthy trial of 1.4.0 that no helper watches: its next reader commits
    // it, deleting the backup and the snapshot folder the record names.
    TrialRecord healthyTrial() const {
        // Each path here is one the reader derives itself, so the record is acceptable as it
        // stands. Tests change single fields of it, and a refusal can then be put down to that
        // change.
        TrialRecord trial;
        trial.fromVersion = "1.3.0";
        trial.toVersion = "1.4.0";
        trial.appPath = app().string();
        trial.backupPath = backup().string();
        trial.snapshotFiles = {"larkspire.db"};
        trial.started = update::Date{1'700'000'000};
        trial.launches = 1;
        trial.healthy = true;
        trial.snapshotDir = snapshot().string();
        return trial;
    }

    // The update folder open to everyone and the way to it passable, as on a
    // shared data directory.
    void openToEveryone() {
        // ensure comes first because the folder must exist before its mode can be widened. The two
        // folders above it get only the execute bit for others: enough to pass through, not to
        // list or write.
        files().ensure();
        fs::permissions(temp_.path(),
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::permissions(dataDir_,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::permissions(files().dir(), fs::perms::all);
    }

    void makeSnapshot() {
        fs::create_directories(snapshot());
        writeTextFile(snapshot() / "larkspire.db", "snapshot 1.3");
    }

    // Leaves out the snapshot, for the test that removes the update folder itself.
    void expectBundlesAndDataUntouched() {
        EXPECT_EQ(readTextFile(victim() / "precious"), "keep me");
        // The versions look swapped because SetUp renamed the staged 1.4.0 bundle to the backup's
        // name and left 1.3.0 in place. They serve as markers: a swap or a deletion would change
        // what is read here.
        EXPECT_EQ(versionOf(app()), "1.3.0");
        EXPECT_EQ(versionOf(backup()), "1.4.0");
        EXPECT_EQ(readTextFile(dataDir_ / "larkspire.db"), "live 1.3");
    }

    void expectUntouched() {
        expectBundlesAndDataUntouched();
        EXPECT_EQ(readTextFile(snapshot() / "larkspire.db"), "snapshot 1.3");
    }

    // Lines from the start-th on that contain part.
    std::size_t linesContaining(const std::string& part, std::size_t start = 0) {
        const auto all = lines();
        // The start is capped at the number of lines, so a start beyond the end counts nothing
        // instead of forming an invalid iterator.
        return static_cast<std::size_t>(std::count_if(
            all.begin() + static_cast<std::ptrdiff_t>(std::min(start, all.size())), all.end(),
            [&](const auto& l) { return l.find(part) != std::string::npos; }));
    }
};

TEST_F(PlantedRecordTest, RecordsAnotherUserWroteAreNotObeyed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "writing as another user needs root";
    // Two trial records that would do harm if obeyed: one asks for a rollback, the other is
    // healthy and so would be committed, deleting the folder it names as its snapshot.
    TrialRecord rollingBack = healthyTrial();
    rollingBack.healthy = false;
    rollingBack.rollingBack = true;  // with no helper alive: "roll back now"
    TrialRecord deleting = healthyTrial();
    deleting.snapshotDir = victim().string();
    RolledBack notice;
    notice.fromVersion = "1.3.0";
    notice.toVersion = "1.4.0";
    notice.reason = "x";
    notice.dataRestored = true;

    struct Case {
        const char* name;
        fs::path file;
        std::string bytes;
        // Reads the record the way its reader does; true when it was acted on.
        std::function<bool()> read;
    };
    const Case cases[] = {
        // Obeyed, the verdict starts a rollback helper, the executable of the
        // launch that reads it.
        {"a trial record that asks for a rollback", files().trial(), rollingBack.encode(),
         [&] {
             // The test passes its own process id as the launching application's. The kind none
             // means the launch simply goes on, so anything else shows that the record had an
             // effect.
             const auto verdict =
                 UpdateTrialClient::atLaunch(files().forBundle(app()), "1.4.0", ::getpid());
             return verdict.kind != UpdateTrialClient::AtLaunch::Kind::none;
         }},
        {"a healthy trial record naming a folder to delete", files().trial(), deleting.encode(),
         [&] {
             // Committing a healthy trial also ends in the verdict none, so the verdict alone
             // would not show it. The victim folder has to be looked at as well.
             const auto verdict =
                 UpdateTrialClient::atLaunch(files().forBundle(app()), "1.4.0", ::getpid());
             return verdict.kind != UpdateTrialClient::AtLaunch::Kind::none ||
                    !fs::exists(victim());
         }},
        {"an install plan", files().plan(), plan().encode(),
         [&] { return files().read<InstallPlan>(files().plan()).has_value(); }},
        {"a rolled-back record", files().rolledBack(), notice.encode(),
         [&] { return UpdateTrialClient::takeRolledBack(files()).has_value(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Repeated for each case, because the read before it closed the folder to 0700 and the
        // stranger could no longer create a file there.
        openToEveryone();
        ASSERT_TRUE(writeAs(kStranger, c.file, c.bytes));
        EXPECT_FALSE(c.read());
        EXPECT_EQ(readTextFile(c.file), c.bytes) << "left alone";
        EXPECT_EQ(modeOf(files().dir()), 0700u) << "our folder is closed to others";
        EXPECT_EQ(linesContaining("不采用 " + c.file.string() + "：" + c.file.string() +
                                  ": belongs to another user"),
                  1u);
        expectUntouched();
        // The next case may use the same path, and writeAs fails on a file that exists.
        fs::remove(c.file);
    }

    // The same records written by this user are read (so the refusals above are
    // about who wrote them).
    ASSERT_TRUE(files().write(notice, files().rolledBack()));
    EXPECT_TRUE(UpdateTrialClient::takeRolledBack(files()).has_value());
    ASSERT_TRUE(files().write(plan(), files().plan()));
    EXPECT_TRUE(files().read<InstallPlan>(files().plan()).has_value());
}

TEST_F(PlantedRecordTest, AFailedListAnotherUserWroteIsNotBelieved) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "writing as another user needs root";
    openToEveryone();
    const fs::path state = files().dir() / "state.json";
    // The same bytes are tried three ways: written by the stranger, by this user with mode 0600,
    // and by this user but writable by others. Only the second is believed.
    const std::string failed = "{\"failed\":[\"1.5.0\"],\"seq\":{}}";
    ASSERT_TRUE(writeAs(kStranger, state, failed));
    EXPECT_TRUE(update::UpdateState::load(files().dir()).failed.empty());
    EXPECT_EQ(readTextFile(state), failed);

    // Removing the file first makes the next one a new file of this user's; writing into the old
    // one could leave the stranger as its owner.
    fs::remove(state);
    writeTextFile(state, failed);
    // The mode is set outright so that the umask of the test run cannot decide the result.
    fs::permissions(state, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(update::UpdateState::load(files().dir()).failed, std::vector<std::string>{"1.5.0"});
    fs::permissions(state, fs::perms::others_write, fs::perm_options::add);
    EXPECT_TRUE(update::UpdateState::load(files().dir()).failed.empty())
        << "a file others may change is not believed either";
}

TEST_F(PlantedRecordTest, TrialPathsOtherThanTheDerivedOnesAreRefused) {
    struct Case {
        const char* name;
        std::function<void(TrialRecord&)> change;
        std::string field;  // empty: the record is fine and is committed
    };
    // Each case but the last spoils one field and names it, since the log must say which field was
    // refused. The fully valid record has to come last: committing it deletes the backup and the
    // snapshot that the other cases expect to find.
    const Case cases[] = {
        {"another bundle", [&](TrialRecord& t) { t.appPath = elsewhere().string(); }, "appPath"},
        {"a relative bundle", [](TrialRecord& t) { t.appPath = "Applications/Larkspire.app"; },
         "appPath"},
        {"a backup outside the app's folder",
         [&](TrialRecord& t) { t.backupPath = (victim() / ".Larkspire-previous.app").string(); },
         "backupPath"},
        {"a backup that is no hidden bundle",
         [&](TrialRecord& t) { t.backupPath = victim().string(); }, "backupPath"},
        {"a backup reached through ..",
         [&](TrialRecord& t) {
             // The text starts in the right folder with a hidden bundle's name, so a comparison of
             // beginnings would accept it. The first ".." undoes ".Larkspire-x.app", the second
             // leaves apps_, and the path ends at the victim.
             t.backupPath = (apps_ / ".Larkspire-x.app/../.." / "victim").string();
         },
         "backupPath"},
        {"a snapshot folder outside the update folder",
         [&](TrialRecord& t) { t.snapshotDir = victim().string(); }, "snapshotDir"},
        {"a snapshot folder reached through ..",
         [&](TrialRecord& t) {
             // Begins with the true snapshots folder, then climbs three levels and comes down in
             // the victim folder.
             t.snapshotDir = (files().snapshots() / ".." / ".." / ".." / "victim").string();
         },
         "snapshotDir"},
        {"the snapshots folder itself",
         [&](TrialRecord& t) { t.snapshotDir = files().snapshots().string(); }, "snapshotDir"},
        {"a snapshot file that is a path",
         [](TrialRecord& t) { t.snapshotFiles = {"../../victim/precious"}; }, "snapshotFiles"},
        {"the derived paths", [](TrialRecord&) {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrialRecord trial = healthyTrial();
        c.change(trial);
        // Written by this user through the normal route, so ownership cannot be the reason for a
        // refusal; only the paths can.
        ASSERT_TRUE(files().write(trial, files().trial()));
        const std::string before = readTextFile(files().trial());
        // The cases refuse the same file again and again, so only lines logged from here on may be
        // counted for this one.
        const std::size_t start = lines().size();
        const auto verdict =
            UpdateTrialClient::atLaunch(files().forBundle(app()), "1.4.0", ::getpid());
        // Refusing and committing both give none; the files on disk tell the two apart.
        EXPECT_EQ(verdict, UpdateTrialClient::AtLaunch::none());
        EXPECT_EQ(readTextFile(victim() / "precious"), "keep me");
        // Shows that the checks do not turn away a good record: the commit removes the record, the
        // backup and the snapshot.
        if (c.field.empty()) {
            EXPECT_FALSE(fs::exists(files().trial())) << "committed";
            EXPECT_FALSE(fs::exists(backup()));
            EXPECT_FALSE(fs::exists(snapshot()));
            continue;
        }
        expectUntouched();
        EXPECT_EQ(readTextFile(files().trial()), before) << "left alone";
        EXPECT_EQ(
            linesContaining("不采用 " + files().trial().string() + "：" + c.field + " 不对", start),
            1u);
        fs::remove(files().trial());
    }
}

TEST_F(PlantedRecordTest, ARollbackOfATrialAboutAnotherBundleSignalsNothing) {
    // A process that runs from another bundle, named by the record as the
    // application on trial.
    makeBundle(elsewhere(), "1.4.0");
    // A real process, so that a signal sent to it would show in the check that it is still alive.
    const pid_t stranger = start(elsewhere() / "Contents/MacOS/Larkspire");
    ASSERT_GT(stranger, 0);
    TrialRecord trial = healthyTrial();
    trial.healthy = false;
    trial.appPath = elsewhere().string();
    // The backup lies beside the bundle the record names, so the record agrees with itself. What
    // is wrong is only that it speaks of a bundle other than the one this helper serves.
    trial.backupPath = (elsewhere().parent_path() / ".Larkspire-previous.app").string();
    trial.appPID = stranger;
    ASSERT_TRUE(files().write(trial, files().trial()));

    InstallPlan rollback = plan(true);
    // A rollback installs nothing, so its plan names no staged bundle.
    rollback.stagedPath.reset();
    rollback.reason = "新版本启动后意外退出";
    ASSERT_TRUE(files().write(rollback, files().plan()));
    // The foreign record counts as no trial at all: the helper returns 1 and logs that there is
    // nothing to restore, before it touches the process or a bundle.
    EXPECT_EQ(helper().rollbackRequested(rollback), 1);
    EXPECT_TRUE(logged("没有正在试用的更新，不需要恢复"));
    EXPECT_TRUE(Proc::alive(stranger));
    EXPECT_EQ(versionOf(elsewhere()), "1.4.0");
    expectUntouched();
    // No application was opened either, neither the foreign one nor this one.
    EXPECT_TRUE(launches().empty());
}

TEST_F(PlantedRecordTest, RolledBackPathsOtherThanTheDerivedOnesAreRefused) {
    struct Case {
        const char* name;
        std::optional<std::string> snapshotPath;
        std::optional<std::string> previousApp;
        bool taken;
    };
    // Each case sets at most one of the two paths, so taken depends on that path alone. Places
    // inside the update folder and a hidden bundle beside the app are accepted.
    const Case cases[] = {
        {"a snapshot outside", victim().string(), std::nullopt, false},
        {"the old snapshot place", (files().dir() / "snapshot").string(), std::nullopt, true},
        {"a snapshot of ours", snapshot().string(), std::nullopt, true},
        {"a previous app in another folder", std::nullopt,
         (victim() / ".Larkspire-previous.app").string(), false},
        {"a previous app that is no hidden bundle", std::nullopt, (apps_ / "Other.app").string(),
         false},
        {"the previous app beside this one", std::nullopt, backup().string(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RolledBack record;
        record.fromVersion = "1.3.0";
        record.toVersion = "1.4.0";
        record.reason = "x";
        // A previous app is named just when the app was not put back, so the record stays
        // consistent in both kinds of case.
        record.appRestored = !c.previousApp;
        record.snapshotPath = c.snapshotPath;
        record.previousApp = c.previousApp;
        ASSERT_TRUE(files().write(record, files().rolledBack()));
        const auto taken = UpdateTrialClient::takeRolledBack(files().forBundle(app()));
        EXPECT_EQ(taken.has_value(), c.taken);
        // Taking a record uses it up, so it is shown once; a refused one stays on disk.
        EXPECT_EQ(fs::exists(files().rolledBack()), !c.taken) << "a refused record stays";
        // Clears a refused record for the next case. After a taken one the file is already gone,
        // and fs::remove then just returns false.
        fs::remove(files().rolledBack());
    }
}

TEST_F(PlantedRecordTest, LinksAtTheRecordOrTheFolderAreNotFollowed) {
    TrialRecord trial = healthyTrial();
    trial.healthy = false;
    // A second data directory of this same user holds a valid record. Its owner and content give
    // no ground for refusal, so only the link leading to it can.
    const UpdateFiles otherFiles(temp_ / "other-data");
    ASSERT_TRUE(otherFiles.write(trial, otherFiles.trial()));
    const std::string recordBytes = readTextFile(otherFiles.trial());

    struct Case {
        const char* name;
        std::function<void()> plant;
        fs::path link;
        std::string line;
    };
    const Case cases[] = {
        {"a link at the trial record",
         [&] {
             files().ensure();
             fs::create_symlink(otherFiles.trial(), files().trial());
         },
         files().trial(),
         "不采用 " + files().trial().string() + "：" + files().trial().string() +
             ": is a symbolic link"},
        {"a link at the update folder",
         [&] {
             // The loop has just removed the update folder, so the link can take its place; the
             // data directory around it must exist for that.
             fs::create_directories(dataDir_);
             fs::create_directory_symlink(otherFiles.dir(), files().dir());
         },
         files().dir(), "更新文件夹不可信（" + files().dir().string() + " is a symbolic link）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each link a free place to stand. It also deletes the snapshot inside the folder,
        // which is why the test ends with the check that leaves the snapshot out.
        fs::remove_all(files().dir());
        c.plant();
        const auto verdict =
            UpdateTrialClient::atLaunch(files().forBundle(app()), "1.4.0", ::getpid());
        EXPECT_EQ(verdict, UpdateTrialClient::AtLaunch::none());
        // A launch that accepts the trial would write a new launch count, so unchanged bytes show
        // that nothing was written through the link.
        EXPECT_EQ(readTextFile(otherFiles.trial()), recordBytes) << "no launch counted there";
        EXPECT_TRUE(fs::is_symlink(c.link)) << "left alone";
        EXPECT_EQ(linesContaining(c.line), 1u) << ::testing::PrintToString(lines());
        fs::remove(c.link);
    }
    expectBundlesAndDataUntouched();
}

TEST_F(PlantedRecordTest, AnUpdateFolderOfAnotherUserTurnsSelfUpdateOffAndSaysSoOnce) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    struct Case {
        const char* name;
        fs::path owned;  // what is given to the stranger
    };
    for (const Case& c :
         {Case{"the update folder", files().dir()}, Case{"the data directory", dataDir_}}) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, and before the folder is given away, because afterwards
        // nothing may be written there.
        fs::remove_all(files().dir());
        makeSnapshot();
        ASSERT_TRUE(files().write(healthyTrial(), files().trial()));
        const std::string before = readTextFile(files().trial());
        fs::permissions(c.owned, fs::perms::all);
        // Only the folder changes hands; the record inside still belongs to this user. The refusal
        // therefore rests on the folder's owner and not on the record's.
        ASSERT_EQ(::chown(c.owned.c_str(), kStranger, kStranger), 0);
        const std::size_t start = lines().size();

        // Two launches with two reads each, and a write after them, meet the same folder; together
        // they may log the refusal only once.
        for (int launch = 0; launch < 2; ++launch) {
            const auto verdict =
                UpdateTrialClient::atLaunch(files().forBundle(app()), "1.4.0", ::getpid());
            EXPECT_EQ(verdict, UpdateTrialClient::AtLaunch::none());
            EXPECT_FALSE(UpdateTrialClient::takeRolledBack(files()).has_value());
        }
        EXPECT_FALSE(files().write(plan(), files().plan())) << "nothing is written there";
        EXPECT_FALSE(fs::exists(files().plan()));
        EXPECT_EQ(readTextFile(files().trial()), before);
        // A folder of this user's is tightened to 0700 when it is read, but one that belongs to
        // someone else must not be changed.
        EXPECT_EQ(modeOf(c.owned), 0777u) << "someone else's folder keeps its mode";
        expectUntouched();

        const auto all = lines();
        const auto refusals =
            std::count_if(all.begin() + static_cast<std::ptrdiff_t>(start), all.end(),
                          [](const std::string& l) { return l.starts_with("更新文件夹不可信"); });
        EXPECT_EQ(refusals, 1) << ::testing::PrintToString(all);
        // The line ends by naming the data directory in both cases, even when only the update
        // folder inside it has the wrong owner.
        EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const std::string& l) {
            return l.ends_with("这个数据目录 " + dataDir_.string() + " 不做自动更新");
        }));

        // Takes the folder back for root and closes it, so the next case and the removal of the
        // temporary folder start from normal ownership.
        ASSERT_EQ(::chown(c.owned.c_str(), 0, 0), 0);
        fs::permissions(c.owned, fs::perms::owner_all);
    }
}

TEST_F(PlantedRecordTest, ALinkAtTheDataLockIsReportedAsWhatItIs) {
    // The target exists and is empty, so following the link would work; the refusal has to come
    // from noticing the link.
    const fs::path lockTarget = temp_ / "somewhere.lock";
    writeTextFile(lockTarget, "");
    fs::create_symlink(lockTarget, files().dataLock());
    fs::rename(backup(), staged());  // back to a staged update
    writePlan(plan());
    // The plan and the staged bundle are in order, which leaves the lock as the reason for the
    // result 1.
    EXPECT_EQ(helper().install(plan()), 1);
    EXPECT_TRUE(logged("数据目录的锁文件不能用（" + files().dataLock().string() +
                       " 是符号链接）：这次不安装，旧版本保持不动"))
        << ::testing::PrintToString(lines());
    // A lock that cannot be used must not be reported as a lock held by a running application,
    // which would send the user looking for a window to close.
    EXPECT_FALSE(logged("Larkspire 又打开了（数据目录正在使用）：这次不安装，旧版本保持不动"));
    EXPECT_EQ(versionOf(app()), "1.3.0");
    // The link is left for the user to deal with, and nothing was written to the file behind it.
    EXPECT_TRUE(fs::is_symlink(files().dataLock()));
    EXPECT_EQ(readTextFile(lockTarget), "");
}

}  // namespace
}  // namespace larkspire::update_helper
