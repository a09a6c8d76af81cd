/*
 * Exercises the exchange of two application bundles, the snapshot and restore of database files,
 * and the system's clone operation, on real files in a temporary folder. Failures are injected by
 * replacing single functions of a FileOps value, and a recording variant notes the order of the
 * calls. The rule behind the failure tests is that a failed step leaves the bundles or the live
 * data as they were. The functions made by FailingOps and RecordingOps point back to the object
 * that made them, so that object must outlive the FileOps it returns.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include "support/temp_dir.h"
#include "update_helper/bundle_swap.h"
#include "update_helper/data_snapshot.h"
#include "update_helper/file_ops.h"

namespace larkspire::update_helper {
namespace {

namespace fs = std::filesystem;
using testing::readTextFile;
using testing::writeTextFile;

// Expected messages are built from the same error number at run time, because the wording of
// strerror depends on the system.
std::string systemText(int error) {
    return std::strerror(error);
}

// lstat looks at a link itself, not at its target. The mask drops the file type and keeps the
// permission bits with setuid, setgid and sticky. If lstat fails, the zeroed struct makes this
// return 0 after the failure is reported.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Directory iteration has no defined order, hence the sort. Hidden names are included, so a
// leftover temporary bundle with a leading dot would show up in a comparison.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The system's file operations, with one chosen call made to fail.
struct FailingOps {
    FileOps ops = FileOps::system();
    // The counters run on for the life of the object, so a case that counts calls from 1 needs a
    // new FailingOps.
    int renameCalls = 0;
    int cloneCalls = 0;

    FileOps exchangeFails(int error) {
        // The exchange returns the error without touching the disk, while rename stays real, so a
        // fallback made of renames can still do its work.
        FileOps result = ops;
        result.exchange = [error](const fs::path&, const fs::path&) { return error; };
        return result;
    }
    // Takes a base so that it can be combined with exchangeFails. Calls count from 1, and just the
    // chosen one fails: with call 2, the first rename is real, the second returns the error and
    // changes nothing, and the third is real again. Code that undoes its earlier renames can
    // therefore succeed.
    FileOps renameFailsAt(FileOps base, int call, int error) {
        base.rename = [this, call, error, real = ops.rename](const fs::path& a, const fs::path& b) {
            return ++renameCalls == call ? error : real(a, b);
        };
        return base;
    }
    // Works like renameFailsAt, but starts from the system's operations and counts clones.
    FileOps cloneFailsAt(int call, int error) {
        FileOps result = ops;
        result.clone = [this, call, error, real = ops.clone](const fs::path& a, const fs::path& b) {
            return ++cloneCalls == call ? error : real(a, b);
        };
        return result;
    }
};

// The two bundles differ in one version file, so reading it through a path tells which bundle now
// stands under that name.
class BundleSwapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        a_ = temp_ / "Larkspire.app";
        b_ = temp_ / "Larkspire-new.app";
        fs::create_directories(a_ / "Contents");
        fs::create_directories(b_ / "Contents");
        writeTextFile(a_ / "Contents/version", "old");
        writeTextFile(b_ / "Contents/version", "new");
    }

    std::string versionAt(const fs::path& bundle) {
        return readTextFile(bundle / "Contents/version");
    }

    testing::TempDir temp_;
    fs::path a_;
    fs::path b_;
};

TEST_F(BundleSwapTest, ExchangesTheBundles) {
    // swap returns an optional error, so an empty result means success.
    ASSERT_FALSE(BundleSwap::swap(a_, b_));
    EXPECT_EQ(versionAt(a_), "new");
    EXPECT_EQ(versionAt(b_), "old");
    EXPECT_EQ(entries(temp_.path()),
              (std::vector<std::string>{"Larkspire-new.app", "Larkspire.app"}));
}

TEST_F(BundleSwapTest, FallsBackToThreeRenamesWithoutAtomicExchange) {
    // Both errors mean that the exchange is not available here, and they lead to the fallback. The
    // folder is not reset between the passes: EINVAL swaps the bundles and ENOTSUP swaps them
    // back, which is why the expected version depends on the error.
    for (int error : {EINVAL, ENOTSUP}) {
        FailingOps failing;
        ASSERT_FALSE(BundleSwap::swap(a_, b_, failing.exchangeFails(error))) << error;
        EXPECT_EQ(failing.renameCalls, 0);
        EXPECT_EQ(versionAt(a_), error == EINVAL ? "new" : "old");
        EXPECT_EQ(entries(temp_.path()),
                  (std::vector<std::string>{"Larkspire-new.app", "Larkspire.app"}))
            << "the temporary name never remains";
    }
}

TEST_F(BundleSwapTest, FailuresLeaveBothBundlesInPlace) {
    struct Case {
        const char* what;
        int exchangeError;
        int failingRename;  // 0: none
    };
    // EACCES is a refusal and must not start the fallback. In the other rows EINVAL does start it,
    // and the renames made before the failing one have to be undone: none for the first, one for
    // the second, two for the third.
    const Case cases[] = {
        {"exchange refused", EACCES, 0},
        {"first fallback rename", EINVAL, 1},
        {"second fallback rename", EINVAL, 2},
        {"third fallback rename", EINVAL, 3},
    };
    // The cases share one pair of bundles. This works because a failure has to restore the state
    // from which the next case starts.
    for (const Case& c : cases) {
        FailingOps failing;
        FileOps ops = failing.exchangeFails(c.exchangeError);
        if (c.failingRename)
            ops = failing.renameFailsAt(ops, c.failingRename, EIO);
        auto error = BundleSwap::swap(a_, b_, ops);
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->kind(), update::UpdateError::Kind::install);
        // The message carries the error that ended the attempt: EIO from the rename, not the
        // EINVAL that led to the fallback.
        EXPECT_EQ(error->message(),
                  "无法替换 App（" + systemText(c.failingRename ? EIO : EACCES) + "）")
            << c.what;
        EXPECT_EQ(versionAt(a_), "old") << c.what;
        EXPECT_EQ(versionAt(b_), "new") << c.what;
        EXPECT_EQ(entries(temp_.path()),
                  (std::vector<std::string>{"Larkspire-new.app", "Larkspire.app"}))
            << c.what;
    }
}

// With nothing at the second path the swap must report ENOENT and leave the first bundle under its
// own name.
TEST_F(BundleSwapTest, MissingSecondBundle) {
    fs::remove_all(b_);
    auto error = BundleSwap::swap(a_, b_);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "无法替换 App（" + systemText(ENOENT) + "）");
    EXPECT_EQ(versionAt(a_), "old");
}

// The name stays in the first bundle's folder, since a rename cannot cross file systems. It is
// hidden by a leading dot and carries the process ID: process 4242 would use
// /opt/apps/.Larkspire-swap-4242.app.
TEST(BundleSwapNameTest, TemporaryNameBesideTheFirstBundle) {
    EXPECT_EQ(BundleSwap::temporaryName("/opt/apps/Larkspire.app"),
              fs::path("/opt/apps/.Larkspire-swap-" + std::to_string(::getpid()) + ".app"));
}

class DataSnapshotTest : public ::testing::Test {
  protected:
    void SetUp() override {
        data_ = temp_ / "data";
        fs::create_directory(data_);
        // Neither this folder nor its parents exist yet, so take has to create the whole path. The
        // same holds for the aside folder and restore.
        snapshot_ = temp_ / "desktop-update/snapshots/1-2-abcdef01";
        aside_ = temp_ / "desktop-update/aside";
    }

    void live(const std::string& name, const std::string& bytes) {
        writeTextFile(data_ / name, bytes);
    }

    // Every entry of the data directory with its bytes.
    std::map<std::string, std::string> dataFiles() {
        // Comparing the whole map catches missing, extra and changed files at once. It reads each
        // entry as a file, so the data directory must not contain folders.
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(data_))
            files[entry.path().filename().string()] = readTextFile(entry.path());
        return files;
    }

    // The returned names are the list that restore needs later. An empty list is also a valid
    // result, for a directory without databases, so a failure is told apart by the expectation
    // here.
    std::vector<std::string> takeOrFail() {
        auto taken = DataSnapshot::take(data_, snapshot_);
        EXPECT_TRUE(taken.ok());
        return taken.ok() ? taken.value() : std::vector<std::string>{};
    }

    // Success becomes an empty string, so that success and failure can both be compared as text.
    std::string restoreError(const std::vector<std::string>& files, const FileOps& ops) {
        auto error = DataSnapshot::restore(data_, snapshot_, files, aside_, ops);
        return error ? error->message() : "";
    }

    testing::TempDir temp_;
    fs::path data_;
    fs::path snapshot_;
    fs::path aside_;
};

TEST_F(DataSnapshotTest, TakesTheFilesThatExist) {
    live("data_version.json", "{\"version\":3}");
    // The length is given because the text has a zero byte inside, where a plain C string would
    // end: 15 characters, then the bytes 0, 1 and 2 make 18.
    live("larkspire.db", std::string("SQLite format 3\0\1\2", 18));
    live("notes.txt", "not a database");
    ::chmod((data_ / "larkspire.db").c_str(), 0640);

    // The names come back in the snapshot's own order, with larkspire.db first, while entries
    // sorts them. notes.txt is not among the files a snapshot covers.
    EXPECT_EQ(takeOrFail(), (std::vector<std::string>{"larkspire.db", "data_version.json"}));
    EXPECT_EQ(entries(snapshot_), (std::vector<std::string>{"data_version.json", "larkspire.db"}));
    // The folder is closed to other users, which protects the copies although they keep their
    // wider modes.
    EXPECT_EQ(modeOf(snapshot_), 0700u);
    EXPECT_EQ(modeOf(snapshot_ / "larkspire.db"), 0640u) << "copies keep their ordinary modes";
    EXPECT_EQ(readTextFile(snapshot_ / "larkspire.db"), readTextFile(data_ / "larkspire.db"));

    // A copy, not a link: later writes of the backend do not reach it.
    live("larkspire.db", "changed");
    EXPECT_EQ(readTextFile(snapshot_ / "larkspire.db"), std::string("SQLite format 3\0\1\2", 18));
}

// Even an empty folder is refused, so a snapshot cannot mix with what an earlier one left. The
// folder is neither filled nor removed, since this call did not create it.
TEST_F(DataSnapshotTest, RefusesAnExistingFolder) {
    live("larkspire.db", "db");
    fs::create_directories(snapshot_);
    auto taken = DataSnapshot::take(data_, snapshot_);
    ASSERT_FALSE(taken.ok());
    // The error is a variant: UpdateError carries a message for the user, platform::Error a system
    // error code.
    auto* error = std::get_if<update::UpdateError>(&taken.error());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "快照文件夹已存在：1-2-abcdef01");
    EXPECT_TRUE(fs::is_empty(snapshot_));
}

TEST_F(DataSnapshotTest, AFailedCopyLeavesNoFolder) {
    live("larkspire.db", "db");
    live("harness.db", "harness");
    FailingOps failing;
    // larkspire.db is cloned first and succeeds, then harness.db fails. The finished copy has to
    // go too, because half a snapshot could later be restored as if it were whole.
    auto taken = DataSnapshot::take(data_, snapshot_, failing.cloneFailsAt(2, ENOSPC));
    ASSERT_FALSE(taken.ok());
    auto* error = std::get_if<update::UpdateError>(&taken.error());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "无法给数据库做快照（harness.db：" + systemText(ENOSPC) + "）");
    EXPECT_FALSE(fs::exists(snapshot_));
}

TEST_F(DataSnapshotTest, AFolderThatCannotBeMadeIsASystemError) {
    fs::create_directories(temp_ / "desktop-update");
    // A plain file takes the place of the parent folder, so creating anything below it fails with
    // ENOTDIR.
    writeTextFile(temp_ / "desktop-update/snapshots", "a file in the way");
    auto taken = DataSnapshot::take(data_, snapshot_);
    ASSERT_FALSE(taken.ok());
    auto* error = std::get_if<platform::Error>(&taken.error());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ENOTDIR);
}

TEST_F(DataSnapshotTest, RestorePutsBackExactlyTheSnapshot) {
    live("larkspire.db", "db before");
    live("data_version.json", "v1");
    live("notes.txt", "mine");
    auto files = takeOrFail();

    live("larkspire.db", "db after");
    // This file did not exist at the time of the snapshot and must disappear: SQLite could
    // otherwise apply a newer write-ahead log to the older database.
    live("larkspire.db-wal", "wal after");
    live("data_version.json", "v2");
    live("notes.txt", "mine, changed");

    ASSERT_EQ(restoreError(files, FileOps::system()), "");
    EXPECT_EQ(dataFiles(), (std::map<std::string, std::string>{{"data_version.json", "v1"},
                                                               {"larkspire.db", "db before"},
                                                               {"notes.txt", "mine, changed"}}));
    EXPECT_FALSE(fs::exists(aside_));
    EXPECT_EQ(entries(snapshot_), (std::vector<std::string>{"data_version.json", "larkspire.db"}))
        << "the snapshot itself stays for its owner to delete";
}

// An empty list is not an error. It says that no database existed at the time, so those created
// since are removed together with their companion files, and unrelated files stay.
TEST_F(DataSnapshotTest, RestoreOfAnEmptySnapshotRemovesTheListedFiles) {
    auto files = takeOrFail();
    ASSERT_TRUE(files.empty());
    live("harness.db", "created later");
    live("harness.db-shm", "shm");
    live("notes.txt", "mine");
    ASSERT_EQ(restoreError(files, FileOps::system()), "");
    EXPECT_EQ(dataFiles(), (std::map<std::string, std::string>{{"notes.txt", "mine"}}));
}

TEST_F(DataSnapshotTest, FailedRestoresLeaveTheLiveFilesAsTheyWere) {
    live("larkspire.db", "db before");
    live("data_version.json", "v1");
    const auto files = takeOrFail();
    live("larkspire.db", "db after");
    live("larkspire.db-wal", "wal after");
    live("data_version.json", "v2");
    // Taken after the later writes, so a failed restore is measured against the newer state and
    // not against the snapshot.
    const auto before = dataFiles();

    struct Case {
        const char* what;
        // A function rather than a finished FileOps, because each case needs fresh counters from
        // its own FailingOps.
        std::function<FileOps(FailingOps&)> ops;
        std::vector<std::string> files;
        std::string message;
    };
    // A restore first clones the snapshot, then moves the live files aside, then puts the clones
    // in place. A failing second rename finds larkspire.db already moved; a failing fifth one
    // finds its clone already in place, which must be removed before the three live files return.
    // A listed name containing a path is rejected with EINVAL, so a restore cannot reach outside
    // its folders.
    const Case cases[] = {
        {"snapshot lacks a file",
         [](FailingOps& f) { return f.ops; },
         {"larkspire.db", "harness.db"},
         "无法恢复数据库（复制快照里的 harness.db：" + systemText(ENOENT) + "）"},
        {"a name that is a path",
         [](FailingOps& f) { return f.ops; },
         {"larkspire.db", "../data/notes.txt"},
         "无法恢复数据库（复制快照里的 ../data/notes.txt：" + systemText(EINVAL) + "）"},
        {"second live file cannot move aside",
         [](FailingOps& f) { return f.renameFailsAt(f.ops, 2, EIO); }, files,
         "无法恢复数据库（移开 larkspire.db-wal：" + systemText(EIO) + "）"},
        {"second clone cannot be put in place",
         // Three live files move aside, then the clones: the fifth rename fails.
         [](FailingOps& f) { return f.renameFailsAt(f.ops, 5, EIO); }, files,
         "无法恢复数据库（放回 data_version.json：" + systemText(EIO) + "）"},
    };
    for (const Case& c : cases) {
        FailingOps failing;
        EXPECT_EQ(restoreError(c.files, c.ops(failing)), c.message) << c.what;
        EXPECT_EQ(dataFiles(), before) << c.what << ": live files and no clone left";
        // An aside folder may remain after a failure, but a file inside it would be live data that
        // was not put back.
        if (fs::exists(aside_)) {
            EXPECT_TRUE(fs::is_empty(aside_)) << c.what;
        }
    }
}

TEST_F(DataSnapshotTest, RestoreWithoutAnAsideFolder) {
    live("larkspire.db", "db before");
    const auto files = takeOrFail();
    live("larkspire.db", "db after");
    // A folder cannot be created below a file, so the restore has to stop before it moves a live
    // file. The message names no file, since none was being handled.
    writeTextFile(temp_ / "blocker", "a file where a folder should be");
    auto error =
        DataSnapshot::restore(data_, snapshot_, files, temp_ / "blocker/aside", FileOps::system());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "无法恢复数据库（" + systemText(ENOTDIR) + "）");
    EXPECT_EQ(dataFiles(), (std::map<std::string, std::string>{{"larkspire.db", "db after"}}));
}

// The order of the calls that change the disk: every folder a step changed is
// flushed before the caller goes on to rely on it (a power cut in between
// must not undo a swap or a restore that has been recorded as done).
struct RecordingOps {
    FileOps ops = FileOps::system();
    std::vector<std::string> calls;

    // Calls are noted before they run, so a refused exchange is listed too. Without atomicExchange
    // the exchange returns EINVAL and leads swap to its three renames.
    FileOps make(bool atomicExchange) {
        FileOps result = ops;
        result.exchange = [this, atomicExchange, real = ops.exchange](const fs::path& a,
                                                                      const fs::path& b) {
            calls.push_back("exchange");
            return atomicExchange ? real(a, b) : EINVAL;
        };
        result.rename = [this, real = ops.rename](const fs::path& a, const fs::path& b) {
            calls.push_back("rename");
            return real(a, b);
        };
        result.clone = [this, real = ops.clone](const fs::path& a, const fs::path& b) {
            calls.push_back("clone");
            return real(a, b);
        };
        result.syncFolder = [this, real = ops.syncFolder](const fs::path& folder) {
            calls.push_back("sync " + folder.filename().string());
            return real(folder);
        };
        return result;
    }
};

TEST_F(DataSnapshotTest, EveryChangedFolderIsFlushedBeforeTheStepReturns) {
    live("larkspire.db", "live");
    live("data_version.json", "{}");
    const fs::path apps = temp_ / "apps";
    fs::create_directories(apps / "A.app");
    fs::create_directories(apps / "B.app");
    struct Case {
        const char* name;
        std::function<bool(const FileOps&)> step;
        std::vector<std::string> calls;
    };
    // The rows run in order on the same folders. A snapshot flushes its own folder and then the
    // parent, which holds the new folder's name. The restore's four renames are two live files
    // moved aside and two clones put in place.
    const Case cases[] = {
        {"swap",
         [&](const FileOps& ops) { return !BundleSwap::swap(apps / "A.app", apps / "B.app", ops); },
         {"exchange", "sync apps"}},
        {"swap by renames",
         [&](const FileOps& ops) { return !BundleSwap::swap(apps / "A.app", apps / "B.app", ops); },
         {"exchange", "rename", "rename", "rename", "sync apps"}},
        {"snapshot",
         [&](const FileOps& ops) { return DataSnapshot::take(data_, snapshot_, ops).ok(); },
         {"clone", "clone", "sync " + snapshot_.filename().string(),
          "sync " + snapshot_.parent_path().filename().string()}},
        {"restore",
         [&](const FileOps& ops) {
             // Needs the snapshot taken by the row before it, with the same two files.
             return !DataSnapshot::restore(data_, snapshot_, {"larkspire.db", "data_version.json"},
                                           aside_, ops);
         },
         {"clone", "clone", "rename", "rename", "rename", "rename",
          "sync " + data_.filename().string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingOps recording;
        // The row's name selects the kind of exchange, so renaming that row would send it down the
        // atomic path.
        ASSERT_TRUE(c.step(recording.make(std::string(c.name) != "swap by renames")));
        EXPECT_EQ(recording.calls, c.calls);
    }
}

TEST(FileOpsCloneTest, CopiesBytesModesAndLinksButNeverOverwrites) {
    testing::TempDir temp;
    // The 17 extra bytes leave a short last block for a copy that works in blocks.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // The pattern repeats every 251 bytes, a prime, so it does not line up with blocks of a power
    // of two and a repeated or misplaced block would differ. Byte 1 is 131, byte 2 is 262 % 251 =
    // 11.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 131) % 251);
    writeTextFile(temp / "big.db", big);
    ::chmod((temp / "big.db").c_str(), 0604);
    fs::create_symlink("big.db", temp / "link.db");

    const FileOps& ops = FileOps::system();
    ASSERT_EQ(ops.clone(temp / "big.db", temp / "copy.db"), 0);
    EXPECT_EQ(readTextFile(temp / "copy.db"), big);
    EXPECT_EQ(modeOf(temp / "copy.db"), 0604u);

    // The link itself is copied with its relative target, not the file it points to.
    ASSERT_EQ(ops.clone(temp / "link.db", temp / "copy-link.db"), 0);
    EXPECT_TRUE(fs::is_symlink(temp / "copy-link.db"));
    EXPECT_EQ(fs::read_symlink(temp / "copy-link.db"), fs::path("big.db"));

    writeTextFile(temp / "taken.db", "keep me");
    // An existing destination is refused and keeps its bytes. Callers can rely on a clone not
    // replacing a file.
    EXPECT_EQ(ops.clone(temp / "big.db", temp / "taken.db"), EEXIST);
    EXPECT_EQ(readTextFile(temp / "taken.db"), "keep me");
    EXPECT_EQ(ops.clone(temp / "missing.db", temp / "never.db"), ENOENT);
    EXPECT_FALSE(pathExists(temp / "never.db"));
}

}  // namespace
}  // namespace larkspire::update_helper
