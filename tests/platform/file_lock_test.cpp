/*
 * Tests FileLock and isFlockHeld on real files in a temporary folder made for each test.
 * Contention comes from a second FileLock in this process or from LockHolder, a Python child that
 * takes a flock and keeps it until its stdin closes. Where a wait should end in success, a helper
 * thread releases the child after 100 ms while the test's own thread is blocked in the lock call.
 * That thread uses the holder by reference, so it has to be joined before the holder goes away.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/child_process.h"
#include "support/temp_dir.h"

namespace larkspire::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Another process holding a flock on a file until its stdin closes.
class LockHolder {
  public:
    // The mode completes a constant name in the script: "EX" gives fcntl.LOCK_EX and "SH" gives
    // fcntl.LOCK_SH. The constructor returns only once the child has reported the lock, so callers
    // need no sleep before they test contention.
    LockHolder(const fs::path& file, const char* mode) {
        SpawnOptions options;
        options.executable = "/usr/bin/python3";
        options.arguments = {"-c",
                             "import fcntl, sys\n"
                             "f = open(sys.argv[1], 'a')\n"
                             "fcntl.flock(f, fcntl.LOCK_" +
                                 std::string(mode) +
                                 ")\n"
                                 "print('locked', flush=True)\n"
                                 "sys.stdin.read()\n",
                             file.string()};
        options.in = Stdio::pipe();
        options.out = Stdio::pipe();
        auto child = ChildProcess::spawn(options);
        if (!child)
            throw std::runtime_error(child.error().message);
        child_ = std::move(child.value());
        char buffer[16] = {};
        // The child prints only after flock has returned, so this blocking read is the handshake.
        // The buffer is zeroed and one byte is held back, which keeps the text terminated; a
        // result of 0 means that stdout closed without the message.
        ssize_t got = ::read(child_->stdoutPipe().get(), buffer, sizeof buffer - 1);
        if (got <= 0 || std::string(buffer) != "locked\n")
            throw std::runtime_error("no lock");
    }
    ~LockHolder() { release(); }
    void release() {
        // Empty after the first release, which lets the destructor follow an explicit call.
        if (!child_)
            return;
        // Closing the pipe ends the script's sys.stdin.read(). The child then exits and the kernel
        // drops its flock with the last descriptor, so the wait that follows is what ties the
        // return of release to the lock being gone.
        child_->stdinPipe().reset();
        child_->waitFor(10s);
        child_.reset();
    }

  private:
    std::unique_ptr<ChildProcess> child_;
};

TEST(FileLockTest, TakesTheLockOnAPrivateFileAndReleasesIt) {
    testing::TempDir dir;
    fs::path path = dir / "data.desktop.lock";
    // With the umask cleared the file gets exactly the mode asked for at creation, so the 0600
    // check below cannot pass just because a umask such as 077 removed the other bits. The umask
    // belongs to the whole process, so it is restored before an assertion can leave the test.
    mode_t old = ::umask(0);
    FileLock lock(path);
    auto taken = lock.tryLock();
    ::umask(old);
    ASSERT_TRUE(taken.ok()) << taken.error().message;
    EXPECT_TRUE(*taken);
    EXPECT_TRUE(lock.isLocked());
    EXPECT_GE(lock.fd(), 0);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(isFlockHeld(path));

    // A second open file, even in this process, does not get it.
    FileLock second(path);
    // A flock belongs to the open file description and not to the process. Being refused is a
    // successful result that holds false, which is why it is read with * here.
    EXPECT_FALSE(*second.tryLock());
    EXPECT_FALSE(second.isLocked());

    lock.unlock();
    EXPECT_FALSE(lock.isLocked());
    EXPECT_EQ(lock.fd(), -1);
    EXPECT_FALSE(isFlockHeld(path));
    // The earlier refusal leaves the object usable: the same FileLock gets the lock once the first
    // one has let go.
    EXPECT_TRUE(*second.tryLock());
    EXPECT_TRUE(fs::exists(path)) << "the lock file is never deleted";
}

TEST(FileLockTest, DestructionAndMoveKeepOneOwner) {
    testing::TempDir dir;
    fs::path path = dir / "lock";
    {
        FileLock lock(path);
        ASSERT_TRUE(*lock.tryLock());
        // Ownership has to pass over whole: the source reports unlocked while the file stays held,
        // and the end of the block, where both objects die, frees it.
        FileLock moved(std::move(lock));
        EXPECT_FALSE(
            lock.isLocked());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
        EXPECT_TRUE(moved.isLocked());
        EXPECT_TRUE(isFlockHeld(path));
    }
    EXPECT_FALSE(isFlockHeld(path));
}

TEST(FileLockTest, AnotherProcessHoldingTheLockMakesUsWaitThenGiveItUp) {
    testing::TempDir dir;
    fs::path path = dir / "helper.lock";
    auto holder = std::make_unique<LockHolder>(path, "EX");
    EXPECT_TRUE(isFlockHeld(path));

    FileLock lock(path);
    EXPECT_FALSE(*lock.tryLock());
    auto start = std::chrono::steady_clock::now();
    auto waited = lock.lock(200ms);
    // Running out of time is no error: the result is ok, holds false, and comes no sooner than the
    // full 200 ms.
    ASSERT_TRUE(waited.ok());
    EXPECT_FALSE(*waited);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

    // Released while we wait: the bounded wait then gets it.
    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        holder->release();
    });
    auto got = lock.lock(10s);
    // Joined before the assertions, because a failing ASSERT returns at once and destroying a
    // joinable std::thread ends the process.
    releaser.join();
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(*got);
}

TEST(FileLockTest, LockWithoutTimeoutWaitsForTheHolder) {
    testing::TempDir dir;
    fs::path path = dir / "trial.lock";
    LockHolder holder(path, "EX");
    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        holder.release();
    });
    FileLock lock(path);
    EXPECT_TRUE(lock.lockWithoutTimeout().ok());
    EXPECT_TRUE(lock.isLocked());
    releaser.join();
}

TEST(FileLockTest, HeldIsSeenFromProcLocksWithoutTouchingTheFile) {
    testing::TempDir dir;
    fs::path path = dir / "lock";
    EXPECT_FALSE(isFlockHeld(path));
    EXPECT_FALSE(fs::exists(path)) << "asking creates nothing";

    testing::writeTextFile(path, "");
    EXPECT_FALSE(isFlockHeld(path));
    {
        // A shared lock counts as held too, not only an exclusive one.
        LockHolder shared(path, "SH");
        EXPECT_TRUE(isFlockHeld(path));
        // Another file is not confused with the locked one.
        testing::writeTextFile(dir / "other", "");
        EXPECT_FALSE(isFlockHeld(dir / "other"));
    }
    EXPECT_FALSE(isFlockHeld(path)) << "a lock vanishes with its process";
}

TEST(FileLockTest, RefusesLinksAndFilesThatAreNotRegular) {
    testing::TempDir dir;
    testing::writeTextFile(dir / "real", "");
    fs::create_symlink(dir / "real", dir / "link");
    ::mkfifo((dir / "fifo").c_str(), 0600);
    fs::create_directory(dir / "folder");
    struct Case {
        const char* name;
        int code;
    };
    // The link leads to a regular file and is still refused, with ELOOP. The fifo expects code 0,
    // an error that carries no errno value, and the last row fails with ENOENT because its parent
    // folder is never created.
    for (const Case& c : {Case{"link", ELOOP}, Case{"fifo", 0}, Case{"folder", EISDIR},
                          Case{"missing-dir/lock", ENOENT}}) {
        SCOPED_TRACE(c.name);
        FileLock lock(dir / c.name);
        auto taken = lock.tryLock();
        ASSERT_FALSE(taken.ok());
        EXPECT_EQ(taken.error().code, c.code) << taken.error().message;
        EXPECT_FALSE(lock.isLocked());
    }
    // The refused link must not have locked its target on the way.
    EXPECT_FALSE(isFlockHeld(dir / "real"));
}

}  // namespace
}  // namespace larkspire::platform
