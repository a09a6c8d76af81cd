/*
 * Checks the lookup, waiting and stopping of processes against real ones. The fixture builds a
 * bundle from copies of ordinary programs; a test starts them with start(), reaches the newest
 * through last(), and TearDown kills whatever is left. The liveness tests use the test process,
 * process 1 and a forked child instead. Membership of a bundle goes by the path of the executable,
 * so the same program is run from several places.
 */
#include "update_helper/proc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "platform/child_process.h"
#include "support/temp_dir.h"

namespace larkspire::update_helper {
namespace {

namespace fs = std::filesystem;
using platform::ChildProcess;

// A bundle in a temporary folder whose main executable and Python runtime are
// copies of real programs, so that /proc reports paths inside the bundle.
class ProcTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bundle_ = temp_ / "Larkspire.app";
        fs::create_directories(bundle_ / "Contents/MacOS");
        fs::create_directories(bundle_ / "Contents/Resources/python/bin");
        fs::copy_file("/usr/bin/sleep", mainExecutable());
        fs::copy_file("/usr/bin/sleep", bundle_ / "Contents/Resources/python/bin/python3.13");
        // The neighbour's path begins with the bundle's whole path as text, so a comparison that
        // ignores the following slash would wrongly include it.
        fs::create_directories(temp_ / "Larkspire.app2/Contents/MacOS");
        fs::copy_file("/usr/bin/sleep", temp_ / "Larkspire.app2/Contents/MacOS/Larkspire");
    }

    fs::path mainExecutable() const { return bundle_ / "Contents/MacOS/Larkspire"; }

    // Puts the new child at the back of children_, where last() finds it. The default argument
    // makes a copy of sleep run for 30 seconds.
    void start(const fs::path& executable, std::vector<std::string> arguments = {"30"}) {
        platform::SpawnOptions options;
        options.executable = executable.string();
        options.arguments = std::move(arguments);
        options.environment = {"PATH=/usr/bin:/bin"};
        auto child = ChildProcess::spawn(std::move(options));
        ASSERT_TRUE(child.ok()) << child.error().message;
        children_.push_back(std::move(child.value()));
    }

    ChildProcess& last() { return *children_.back(); }

    void TearDown() override {
        for (auto& child : children_) {
            child->signal(SIGKILL);
            child->waitFor(std::chrono::seconds(5));
        }
    }

    testing::TempDir temp_;
    fs::path bundle_;
    std::vector<std::unique_ptr<ChildProcess>> children_;
};

TEST(ProcAliveTest, IdsAndProcesses) {
    EXPECT_FALSE(Proc::alive(0));
    // To kill(), zero and negative ids mean process groups or every process, so they must not pass
    // for one live process.
    EXPECT_FALSE(Proc::alive(-1));
    EXPECT_FALSE(Proc::alive(-12345));
    EXPECT_TRUE(Proc::alive(::getpid()));
    // The first process of the namespace: another user's, or ours when we are root.
    EXPECT_TRUE(Proc::alive(1));
}

TEST(ProcAliveTest, AZombieIsGone) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(0);
    // Not reaped yet: the exited child stays a zombie until the waitpid below.
    for (int i = 0; i < 100 && Proc::alive(child); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(Proc::alive(child));
    // With no time allowed, the answer has to come from the state at the call, and a zombie
    // already counts as gone.
    EXPECT_TRUE(Proc::waitGone(child, 0));
    EXPECT_EQ(::kill(child, 0), 0) << "the process table still holds it";
    int status = 0;
    ::waitpid(child, &status, 0);
}

TEST(ProcCanonicalTest, DataVolumePrefixAndLinks) {
    struct Case {
        std::string path;
        std::string expected;
    };
    // The prefix goes only when a slash follows it: the bare volume path stays, the one with a
    // trailing slash becomes the root, and DataX is left alone. A path that doesn't exist comes
    // back unchanged.
    const Case cases[] = {
        {"/System/Volumes/Data/Applications/Larkspire.app", "/Applications/Larkspire.app"},
        {"/System/Volumes/Data", "/System/Volumes/Data"},
        {"/System/Volumes/Data/", "/"},
        {"/System/Volumes/DataX/Larkspire.app", "/System/Volumes/DataX/Larkspire.app"},
        {"/no/such/place/Larkspire.app", "/no/such/place/Larkspire.app"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Proc::canonical(c.path), c.expected) << c.path;

    testing::TempDir temp;
    fs::create_directory(temp / "real");
    fs::create_directory_symlink(temp / "real", temp / "link");
    EXPECT_EQ(Proc::canonical((temp / "link").string()), fs::canonical(temp / "real").string());
}

TEST_F(ProcTest, ProcessesInsideTheBundle) {
    start(mainExecutable());
    const pid_t main = last().pid();
    start(bundle_ / "Contents/Resources/python/bin/python3.13");
    const pid_t python = last().pid();
    start("/usr/bin/sleep");
    const pid_t outside = last().pid();
    start(temp_ / "Larkspire.app2/Contents/MacOS/Larkspire");
    const pid_t neighbour = last().pid();

    EXPECT_EQ(Proc::path(main), fs::canonical(mainExecutable()).string());
    EXPECT_TRUE(Proc::runs(main, bundle_));
    EXPECT_TRUE(Proc::runs(python, bundle_));
    EXPECT_FALSE(Proc::runs(outside, bundle_));
    EXPECT_FALSE(Proc::runs(neighbour, bundle_)) << "a bundle whose name only starts alike";

    // Ids can wrap round, so both sides are put in order before comparing. The Python copy counts
    // as running from the bundle but not as a copy of the application.
    std::vector<pid_t> inside = Proc::running(bundle_);
    std::sort(inside.begin(), inside.end());
    EXPECT_EQ(inside, (std::vector<pid_t>{std::min(main, python), std::max(main, python)}));
    EXPECT_EQ(Proc::copies(bundle_), (std::vector<pid_t>{main}));
}

TEST_F(ProcTest, NothingRunsFromAnIdleBundle) {
    start("/usr/bin/sleep");
    EXPECT_TRUE(Proc::copies(bundle_).empty());
    EXPECT_TRUE(Proc::running(bundle_).empty());
}

TEST_F(ProcTest, CopyStartedThroughALinkToTheBundle) {
    fs::create_directory_symlink(bundle_, temp_ / "Linked.app");
    start(temp_ / "Linked.app/Contents/MacOS/Larkspire");
    const pid_t linked = last().pid();
    // /proc names the resolved executable, so the real path and the link both have to lead to the
    // same process.
    EXPECT_EQ(Proc::copies(bundle_), (std::vector<pid_t>{linked}));
    EXPECT_EQ(Proc::copies(temp_ / "Linked.app"), (std::vector<pid_t>{linked}));
}

TEST_F(ProcTest, WaitGone) {
    EXPECT_TRUE(Proc::waitGone(0, 10));
    start(mainExecutable());
    ChildProcess& child = last();
    EXPECT_FALSE(Proc::waitGone(child.pid(), 0.2));
    child.signal(SIGTERM);
    EXPECT_TRUE(Proc::waitGone(child.pid(), 10));
}

TEST_F(ProcTest, StopLeavesAReusedIdAlone) {
    start("/usr/bin/sleep");
    ChildProcess& other = last();
    // True here means that nothing of the bundle runs under this id; the wait below runs out
    // because the sleep goes on.
    EXPECT_TRUE(Proc::stop(other.pid(), bundle_, 1));
    EXPECT_FALSE(other.waitFor(std::chrono::milliseconds(300))) << "no signal was sent";
    EXPECT_TRUE(Proc::stop(0, bundle_, 1));
    EXPECT_TRUE(Proc::stop(-3, bundle_, 1));
}

TEST_F(ProcTest, StopEndsAProcessOfTheBundle) {
    start(mainExecutable());
    ChildProcess& child = last();
    EXPECT_TRUE(Proc::stop(child.pid(), bundle_, 5));
    auto status = child.waitFor(std::chrono::seconds(5));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (platform::ExitStatus{true, SIGTERM}));
}

TEST_F(ProcTest, StopKillsAProcessThatIgnoresTerminate) {
    // copy_file without options fails on an existing target, so the copy of sleep has to go first.
    fs::remove(mainExecutable());
    fs::copy_file("/bin/dash", mainExecutable());
    // The shell ignores SIGTERM and loops, so it stays alive as the bundle's main executable. Its
    // short sleeps come from PATH and end by themselves once the shell is killed.
    start(mainExecutable(), {"-c", "trap '' TERM; while :; do sleep 0.05; done"});
    ChildProcess& child = last();
    // Give the shell time to set up its trap before the signal comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The ignored SIGTERM uses up the short limit, and stop() then goes on to SIGKILL, as the exit
    // status below shows.
    EXPECT_TRUE(Proc::stop(child.pid(), bundle_, 0.3));
    auto status = child.waitFor(std::chrono::seconds(5));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (platform::ExitStatus{true, SIGKILL}));
    EXPECT_FALSE(Proc::alive(child.pid()));
}

}  // namespace
}  // namespace larkspire::update_helper
