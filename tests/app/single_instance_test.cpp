// The single-instance rule, the data-directory lock against other real
// processes, and the paths and labels around them.
#include "app/single_instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/app_placement.h"
#include "core/core_test_support.h"
#include "core/import_paths.h"
#include "platform/child_process.h"
#include "platform/main_queue.h"
#include "platform/paths.h"

namespace larkspire::app {
namespace {

using namespace std::chrono_literals;
using Decision = SingleInstance::Decision;
using core::testing::kOtherGid;
using core::testing::kOtherUid;
using core::testing::readText;
using core::testing::runAsOtherUser;
using core::testing::TempDir;
using core::testing::writeText;

// Checks how a starting copy decides between running, handing over to a running copy, reporting a
// busy or updating data directory, and giving up on a lock it cannot open. Pure functions are
// tested with tables: the decision itself, labels, lock paths and advice. The lock is then tested
// on real files, against Python processes that hold it and, as root, under another user id. In
// those tests a path from lockFile() or the fixture goes into a DataDirLock, and resolve() tries
// it, reads the holder's pid and asks the probes.
TEST(SingleInstanceDecide, Table) {
    // One row of inputs to decide(); the process's own pid is the same for all rows.
    struct Case {
        bool taken;
        std::optional<pid_t> holder;
        bool holderIsLarkspire;
        bool helper;
        Decision expected;
    };
    const pid_t me = 100;
    // A lock we obtained means run, whatever the rest says. Otherwise handing over needs a
    // positive pid that is not ours and belongs to Larkspire, as with 200. Our own pid 100, 0, -5
    // or no pid cannot be handed over to, and then helper picks updating over busy.
    const std::vector<Case> cases = {
        {true, std::nullopt, false, true, Decision::run()},
        {true, 200, true, false, Decision::run()},
        {false, 200, true, true, Decision::handOver(200)},
        {false, 200, false, false, Decision::busy()},
        {false, 200, false, true, Decision::updating()},
        {false, me, true, false, Decision::busy()},
        {false, 0, true, false, Decision::busy()},
        {false, -5, true, true, Decision::updating()},
        {false, std::nullopt, true, false, Decision::busy()},
    };
    for (const auto& c : cases) {
        // A missing holder is printed as -99, a value no row uses, to keep it apart from 0 and -5.
        EXPECT_EQ(SingleInstance::decide(c.taken, c.holder, me, c.holderIsLarkspire, c.helper),
                  c.expected)
            << c.taken << " " << c.holder.value_or(-99) << " " << c.holderIsLarkspire << " "
            << c.helper;
    }
}

TEST(SingleInstanceTexts, NotificationObjectAndLabel) {
    EXPECT_EQ(SingleInstance::notificationObject(4321), "pid:4321");
    // With the flag false there is no label at all, not an empty one.
    EXPECT_EQ(SingleInstance::dataDirLabel("/somewhere/data", false), std::nullopt);
    EXPECT_EQ(SingleInstance::dataDirLabel("/somewhere/data", true), "数据目录：/somewhere/data");
}

TEST(TildePath, Table) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"/home/u/data", "/home/u", "~/data"}, {"/home/u", "/home/u", "~"},
        {"/home/u2", "/home/u", "/home/u2"},   {"/home/u2/x", "/home/u", "/home/u2/x"},
        {"/home/u/a/b", "/home/u/", "~/a/b"},  {"/srv/data", "/home/u", "/srv/data"},
        {"/anything", "/", "/anything"},
    };
    for (const auto& [path, home, expected] : cases)
        EXPECT_EQ(core::tildePath(path, home), expected) << path;
}

TEST(LockFilePath, ResolvesLinksAndMissingComponents) {
    TempDir dir;
    const auto root = dir.path();
    std::filesystem::create_directories(root / "real" / "store");
    std::filesystem::create_directory_symlink(root / "real" / "store", root / "link");
    struct Case {
        std::filesystem::path dataDir;
        std::filesystem::path lock;
    };
    const std::vector<Case> cases = {
        {root / "real" / "store", root / "real" / ".store.desktop.lock"},
        {root / "real" / "store/", root / "real" / ".store.desktop.lock"},
        {root / "link", root / "real" / ".store.desktop.lock"},
        {root / "link" / "sub", root / "real" / "store" / ".sub.desktop.lock"},
        {root / "missing" / "a", root / "missing" / ".a.desktop.lock"},
        {"/nonexistent-larkspire/a", "/nonexistent-larkspire/.a.desktop.lock"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core::ImportPaths::lockFile(c.dataDir), c.lock) << c.dataDir;
}

TEST(LockFilePath, RootHasASaneLockInTheRuntimeFolder) {
    const std::filesystem::path lock = core::ImportPaths::lockFile("/");
    EXPECT_EQ(lock, core::ImportPaths::fallbackLockFile("/"));
    EXPECT_EQ(lock.parent_path(), platform::xdgRuntimeDir() / "Larkspire");
    EXPECT_EQ(lock.filename().string().size(), 32u + 5u) << lock;
    EXPECT_NE(lock, std::filesystem::path("/..desktop.lock"));
    // Keyed by the resolved directory: another folder, another lock.
    EXPECT_NE(core::ImportPaths::fallbackLockFile("/srv/a"),
              core::ImportPaths::fallbackLockFile("/srv/b"));
}

// The wording depends on the error: ELOOP means a link at the lock's place, code 0 carries the
// lock's own complaint about the file type or owner, and other errno values are spelled out with
// the folder to look at.
TEST(LockAdvice, NamesTheLinkOrTheFolderAtFault) {
    TempDir dir;
    struct Case {
        std::filesystem::path lock;
        platform::Error error;
        std::string expected;
    };
    const std::filesystem::path beside = dir / ".data.desktop.lock";
    // The folder above a lock that could not be made is not there: the
    // folder at fault is the one where making it would begin.
    const std::filesystem::path deeper = dir / "missing" / ".data.desktop.lock";
    // In the EROFS row the lock's own folder is missing, so the advice names the existing folder
    // above it, while the first sentence still gives the full lock path.
    const std::vector<Case> cases = {
        {beside, platform::Error::fromErrno(ELOOP),
         "数据目录的锁文件的位置上是一个链接：" + beside.string() +
             "\n\nLarkspire 不会跟随这个链接去锁定别处的文件。请删除这个链接，再打开 Larkspire。"},
        {beside, platform::Error{0, "not a regular file of this user"},
         "数据目录的锁文件不是当前用户的普通文件：" + beside.string() + "\n\n请检查「" +
             dir.path().string() + "」里的这个文件，再打开 Larkspire。"},
        {deeper, platform::Error::fromErrno(EROFS),
         "无法打开数据目录的锁文件：" + deeper.string() + "：文件系统是只读的\n\n请检查「" +
             dir.path().string() + "」这个文件夹的权限，再打开 Larkspire。"},
        {beside, platform::Error::fromErrno(EACCES),
         "无法打开数据目录的锁文件：" + beside.string() + "：权限不够\n\n请检查「" +
             dir.path().string() + "」这个文件夹的权限，再打开 Larkspire。"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SingleInstance::lockAdvice(c.lock, c.error), c.expected) << c.error.message;
}

// A user-owned data directory under a folder the user cannot write: the lock
// moves to the per-user place, and every reader finds it there.
TEST(LockFallback, UnwritableParentLocksInTheRuntimeFolder) {
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    const auto mount = dir / "mount";  // root's, 0755
    const auto data = mount / "data";
    const auto runtime = dir / "runtime";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(mount, std::filesystem::perms(0755));
    ASSERT_EQ(::chown(data.c_str(), kOtherUid, kOtherGid), 0);
    ASSERT_EQ(::chown(runtime.c_str(), kOtherUid, kOtherGid), 0);
    std::filesystem::permissions(runtime, std::filesystem::perms(0700));

    const int result = runAsOtherUser([&] {
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        const auto lock = core::ImportPaths::lockFile(data);
        if (lock.parent_path() != runtime / "Larkspire")
            return 1;
        DataDirLock first(lock);
        SingleInstance::Probes probes{[](pid_t) { return false; }, [] { return false; },
                                      [] { return true; }};
        if (SingleInstance::resolve(first, ::getpid(), probes, 100ms, 20ms) != Decision::run())
            return 2;
        if (!first.held() || first.openError())
            return 3;
        // A second copy finds the same lock taken.
        DataDirLock second(core::ImportPaths::lockFile(data));
        if (second.tryLock(::getpid() + 1))
            return 4;
        if (second.holder() != ::getpid())
            return 5;
        return 0;
    });
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(std::filesystem::exists(mount / ".data.desktop.lock"));

    // A writable parent keeps the lock beside the directory.
    std::filesystem::permissions(mount, std::filesystem::perms(0777));
    const int beside = runAsOtherUser([&] {
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        return core::ImportPaths::lockFile(data) == mount / ".data.desktop.lock" ? 0 : 1;
    });
    EXPECT_EQ(beside, 0);
}

// A link planted at the place beside stays the lock path and is refused with
// words that say it is a link, also when the folder above is not writable.
TEST(LockFallback, PlantedOrDanglingLinkIsRefusedAsALink) {
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    for (const bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling" : "planted");
        TempDir dir;
        std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
        const auto mount = dir / "mount";
        const auto data = mount / "data";
        std::filesystem::create_directories(data);
        std::filesystem::permissions(mount, std::filesystem::perms(0755));
        ASSERT_EQ(::chown(data.c_str(), kOtherUid, kOtherGid), 0);
        const auto target = dir / "target.txt";
        if (!dangling)
            writeText(target, "keep me");
        std::filesystem::create_symlink(target, mount / ".data.desktop.lock");

        const int result = runAsOtherUser([&] {
            const auto lock = core::ImportPaths::lockFile(data);
            if (lock != mount / ".data.desktop.lock")
                return 1;
            DataDirLock taken(lock);
            SingleInstance::Probes probes{[](pid_t) { return false; }, [] { return false; },
                                          [] { return true; }};
            const Decision decision =
                SingleInstance::resolve(taken, ::getpid(), probes, 100ms, 20ms);
            if (decision.kind != Decision::Kind::lockFailed)
                return 2;
            if (decision.advice.find("是一个链接") == std::string::npos)
                return 3;
            return 0;
        });
        EXPECT_EQ(result, 0);
        if (!dangling)
            EXPECT_EQ(readText(target), "keep me");
        else
            EXPECT_FALSE(std::filesystem::exists(target));
    }
}

// Another process that takes the lock the way another copy would.
class LockHolder {
  public:
    // mode: "pid" writes its pid at once, "late" after 0.4 s, anything else is
    // written as it stands.
    LockHolder(const std::filesystem::path& file, const std::string& mode) {
        // Mode 'a+' opens the file without emptying it, so nothing is lost before the lock is
        // held. Each write is flushed to be visible to other processes at once. "locked" is
        // printed after the content, except for "late", where it comes first and the pid follows.
        // The long sleep keeps the lock until the process is killed.
        static const char* script = R"(
import fcntl, os, sys, time
f = open(sys.argv[1], 'a+')
fcntl.flock(f, fcntl.LOCK_EX)
def put(text):
    f.seek(0); f.truncate(); f.write(text); f.flush()
mode = sys.argv[2]
if mode == 'pid': put('%d\n' % os.getpid())
elif mode != 'late': put(mode)
print('locked', flush=True)
if mode == 'late':
    time.sleep(0.4); put('%d\n' % os.getpid())
time.sleep(60)
)";
        platform::SpawnOptions options;
        options.executable = "/usr/bin/python3";
        options.arguments = {"-c", script, file.string(), mode};
        // A bare environment keeps the caller's Python settings from changing how the script runs.
        options.environment = {"PATH=/usr/bin:/bin"};
        options.out = platform::Stdio::pipe();
        auto spawned = platform::ChildProcess::spawn(std::move(options));
        EXPECT_TRUE(spawned.ok()) << (spawned.ok() ? "" : spawned.error().message);
        if (!spawned.ok())
            return;
        child_ = std::move(spawned.value());
        char buffer[16] = {};
        std::string seen;
        // The word may arrive in pieces, so they are collected until it is complete. End of file
        // or an error ends the loop, as when Python fails to start. Once it is seen, the lock is
        // known to be taken before the test goes on.
        while (seen.find("locked") == std::string::npos) {
            const ssize_t n = ::read(child_->stdoutPipe().get(), buffer, sizeof buffer);
            if (n <= 0)
                break;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        EXPECT_THAT(seen, ::testing::HasSubstr("locked"));
    }
    ~LockHolder() {
        if (!child_)
            return;
        // The kernel drops the lock when the process dies, and waiting for the end lets the next
        // holder take the same file.
        child_->signal(SIGKILL);
        child_->waitFor(5s);
    }
    // Gives 0 when the process could not be started, which is no valid holder.
    pid_t pid() const { return child_ ? child_->pid() : 0; }

  private:
    std::unique_ptr<platform::ChildProcess> child_;
};

class DataDirLockTest : public ::testing::Test {
  protected:
    DataDirLockTest() { platform::MainQueue::bindToCurrentThread(); }

    // Plays a newly started copy: opens its own lock object, resolves with a retry every 20 ms and
    // stores the time taken in elapsed. The first probe recognises exactly the pid given, so -1
    // stands for a holder that is not Larkspire.
    Decision resolveWith(pid_t larkspirePid,
                         bool helper = false,
                         std::chrono::milliseconds wait = 300ms) {
        DataDirLock lock(lockFile);
        SingleInstance::Probes probes{[larkspirePid](pid_t pid) { return pid == larkspirePid; },
                                      [helper] { return helper; }, [] { return true; }};
        const auto started = std::chrono::steady_clock::now();
        Decision decision = SingleInstance::resolve(lock, ::getpid(), probes, wait, 20ms);
        elapsed = std::chrono::steady_clock::now() - started;
        return decision;
    }

    TempDir dir;
    // Built from dir, so it must be declared after it: members are initialised in the order of
    // declaration.
    std::filesystem::path lockFile = dir / ".data.desktop.lock";
    std::chrono::steady_clock::duration elapsed{};
};

TEST_F(DataDirLockTest, FreeLockRunsAndWritesOurPid) {
    DataDirLock lock(lockFile);
    // Empty probes are enough here: with a free lock the decision is made before anyone has to ask
    // about a holder.
    EXPECT_EQ(SingleInstance::resolve(lock, ::getpid(), {}, 300ms, 20ms), Decision::run());
    EXPECT_EQ(readText(lockFile), std::to_string(::getpid()) + "\n");
    struct stat info {};
    ASSERT_EQ(::stat(lockFile.c_str(), &info), 0);
    // Readable and writable by the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // An object that already holds the lock reports success again instead of being blocked by
    // itself.
    EXPECT_TRUE(lock.tryLock(::getpid())) << "a second try on the same object";
    EXPECT_EQ(lock.holder(), ::getpid());

    lock.unlock();
    LockHolder other(lockFile, "pid");
    // The same object is used after unlock(): holder() reads the file's current content, so it
    // shows the new process and not the pid written earlier.
    EXPECT_EQ(lock.holder(), other.pid()) << "another process could take it after unlock";
    EXPECT_FALSE(lock.tryLock(::getpid()));
}

TEST_F(DataDirLockTest, HolderPidWrittenAtOnceHandsOverWithoutWaiting) {
    LockHolder holder(lockFile, "pid");
    EXPECT_EQ(resolveWith(holder.pid(), false, 2000ms), Decision::handOver(holder.pid()));
    // Less than half of the 2 s allowed, so the decision came from the pid and not from the time
    // running out.
    EXPECT_LT(elapsed, 1000ms);
}

TEST_F(DataDirLockTest, HolderPidWrittenLateHandsOverOnceReadable) {
    LockHolder holder(lockFile, "late");
    EXPECT_EQ(resolveWith(holder.pid(), false, 3000ms), Decision::handOver(holder.pid()));
    // The pid appears 0.4 s after "locked" is printed. The clock starts slightly later than that,
    // so 300 ms leaves room while still proving that resolve() waited.
    EXPECT_GE(elapsed, 300ms);
}

// A pid that is missing or useless may simply not be written yet, so resolve() keeps trying until
// the time is up before it settles on busy or updating.
TEST_F(DataDirLockTest, UnreadableOrForeignHoldersWaitTheFullTime) {
    struct Case {
        std::string content;
        bool helper;
        Decision expected;
    };
    const std::vector<Case> cases = {
        {"garbage", false, Decision::busy()},
        {"0\n", true, Decision::updating()},
        {"-12\n", false, Decision::busy()},
        {std::to_string(::getpid()) + "\n", false, Decision::busy()},
        {"", true, Decision::updating()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // Empty content is passed as a single space, which holds no number either.
        LockHolder holder(lockFile, c.content.empty() ? std::string(" ") : c.content);
        // The probe says yes to our own pid, so the row with that pid shows that it is turned down
        // even when recognised as Larkspire.
        EXPECT_EQ(resolveWith(getpid(), c.helper), c.expected);
        EXPECT_GE(elapsed, 300ms);
    }
    // A live holder that is not Larkspire: busy, after the wait.
    LockHolder stranger(lockFile, "pid");
    // Here the pid is valid and alive, but the probe accepts no pid, so there is no one to hand
    // over to.
    EXPECT_EQ(resolveWith(-1), Decision::busy());
}

TEST_F(DataDirLockTest, PlantedSymlinkIsNotFollowed) {
    const auto target = dir / "target.txt";
    writeText(target, "keep me");
    std::filesystem::create_symlink(target, lockFile);
    // The default probes of the fixture insist on the lock, so the link leads to lockFailed, with
    // the path in problem and the way out in advice.
    const Decision refused = resolveWith(-1);
    EXPECT_EQ(refused.kind, Decision::Kind::lockFailed);
    EXPECT_THAT(refused.problem, ::testing::HasSubstr(lockFile.string()));
    EXPECT_THAT(refused.advice, ::testing::HasSubstr("是一个链接"));
    EXPECT_EQ(readText(target), "keep me");

    // Where nothing can be written anyway the gate lets the app run, naming the problem.
    DataDirLock lock(lockFile);
    // The third probe now says false, which turns the same failure into a run without the lock.
    SingleInstance::Probes probes{[](pid_t) { return false; }, [] { return false; },
                                  [] { return false; }};
    const Decision unguarded = SingleInstance::resolve(lock, ::getpid(), probes, 100ms, 20ms);
    EXPECT_EQ(unguarded.kind, Decision::Kind::run);
    // A run can thus carry a problem text and leave held() false; the kind alone does not prove
    // that the lock was obtained.
    EXPECT_FALSE(unguarded.problem.empty());
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(readText(target), "keep me");
}

TEST_F(DataDirLockTest, HolderReadsOnlyPositiveNumbers) {
    // Blanks, a carriage return and a plus sign around the digits are accepted. Trailing letters
    // are not, nor is a number too large for a 32-bit pid_t such as 99999999999. A 5 after forty
    // blanks gives no holder, although two blanks before 77 do no harm.
    const std::vector<std::pair<std::string, std::optional<pid_t>>> cases = {
        {"123\n", 123},
        {"  77 \r\n", 77},
        {"+9\n", 9},
        {"0\n", std::nullopt},
        {"-4\n", std::nullopt},
        {"12ab\n", std::nullopt},
        {"", std::nullopt},
        {"99999999999\n", std::nullopt},
        {"\xff\xfe", std::nullopt},
        {std::string(40, ' ') + "5", std::nullopt},
    };
    for (const auto& [content, expected] : cases) {
        writeText(lockFile, content);
        // Reading the holder does not need the lock to be taken by anyone; the file's text
        // decides.
        EXPECT_EQ(DataDirLock(lockFile).holder(), expected) << content;
    }
    std::filesystem::remove(lockFile);
    // A missing file counts as having no holder, not as an error.
    EXPECT_EQ(DataDirLock(lockFile).holder(), std::nullopt);
}

}  // namespace
}  // namespace larkspire::app
