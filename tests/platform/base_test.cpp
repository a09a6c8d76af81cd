// Expected/Error, UniqueFd, paths and random bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "platform/expected.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/unique_fd.h"
#include "support/temp_dir.h"

namespace larkspire::platform {
namespace {

namespace fs = std::filesystem;

// The expected strings are the system's English messages for ENOENT and EACCES, so the comparison
// holds only while no locale translates them. The numeric code is kept next to the text, so
// callers can still branch on it.
TEST(ErrorTest, FromErrnoCarriesTheSystemText) {
    Error error = Error::fromErrno(ENOENT);
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_EQ(error.message, "No such file or directory");
    EXPECT_EQ(Error::fromErrno(EACCES).message, "Permission denied");
}

TEST(ExpectedTest, HoldsAValueOrAnError) {
    Expected<std::string> good(std::string("value"));
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, "value");
    EXPECT_EQ(good->size(), 5u);
    Expected<std::string> bad(Error{EIO, "broken"});
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.error().code, EIO);
    // With no value to pass, default construction is the success state of Expected<void>. A
    // failure is built from an Error, just as for a type that carries a value.
    Expected<void> none;
    EXPECT_TRUE(none.ok());
    Expected<void> failed(Error::fromErrno(EPERM));
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code, EPERM);
}

// F_GETFD only reads the descriptor flags, so asking changes nothing, and it fails when the number
// is not open. The kernel hands out freed numbers again, so the answer means something only if
// nothing was opened since the close.
bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFdTest, ClosesOnDestructionAndResetAndFollowsMoves) {
    auto pipe = makePipe();
    ASSERT_TRUE(pipe.ok()) << pipe.error().message;
    // The numbers are noted before any move or reset, because the owner no longer knows them
    // afterwards and isOpen() needs them.
    int readFd = pipe->read.get();
    int writeFd = pipe->write.get();
    // Both ends must be close-on-exec. Otherwise a program started later would inherit them, and a
    // reader would not see end of file while that program held the write end.
    EXPECT_TRUE(::fcntl(readFd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(writeFd, F_GETFD) & FD_CLOEXEC);

    // A move must leave the source invalid. With two owners of one number, the second close could
    // hit an unrelated descriptor that had been given the same number.
    UniqueFd moved = std::move(pipe->read);
    EXPECT_FALSE(pipe->read.valid());
    EXPECT_EQ(moved.get(), readFd);
    moved.reset();
    EXPECT_FALSE(isOpen(readFd));

    // Closing the old descriptor without comparing it to the new one would leave the object owning
    // a number that is already closed.
    int writeEnd = pipe->write.get();
    pipe->write.reset(writeEnd);  // the same descriptor again: still open and owned
    EXPECT_TRUE(isOpen(writeEnd));
    EXPECT_EQ(pipe->write.get(), writeEnd);

    // release() gives the number up without closing it, so the caller has to close it. Here a
    // temporary owner in a block of its own does that when the block ends.
    int released = pipe->write.release();
    EXPECT_FALSE(pipe->write.valid());
    EXPECT_TRUE(isOpen(released));
    { UniqueFd owner(released); }
    EXPECT_FALSE(isOpen(released));
}

// Sets or removes an environment variable for the length of a scope and puts back what it found.
// Overrides of the same variable may be nested: they are destroyed in reverse order, so each one
// restores the state that the one before it had set.
class EnvironmentOverride {
  public:
    EnvironmentOverride(const char* name, const char* value) : name_(name) {
        // The old value is copied before the change, because the pointer from getenv() may no
        // longer be valid once setenv() or unsetenv() has run.
        if (const char* old = ::getenv(name))
            old_ = old;
        // A null value removes the variable, while "" sets it to an empty string. The tests below
        // need both states.
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvironmentOverride() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

  private:
    std::string name_;
    // Empty when the variable was not set at all, so the destructor removes it again instead of
    // leaving it set to "".
    std::optional<std::string> old_;
};

TEST(PathsTest, PasswordEntryIsThisUsers) {
    const struct passwd* expected = ::getpwuid(::getuid());
    ASSERT_NE(expected, nullptr);
    const PasswordEntry entry = passwordEntry();
    EXPECT_EQ(entry.name, expected->pw_name);
    // A missing gecos field in the database is expected to come back as an empty string.
    EXPECT_EQ(entry.gecos, expected->pw_gecos ? expected->pw_gecos : "");
    EXPECT_EQ(entry.home, fs::path(expected->pw_dir));
    EXPECT_EQ(systemHomeDirectory(), entry.home);
}

TEST(PathsTest, HomeFallsBackToThePasswordDatabase) {
    EnvironmentOverride home("HOME", "/home/someone-else");
    EXPECT_EQ(homeDirectory(), fs::path("/home/someone-else"));
    // This stacks on the override above. At the end of the test it goes first and restores
    // "/home/someone-else", then the outer one restores the real HOME. An empty HOME has to count
    // like a missing one.
    EnvironmentOverride empty("HOME", "");
    EXPECT_EQ(homeDirectory(), systemHomeDirectory());
    EXPECT_FALSE(systemHomeDirectory().empty());
}

TEST(PathsTest, XdgFoldersUseAbsoluteVariablesOnly) {
    EnvironmentOverride home("HOME", "/h");
    struct Case {
        const char* variable;
        // The function under test, called anew for each value of the variable, so a result cached
        // from an earlier call would fail the later checks.
        fs::path (*folder)();
        const char* fallback;
    };
    for (const Case& c : {Case{"XDG_DATA_HOME", xdgDataHome, "/h/.local/share"},
                          Case{"XDG_STATE_HOME", xdgStateHome, "/h/.local/state"},
                          Case{"XDG_CONFIG_HOME", xdgConfigHome, "/h/.config"},
                          Case{"XDG_CACHE_HOME", xdgCacheHome, "/h/.cache"}}) {
        SCOPED_TRACE(c.variable);
        {
            EnvironmentOverride set(c.variable, "/x/y");
            EXPECT_EQ(c.folder(), fs::path("/x/y"));
        }
        {
            // A relative value is ignored as if the variable were unset. With HOME=/h,
            // XDG_CACHE_HOME=relative/dir therefore still gives /h/.cache.
            EnvironmentOverride relative(c.variable, "relative/dir");
            EXPECT_EQ(c.folder(), fs::path(c.fallback));
        }
        {
            EnvironmentOverride unset(c.variable, nullptr);
            EXPECT_EQ(c.folder(), fs::path(c.fallback));
        }
    }
}

TEST(PathsTest, CurrentExecutableIsTheRealPathOfThisTest) {
    fs::path exe = currentExecutable();
    EXPECT_TRUE(exe.is_absolute());
    // /proc/self/exe is the kernel's link to the running program, so the expected path does not
    // depend on argv[0] or the working directory.
    EXPECT_EQ(exe, fs::canonical("/proc/self/exe"));
}

TEST(PathsTest, StandardizedPathIsLexicalAndKeepsLinks) {
    testing::TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    struct Case {
        fs::path input;
        fs::path expected;
    };
    // In the first case "b/.." cancels out, "." is dropped and the trailing slash goes, which
    // leaves /a/c/d. ".." at the root stays at the root. The last case must keep "link" in the
    // result; resolving it through the file system would give real/x.
    for (const Case& c : {
             Case{"/a/b/../c/./d/", "/a/c/d"},
             Case{"/a//b", "/a/b"},
             Case{"/..", "/"},
             Case{"/", "/"},
             Case{"/a/b/..", "/a"},
             Case{dir / "link" / ".." / "link" / "x", dir / "link" / "x"},
         }) {
        EXPECT_EQ(standardizedPath(c.input), c.expected) << c.input;
    }
    // A relative path is placed under the current directory first: "rel/./x/../y" loses "." and
    // "x/..", which leaves rel/y below it.
    fs::path cwd = fs::current_path();
    EXPECT_EQ(standardizedPath("rel/./x/../y"), cwd / "rel" / "y");
}

// Uses lstat(), so a link reports its own mode and not its target's. The mask keeps the setuid,
// setgid and sticky bits along with the permissions, so a stray one fails the comparison. A path
// that cannot be read gives 0, which matches none of the expected modes.
unsigned modeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0u;
}

// Each case has a cache home of its own.
class TemporaryDirectoryTest : public ::testing::Test {
  protected:
    // The declaration order matters: the two members below are initialized from root, so it has to
    // come first. On destruction the variable is restored before the folder is removed.
    testing::TempDir root;
    EnvironmentOverride cache{"XDG_CACHE_HOME", (root / "cache").c_str()};
    const fs::path expected = root / "cache" / "Larkspire" / "tmp";
};

TEST_F(TemporaryDirectoryTest, IsMadePrivateInTheCacheHome) {
    EXPECT_EQ(temporaryDirectory(), expected);
    const auto made = privateTemporaryDirectory();
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(*made, expected);
    // The folder in between is checked too, since whoever can write to it could replace the one
    // inside.
    EXPECT_EQ(modeOf(root / "cache" / "Larkspire"), 0700u);
    EXPECT_EQ(modeOf(expected), 0700u);
    // Found again as it is, with what it holds.
    testing::writeTextFile(expected / "kept", "x");
    // A second call must accept the existing folder and leave its contents alone.
    const auto again = privateTemporaryDirectory();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(testing::readTextFile(expected / "kept"), "x");
}

TEST_F(TemporaryDirectoryTest, AFolderOfOursOpenToOthersIsClosed) {
    const fs::path product = expected.parent_path();
    // The modes are 0777 and 0741 (0700 + 0040 + 0001), so both a fully open folder and one with a
    // few stray bits must end up as 0700. In the second round the folders already exist, and only
    // the permissions are opened again.
    for (const fs::perms open :
         {fs::perms::all, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec}) {
        fs::create_directories(expected);
        fs::permissions(product, open);
        fs::permissions(expected, open);
        const auto made = privateTemporaryDirectory();
        ASSERT_TRUE(made) << made.error().message;
        EXPECT_EQ(modeOf(product), 0700u);
        EXPECT_EQ(modeOf(expected), 0700u);
    }
}

TEST_F(TemporaryDirectoryTest, SomethingElseInItsPlaceIsRefused) {
    const fs::path elsewhere = root / "elsewhere";
    const fs::path product = expected.parent_path();
    struct Case {
        const char* name;
        // Runs when the product folder exists and is empty and the name of the temporary folder is
        // still free.
        std::function<void()> plant;
        int code;  // 0: refused by the check itself
    };
    const Case cases[] = {
        {"a link to an open folder",
         [&] {
             fs::create_directories(elsewhere);
             fs::permissions(elsewhere, fs::perms::all);
             fs::create_directory_symlink(elsewhere, expected);
         },
         0},
        {"a link in place of the product folder",
         [&] {
             // remove() works here because the product folder is still empty, and it frees the
             // name for the link.
             fs::remove(product);
             fs::create_directories(elsewhere);
             fs::permissions(elsewhere, fs::perms::all);
             fs::create_directory_symlink(elsewhere, product);
         },
         0},
        {"a dangling link", [&] { fs::create_directory_symlink(root / "missing", expected); }, 0},
        {"a file", [&] { testing::writeTextFile(expected, "not a folder"); }, ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts afresh. The target folder is removed separately, because remove_all()
        // deletes a link without following it. Only the parent is then made again, which leaves
        // the last name free for plant().
        fs::remove_all(root / "cache");
        fs::remove_all(elsewhere);
        fs::create_directories(expected.parent_path());
        c.plant();
        const auto made = privateTemporaryDirectory();
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().code, c.code) << made.error().message;
        // Code 0 means that no system call failed and the check on the folder refused it, so the
        // message is what identifies the reason.
        if (c.code == 0) {
            EXPECT_NE(made.error().message.find(" is not a private folder"), std::string::npos)
                << made.error().message;
        }
        // A link is never followed: its target is neither made, closed nor used.
        EXPECT_FALSE(fs::exists(root / "missing"));
        // Only the two cases that link to this folder create it. Its mode must still be 0777:
        // tightening it to 0700 would show that the link had been followed.
        if (fs::exists(elsewhere)) {
            EXPECT_EQ(modeOf(elsewhere), 0777u);
            EXPECT_TRUE(fs::is_empty(elsewhere));
        }
    }
}

TEST_F(TemporaryDirectoryTest, AnotherUsersFolderIsRefusedAndLeftAlone) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    fs::create_directories(expected);
    fs::permissions(expected, fs::perms::all);
    ASSERT_EQ(::chown(expected.c_str(), 65534, 65534), 0);
    const auto made = privateTemporaryDirectory();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code, 0);
    // Unlike a folder of our own, which is tightened to 0700, this one must keep its mode even
    // though root would be able to change it.
    EXPECT_EQ(modeOf(expected), 0777u);
}

// GLib reads the desktop's folders once per process, so each question is asked
// in a child process of its own, with its own home and configuration folder.
fs::path downloadsDirectoryFor(const fs::path& home, const std::optional<std::string>& userDirs) {
    fs::remove_all(home);
    fs::create_directories(home / "config");
    // No value leaves the file out, while an empty string writes an empty file. These are two
    // different cases for the caller.
    if (userDirs)
        testing::writeTextFile(home / "config" / "user-dirs.dirs", *userDirs);
    auto pipe = makePipe();
    // An empty path, here and below, stands for a failed question. It equals none of the expected
    // folders, so the comparison in the test fails.
    if (!pipe)
        return {};
    const pid_t child = ::fork();
    // The variables are changed in the child only, so the test process keeps its own. The child
    // leaves through _exit(), which skips the exit handlers and the flushing of stdio buffers
    // copied from the parent.
    if (child == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        const std::string answer = downloadsDirectory().string();
        const bool written = ::write(pipe->write.get(), answer.data(), answer.size()) ==
                             static_cast<ssize_t>(answer.size());
        ::_exit(written ? 0 : 1);
    }
    // The parent has to close its copy of the write end, or read() would never report end of file
    // and the loop below would hang.
    pipe->write.reset();
    std::string answer;
    char buffer[4096];
    // The pipe is drained before waitpid(), so the child cannot block on a full pipe while the
    // parent waits for it. An interrupted read is repeated; other errors end the loop.
    for (ssize_t n; (n = ::read(pipe->read.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    return answer;
}

TEST(PathsTest, DownloadsFolderComesFromTheDesktopElseTheHomeFolder) {
    testing::TempDir dir;
    const fs::path home = dir / "home";
    struct Case {
        const char* name;
        std::optional<std::string> userDirs;
        fs::path expected;
    };
    // $HOME in the file stands for the home folder given to the child. Where the file or the entry
    // is missing or the path is relative, the answer falls back to Downloads below that home.
    const Case cases[] = {
        {"no user-dirs.dirs", std::nullopt, home / "Downloads"},
        {"under the home folder",
         "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
         "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n",
         home / "下载"},
        {"absolute", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n", "/srv/dl"},
        {"relative, which is not allowed", "XDG_DOWNLOAD_DIR=\"relative\"\n", home / "Downloads"},
        {"no download entry", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", home / "Downloads"},
        {"empty", "", home / "Downloads"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(downloadsDirectoryFor(home, c.userDirs), c.expected);
    }
}

TEST(RandomTest, BytesHexAndUuidHaveTheirShapesAndDiffer) {
    // True for an empty text as well, so the lengths are checked separately.
    auto onlyOf = [](const std::string& text, const std::string& allowed) {
        return text.find_first_not_of(allowed) == std::string::npos;
    };
    EXPECT_EQ(randomBytes(0).size(), 0u);
    EXPECT_EQ(randomBytes(100000).size(), 100000u);
    // Each byte becomes two digits, so 32 bytes give 64 characters.
    std::string hex = randomHex(32);
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_TRUE(onlyOf(hex, "0123456789abcdef")) << hex;
    EXPECT_NE(randomHex(32), hex);

    std::set<std::string> uuids;
    for (int i = 0; i < 50; ++i) {
        std::string uuid = randomUuid();
        ASSERT_EQ(uuid.size(), 36u) << uuid;
        for (size_t dash : {8u, 13u, 18u, 23u})
            EXPECT_EQ(uuid[dash], '-') << uuid;
        // Joins the five groups of 8, 4, 4, 4 and 12 digits without the dashes at 8, 13, 18 and
        // 23, so the dashes do not fail the check for upper-case hex digits.
        std::string digits = uuid.substr(0, 8) + uuid.substr(9, 4) + uuid.substr(14, 4) +
                             uuid.substr(19, 4) + uuid.substr(24);
        EXPECT_TRUE(onlyOf(digits, "0123456789ABCDEF")) << uuid;
        EXPECT_EQ(uuid[14], '4') << "version 4: " << uuid;
        // Position 19 starts the fourth group. Its two top bits are fixed to 10, which leaves 8,
        // 9, A or B.
        EXPECT_NE(std::string("89AB").find(uuid[19]), std::string::npos) << "variant: " << uuid;
        uuids.insert(uuid);
    }
    // The set drops duplicates, so 50 entries mean that no identifier came twice.
    EXPECT_EQ(uuids.size(), 50u);
}

TEST(RandomTest, BytesAreNotDegenerate) {
    // 4096 bytes from a working generator cover nearly every byte value; a
    // buffer left zeroed or filled with a pattern does not.
    auto bytes = randomBytes(4096);
    std::set<unsigned char> distinct(bytes.begin(), bytes.end());
    // There are 256 possible values, so the limit of 200 leaves a wide margin for chance.
    EXPECT_GT(distinct.size(), 200u);
}

}  // namespace
}  // namespace larkspire::platform
