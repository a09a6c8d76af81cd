/*
 * Exercises the private-file functions on real files in a temporary folder and judges them by mode
 * bits, inode numbers, error codes and folder listings. Each test plants a starting state under
 * dir_, makes the call, then looks at the disk as well as at the returned result. Error codes
 * follow one scheme: an errno value when the system refused, and 0 when the code's own check
 * turned down something. The umask belongs to the whole process, so the fixture clears it before a
 * test and puts it back afterwards. Cases with another user's file need root to set them up, and
 * are skipped or expect acceptance without it.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/temp_dir.h"

namespace larkspire::platform {
namespace {

namespace fs = std::filesystem;
using testing::readTextFile;
using testing::TempDir;
using testing::writeTextFile;

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type but keeps the setuid, setgid and sticky bits, so a match with 0700 also shows that none of
// those are set.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    // A helper that returns a value cannot use ASSERT. After a failure info is still zeroed, so
    // the mode comes back as 0, which matches none of the modes expected below.
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Directory iteration has no defined order, hence the sort. Names with a leading dot are listed
// too, so a forgotten temporary such as .state.json.tmp would make a comparison fail.
std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Tests below set a permissive umask so that 0700/0600 come from the code, not
// from the environment the test happens to run in.
class PrivateFileTest : public ::testing::Test {
  protected:
    // umask sets the new mask and returns the old one, so a single call both clears and saves it.
    void SetUp() override { oldUmask_ = ::umask(0); }
    void TearDown() override { ::umask(oldUmask_); }
    TempDir dir_;

  private:
    mode_t oldUmask_ = 0;
};

TEST_F(PrivateFileTest, MakePrivateDirCreatesEveryMissingParent0700AndKeepsExistingModes) {
    fs::create_directory(dir_ / "existing");
    ::chmod((dir_ / "existing").c_str(), 0755);
    // Three levels are missing below "existing". They must come out as 0700, while the 0755 set on
    // "existing" has to survive being walked through.
    fs::path deep = dir_ / "existing" / "a" / "b" / "c";
    ASSERT_TRUE(makePrivateDir(deep).ok());
    EXPECT_EQ(modeOf(dir_ / "existing"), 0755u);
    for (const fs::path& made : {dir_ / "existing/a", dir_ / "existing/a/b", deep}) {
        EXPECT_TRUE(fs::is_directory(made));
        EXPECT_EQ(modeOf(made), 0700u) << made;
    }
    EXPECT_TRUE(makePrivateDir(deep).ok()) << "an existing folder is fine";
    // A trailing slash gives the path an empty last component, which must not be taken for a
    // folder to create.
    EXPECT_TRUE(makePrivateDir(dir_ / "trailing/").ok());
}

// A shared folder (Downloads) is made with its own mode whatever the umask;
// what existed keeps its mode.
TEST_F(PrivateFileTest, MakeDirsGivesTheFoldersItMakesTheModeAskedFor) {
    fs::create_directory(dir_ / "home");
    ::chmod((dir_ / "home").c_str(), 0710);
    // Under this mask a plain mkdir with 0755 would yield 0755 & ~0077 = 0700, so finding 0755
    // below proves the mode was set apart from the umask. The mask is put back before the first
    // ASSERT, which could leave the test early.
    const mode_t umask = ::umask(0077);
    const auto made = makeDirs(dir_ / "home" / "下载" / "inner", 0755);
    ::umask(umask);
    ASSERT_TRUE(made.ok()) << made.error().message;
    EXPECT_EQ(modeOf(dir_ / "home"), 0710u);
    EXPECT_EQ(modeOf(dir_ / "home" / "下载"), 0755u);
    EXPECT_EQ(modeOf(dir_ / "home" / "下载" / "inner"), 0755u);
}

TEST_F(PrivateFileTest, MakePrivateDirFollowsALinkedFolderButFailsOnAFile) {
    fs::create_directory(dir_ / "real");
    fs::create_directory_symlink(dir_ / "real", dir_ / "link");
    // The link stands in the parent position here, where it is followed, so the new folder appears
    // under "real".
    ASSERT_TRUE(makePrivateDir(dir_ / "link" / "inside").ok());
    EXPECT_TRUE(fs::is_directory(dir_ / "real" / "inside"));

    writeTextFile(dir_ / "file", "x");
    auto result = makePrivateDir(dir_ / "file" / "sub");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, ENOTDIR);
    // The message is the bare system text for the code, with no path in it, so a caller that wants
    // the path shown has to add it.
    EXPECT_EQ(result.error().message, "Not a directory");
}

TEST_F(PrivateFileTest, WriteCreatesFolderAndFileWithPrivateModesAndLeavesNoTemporary) {
    fs::path file = dir_ / "new" / "state.json";
    ASSERT_TRUE(writePrivateAtomically(file, "{\"a\":1}").ok());
    EXPECT_EQ(readTextFile(file), "{\"a\":1}");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(dir_ / "new"), 0700u);

    // Replacing: a new inode with the new bytes and no temporary file left.
    struct stat before {};
    ::stat(file.c_str(), &before);
    ::chmod(file.c_str(), 0644);
    // The file was opened up to 0644 just before, so 0600 afterwards shows that the mode comes
    // from the new file and is not copied from the one it replaces.
    ASSERT_TRUE(writePrivateAtomically(file, "second").ok());
    struct stat after {};
    ::stat(file.c_str(), &after);
    // The old file still exists while its replacement is being written, so the two cannot share an
    // inode number. Equal numbers would mean the bytes went into the old file.
    EXPECT_NE(before.st_ino, after.st_ino) << "replaced by rename, never rewritten in place";
    EXPECT_EQ(readTextFile(file), "second");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(namesIn(dir_ / "new"), std::vector<std::string>{"state.json"});
}

// The temporary sits beside its target, which keeps the rename within one file system. For process
// 4321, state.json becomes .state.json.4321.tmp in the second form and .state.json.tmp in the
// first.
TEST_F(PrivateFileTest, TemporaryNamesOfBothKinds) {
    EXPECT_EQ(privateTemporaryPath("/d/desktop.port"), fs::path("/d/.desktop.port.tmp"));
    EXPECT_EQ(privateTemporaryPath("/d/state.json", TemporaryName::WithProcessId),
              fs::path("/d/.state.json." + std::to_string(::getpid()) + ".tmp"));
}

TEST_F(PrivateFileTest, StaleTemporaryOfOursIsReplacedButAPlantedOneIsRefused) {
    for (TemporaryName naming : {TemporaryName::Plain, TemporaryName::WithProcessId}) {
        fs::path file = dir_ / (naming == TemporaryName::Plain ? "plain" : "with-pid");
        // Asking the same function for the name puts the planted file exactly where the write will
        // want its temporary.
        fs::path temporary = privateTemporaryPath(file, naming);
        writeTextFile(temporary, "left over by a crash");
        ASSERT_TRUE(writePrivateAtomically(file, "fresh", naming).ok());
        EXPECT_EQ(readTextFile(file), "fresh");
        // The leftover was a regular file of ours, so the write took over its name and then
        // renamed the result away, leaving nothing behind.
        EXPECT_FALSE(fs::exists(temporary));

        // A link in the temporary's place must not be written through.
        writeTextFile(dir_ / "victim", "precious");
        fs::create_symlink(dir_ / "victim", temporary);
        auto result = writePrivateAtomically(file, "evil", naming);
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(readTextFile(dir_ / "victim"), "precious");
        // The refusal has to come before the target is touched, so the contents of the first write
        // are still there.
        EXPECT_EQ(readTextFile(file), "fresh");
        fs::remove(temporary);
    }
}

TEST_F(PrivateFileTest, HardLinkedTemporaryDoesNotTruncateTheOtherFile) {
    writeTextFile(dir_ / "other", "keep me");
    // The temporary's name and "other" now share one inode. Opening that name with truncation
    // would empty "other" as well, so the old name has to be unlinked and a new file created in
    // its place.
    fs::create_hard_link(dir_ / "other", privateTemporaryPath(dir_ / "target"));
    ASSERT_TRUE(writePrivateAtomically(dir_ / "target", "new").ok());
    EXPECT_EQ(readTextFile(dir_ / "other"), "keep me");
    EXPECT_EQ(readTextFile(dir_ / "target"), "new");
}

TEST_F(PrivateFileTest, FailuresLeaveTheTargetAndNoTemporary) {
    // A folder where the file should be: the rename fails.
    fs::create_directory(dir_ / "state.json");
    // The rename is the last step, so by the time it fails with EISDIR the temporary has already
    // been written. The listing below shows that the failure path removes it.
    auto intoFolder =
        writePrivateAtomically(dir_ / "state.json", "x", TemporaryName::WithProcessId);
    ASSERT_FALSE(intoFolder.ok());
    EXPECT_EQ(intoFolder.error().code, EISDIR);
    EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"state.json"});

    // A link in the destination's place is refused, its target untouched.
    writeTextFile(dir_ / "elsewhere", "original");
    fs::create_symlink(dir_ / "elsewhere", dir_ / "desktop.port");
    auto overLink = writePrivateAtomically(dir_ / "desktop.port", "1234\n");
    ASSERT_FALSE(overLink.ok());
    // rename would replace the link without complaint, so this refusal comes from the code's own
    // check. That is why it carries no errno and explains itself in the message.
    EXPECT_EQ(overLink.error().code, 0);
    EXPECT_NE(overLink.error().message.find("symbolic link"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(dir_ / "desktop.port"));
    EXPECT_EQ(readTextFile(dir_ / "elsewhere"), "original");
    EXPECT_FALSE(fs::exists(privateTemporaryPath(dir_ / "desktop.port")));

    // A folder that cannot be created.
    writeTextFile(dir_ / "plainfile", "");
    // "plainfile" is a regular file, so no folder can be made at that path and the write fails
    // before it has a place for its temporary.
    EXPECT_FALSE(writePrivateAtomically(dir_ / "plainfile" / "x", "y").ok());
}

TEST_F(PrivateFileTest, AppendCreates0600AndAppendsToAnExistingOwnFile) {
    fs::path log = dir_ / "backend.log";
    {
        // The inner scope closes this descriptor before the log is opened again, so the second
        // block really starts from an existing file.
        auto fd = openPrivateForAppend(log);
        ASSERT_TRUE(fd.ok()) << fd.error().message;
        EXPECT_EQ(modeOf(log), 0600u);
        // Close-on-exec keeps the log from being inherited by programs started later.
        EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
        // The flag must be off in the descriptor handed out, or writes by its users could fail
        // with EAGAIN where they expect to wait.
        EXPECT_FALSE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK);
        ASSERT_EQ(::write(fd->get(), "one\n", 4), 4);
    }
    {
        auto fd = openPrivateForAppend(log);
        ASSERT_TRUE(fd.ok());
        ::lseek(fd->get(), 0, SEEK_SET);  // O_APPEND writes at the end regardless
        ASSERT_EQ(::write(fd->get(), "two\n", 4), 4);
    }
    EXPECT_EQ(readTextFile(log), "one\ntwo\n");
}

TEST_F(PrivateFileTest, AppendAndCheckRefuseLinksAndOtherKindsOfFile) {
    writeTextFile(dir_ / "target", "t");
    fs::create_symlink(dir_ / "target", dir_ / "link");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir_ / "folder");
    // One row per kind of file. The two functions report differently because opening for append
    // gets the system's error, while the check inspects the file and refuses it with 0. An
    // appendCode of -1 skips the append.
    struct Case {
        const char* name;
        int appendCode;  // what openPrivateForAppend reports
        int checkCode;   // what checkOwnRegularFile reports
    };
    // A write-only open of a fifo without a reader gives ENXIO only when it is non-blocking; a
    // blocking open would hang the test here. ELOOP is the result of not following a link in the
    // last position.
    for (const Case& c : {Case{"link", ELOOP, 0}, Case{"fifo", ENXIO, 0}, Case{"folder", EISDIR, 0},
                          Case{"missing", -1, ENOENT}}) {
        SCOPED_TRACE(c.name);
        auto check = checkOwnRegularFile(dir_ / c.name);
        ASSERT_FALSE(check.ok());
        EXPECT_EQ(check.error().code, c.checkCode);
        // Appending to "missing" would simply create it, so that row only exercises the check.
        if (c.appendCode >= 0) {
            auto append = openPrivateForAppend(dir_ / c.name);
            ASSERT_FALSE(append.ok());
            EXPECT_EQ(append.error().code, c.appendCode) << append.error().message;
        }
    }
    EXPECT_EQ(readTextFile(dir_ / "target"), "t");
    // The same file is accepted under its own name, which shows that the link was the reason for
    // the refusal above.
    EXPECT_TRUE(checkOwnRegularFile(dir_ / "target").ok());
}

TEST_F(PrivateFileTest, CheckOfAnOpenFileNamesTheFile) {
    writeTextFile(dir_ / "target", "t");
    fs::create_directory(dir_ / "folder");
    writeTextFile(dir_ / "theirs", "x");
    // Giving a file away takes root. Without it "theirs" stays ours, so its expected result turns
    // from refused to accepted.
    const bool canGiveAway = ::geteuid() == 0;
    if (canGiveAway) {
        ASSERT_EQ(::chown((dir_ / "theirs").c_str(), 65534, 65534), 0);
    }
    struct Case {
        const char* name;
        bool accepted;
    };
    for (const Case& c :
         {Case{"target", true}, Case{"folder", false}, Case{"theirs", !canGiveAway}}) {
        SCOPED_TRACE(c.name);
        // A read-only open also works on a folder, so the check can be handed a descriptor for
        // each of the three kinds.
        const UniqueFd fd(::open((dir_ / c.name).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        const auto check = checkOwnRegularFile(fd.get(), dir_ / c.name);
        EXPECT_EQ(check.ok(), c.accepted);
        if (!check.ok()) {
            EXPECT_EQ(check.error().code, 0);
            // A descriptor does not carry a name, so the path in the message has to come from the
            // second argument.
            EXPECT_NE(check.error().message.find((dir_ / c.name).string()), std::string::npos);
        }
    }
    // Here the system call itself fails, so the errno is passed on instead of the 0 used for
    // refusals.
    EXPECT_EQ(checkOwnRegularFile(-1, dir_ / "target").error().code, EBADF);
}

TEST_F(PrivateFileTest, ReadFileHonoursTheLimitAndRefusesLinks) {
    writeTextFile(dir_ / "ten", "0123456789");
    // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9. Going over is an
    // error and gives no shortened text, so a caller cannot mistake part of a file for the whole.
    auto exact = readFile(dir_ / "ten", 10);
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(*exact, "0123456789");
    auto over = readFile(dir_ / "ten", 9);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().code, EFBIG);
    writeTextFile(dir_ / "empty", "");
    // Zero bytes do not exceed a limit of zero, so an empty file still reads as an empty string.
    EXPECT_EQ(*readFile(dir_ / "empty", 0), "");

    fs::create_symlink(dir_ / "ten", dir_ / "link");
    EXPECT_EQ(readFile(dir_ / "link", 100).error().code, ELOOP);
    EXPECT_EQ(readFile(dir_ / "missing", 100).error().code, ENOENT);
    EXPECT_EQ(readFile(dir_.path(), 100).error().code, EISDIR);
    // Files whose size is not known in advance are limited as they are read.
    EXPECT_EQ(readFile("/dev/zero", 1000).error().code, EFBIG);
}

TEST_F(PrivateFileTest, PrivateFolderIsMadeOrClosedAndSomethingElseIsRefused) {
    const bool canGiveAway = ::geteuid() == 0;
    const fs::path folder = dir_ / "parent" / "private";
    const fs::path elsewhere = dir_ / "elsewhere";
    struct Case {
        const char* name;
        std::function<void()> plant;
        MissingFolder missing;
        int code;        // -1: opened; 0: refused by the check; else the system's error
        bool givenAway;  // needs root: the folder or its parent belongs to another user
    };
    // The lambdas hold references to folder and elsewhere and run later, inside the loop. In the
    // last row the folder is missing and may be created, yet the call is refused because its
    // parent belongs to somebody else.
    const Case cases[] = {
        {"missing, made", [] {}, MissingFolder::Create, -1, false},
        {"missing, not made", [] {}, MissingFolder::Fail, ENOENT, false},
        {"ours, open to everyone",
         [&] {
             fs::create_directory(folder);
             ::chmod(folder.c_str(), 0777);
         },
         MissingFolder::Fail, -1, false},
        {"a link to a folder",
         [&] {
             fs::create_directory(elsewhere);
             ::chmod(elsewhere.c_str(), 0777);
             // The target was set to 0777 first, so tightening the mode through the link would
             // show up as 0700.
             fs::create_directory_symlink(elsewhere, folder);
         },
         MissingFolder::Create, 0, false},
        {"a file", [&] { writeTextFile(folder, "x"); }, MissingFolder::Create, ENOTDIR, false},
        {"another user's folder",
         [&] {
             fs::create_directory(folder);
             ::chmod(folder.c_str(), 0777);
             ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
         },
         MissingFolder::Create, 0, true},
        {"in another user's folder",
         [&] { ASSERT_EQ(::chown(folder.parent_path().c_str(), 65534, 65534), 0); },
         MissingFolder::Create, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.givenAway && !canGiveAway)
            continue;  // only root can give a folder away
        // Each case starts from an empty parent owned by this process. remove_all deletes a
        // planted link without following it, which is why elsewhere is removed separately.
        fs::remove_all(dir_ / "parent");
        fs::remove_all(elsewhere);
        fs::create_directory(dir_ / "parent");
        // An ASSERT inside a plant returns from the lambda alone, so the loop carries on with the
        // checks below.
        c.plant();
        const auto opened = openPrivateFolder(folder, c.missing);
        if (c.code < 0) {
            ASSERT_TRUE(opened.ok()) << opened.error().message;
            // Holds for a folder made just now and for the one planted as 0777, so opening also
            // closes an existing folder of ours to others.
            EXPECT_EQ(modeOf(folder), 0700u);
            struct stat viaFd {
            }, viaPath{};
            ASSERT_EQ(::fstat(opened->get(), &viaFd), 0);
            ASSERT_EQ(::stat(folder.c_str(), &viaPath), 0);
            EXPECT_EQ(viaFd.st_ino, viaPath.st_ino) << "the descriptor is the folder";
            continue;
        }
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().code, c.code) << opened.error().message;
        if (c.code == 0) {
            // The refusal may concern the folder or its parent, so only the part common to both
            // paths is looked for.
            EXPECT_NE(opened.error().message.find(dir_.path().string()), std::string::npos);
        }
        // elsewhere is wiped before each round, so it exists only in the case that plants the
        // link.
        if (fs::exists(elsewhere)) {
            EXPECT_EQ(modeOf(elsewhere), 0777u) << "a link's target is not touched";
        }
        // symlink_status keeps a link to a folder from counting as a folder here.
        if (fs::is_directory(fs::symlink_status(folder)) && c.givenAway) {
            EXPECT_NE(modeOf(folder), 0700u) << "another user's folder keeps its mode";
        }
    }
}

TEST_F(PrivateFileTest, ReadOwnFileAtReadsOnlyOurUnsharedRegularFiles) {
    const bool canGiveAway = ::geteuid() == 0;
    writeTextFile(dir_ / "ours", "mine");
    ::chmod((dir_ / "ours").c_str(), 0644);
    writeTextFile(dir_ / "shared", "anyone");
    ::chmod((dir_ / "shared").c_str(), 0666);
    // Only write permission for others matters: 0644 & 022 is 0 and passes, while 0620 & 022 is
    // 020 and 0666 & 022 is 022, so both are refused.
    writeTextFile(dir_ / "group", "group");
    ::chmod((dir_ / "group").c_str(), 0620);
    writeTextFile(dir_ / "theirs", "planted");
    if (canGiveAway) {
        ASSERT_EQ(::chown((dir_ / "theirs").c_str(), 65534, 65534), 0);
    }
    fs::create_symlink(dir_ / "ours", dir_ / "link");
    fs::create_directory(dir_ / "folder");
    // A blocking open of a fifo for reading waits for a writer, and there is none, so a reader
    // that opened it carelessly would hang here.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    const UniqueFd folder(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    struct Case {
        const char* name;
        std::size_t limit;
        int code;  // -1: read; 0: refused by the check; else the system's error
        const char* why;
    };
    // "ours" holds four bytes, so limits of 4 and 3 sit on either side of the boundary. A link is
    // refused by the check with 0 here, whereas readFile reports ELOOP for one.
    const Case cases[] = {
        {"ours", 4, -1, ""},
        {"ours", 3, EFBIG, ""},
        {"shared", 100, 0, "can be changed by other users"},
        {"group", 100, 0, "can be changed by other users"},
        {"theirs", 100, canGiveAway ? 0 : -1, "belongs to another user"},
        {"link", 100, 0, "is a symbolic link"},
        {"folder", 100, 0, "is not a regular file"},
        {"fifo", 100, 0, "is not a regular file"},
        {"missing", 100, ENOENT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = readOwnFileAt(folder.get(), dir_ / c.name, c.limit);
        if (c.code < 0) {
            ASSERT_TRUE(read.ok()) << read.error().message;
            EXPECT_EQ(*read, readTextFile(dir_ / c.name));
            continue;
        }
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().code, c.code) << read.error().message;
        if (c.code == 0) {
            // The whole message is compared, path first and then the reason, so its wording is
            // part of what callers get.
            EXPECT_EQ(read.error().message, (dir_ / c.name).string() + ": " + c.why);
        }
    }
}

}  // namespace
}  // namespace larkspire::platform
