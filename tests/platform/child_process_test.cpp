/*
 * Starts real programs, chiefly short Python scripts, and checks what they inherit, what comes
 * back through their streams and how their end is reported. The usual path is to fill a
 * SpawnOptions, spawn, read the output pipe to its end and then wait for the status; reading first
 * keeps a child from blocking on a full pipe. Where a child has to be inspected while alive, it
 * waits on its stdin and the test looks at it through /proc. Exit callbacks arrive through the
 * main queue, so those tests have to run it before they can expect a call.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "support/main_queue_fixture.h"
#include "support/platform_printers.h"
#include "support/temp_dir.h"

namespace larkspire::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";

// Reads until end of file, which comes once all copies of the write end are closed, normally when
// the child exits. An interrupted read is repeated; another error ends the text like end of file
// does, with what was read so far.
std::string readAll(UniqueFd& fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

// Reads up to and including the first line feed.
std::string readLine(UniqueFd& fd) {
    // One byte at a time, so nothing after the line feed is taken from the pipe. If the stream
    // ends early, the partial line comes back without its "\n" and the caller's comparison fails.
    std::string line;
    char c;
    while (::read(fd.get(), &c, 1) == 1) {
        line.push_back(c);
        if (c == '\n')
            break;
    }
    return line;
}

// Records a test failure and returns null when the spawn fails. It cannot end the calling test, so
// callers check the pointer with ASSERT_TRUE before using it.
std::unique_ptr<ChildProcess> spawnOrFail(SpawnOptions options) {
    auto child = ChildProcess::spawn(std::move(options));
    if (!child) {
        ADD_FAILURE() << "spawn failed: " << child.error().message;
        return nullptr;
    }
    return std::move(child.value());
}

// Arguments appended after the script reach it as sys.argv[1:].
SpawnOptions python(const std::string& script) {
    SpawnOptions options;
    options.executable = kPython;
    options.arguments = {"-c", script};
    return options;
}

// A line of /proc/<pid>/status such as "SigIgn:\t0000000000000000".
std::uint64_t statusMask(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The field has to start the line and be followed by its colon, so a longer name with the
        // same beginning does not match. The tab after the colon is skipped by stoull(), which
        // reads the mask as hexadecimal.
        if (line.rfind(field + ":", 0) == 0) {
            return std::stoull(line.substr(field.size() + 1), nullptr, 16);
        }
    }
    ADD_FAILURE() << "no " << field << " for " << pid;
    // All bits set, so a caller that expects cleared bits fails as well.
    return ~0ull;
}

// The kernel's masks start with signal 1 in bit 0, so SIGTERM, number 15, is bit 14 or 0x4000.
std::uint64_t bit(int signo) {
    return 1ull << (signo - 1);
}

using ChildProcessTest = testing::MainQueueTest;

TEST_F(ChildProcessTest, ChildGetsExactlyTheGivenEnvironment) {
    // A polluted parent: none of this may reach the child.
    ::setenv("PYTHONPATH", "/evil", 1);
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("LARKSPIRE_LEAK", "1", 1);
    SpawnOptions options;
    // Without arguments env prints its environment as it received it. The exact comparison below
    // therefore catches a leaked variable as well as a missing one.
    options.executable = "/usr/bin/env";
    options.environment = environmentEntries({{"A", "1"}, {"B", "two words"}, {"EMPTY", ""}});
    options.out = Stdio::pipe();
    auto child = spawnOrFail(std::move(options));
    ASSERT_TRUE(child);
    EXPECT_EQ(readAll(child->stdoutPipe()), "A=1\nB=two words\nEMPTY=\n");
    EXPECT_EQ(child->waitFor(10s), (ExitStatus{false, 0}));
    ::unsetenv("PYTHONPATH");
    ::unsetenv("http_proxy");
    ::unsetenv("LARKSPIRE_LEAK");
}

TEST_F(ChildProcessTest, ChildHasDefaultSignalsNothingBlockedAndOnlyStandardFds) {
    // The parent ignores and blocks what a supervisor needs to reach the child
    // with, and holds extra descriptors, some without close-on-exec.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction saved[3];
    const int signals[3] = {SIGTERM, SIGINT, SIGHUP};
    sigset_t blocked, previousMask;
    sigemptyset(&blocked);
    for (int i = 0; i < 3; ++i) {
        ::sigaction(signals[i], &ignore, &saved[i]);
        sigaddset(&blocked, signals[i]);
    }
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);
    int leakedFd = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
    // A number below 3 would mean that a standard stream was closed, and the descriptor would not
    // count as an extra one.
    ASSERT_GE(leakedFd, 3);

    // "ready" shows that the script is running, and reading stdin then keeps it alive while its
    // state is inspected.
    auto options = python("import sys; print('ready', flush=True); sys.stdin.read()");
    options.in = Stdio::pipe();
    options.out = Stdio::pipe();
    auto child = spawnOrFail(std::move(options));

    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    for (int i = 0; i < 3; ++i)
        ::sigaction(signals[i], &saved[i], nullptr);
    ::close(leakedFd);
    ASSERT_TRUE(child);
    // Waiting for the line makes sure that /proc shows the started program and not the child on
    // its way there.
    ASSERT_EQ(readLine(child->stdoutPipe()), "ready\n");

    // Only the three signals from above are checked, because Python itself ignores SIGPIPE when it
    // starts. The blocked mask, in contrast, must be entirely empty.
    std::uint64_t ignored = statusMask(child->pid(), "SigIgn");
    for (int signo : signals)
        EXPECT_EQ(ignored & bit(signo), 0u) << "ignored: " << signo;
    EXPECT_EQ(statusMask(child->pid(), "SigBlk"), 0u);

    // The names in the child's fd folder are its open descriptor numbers. Any extra entry is a
    // descriptor that got through from the parent.
    std::set<std::string> fds;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(child->pid()) + "/fd")) {
        fds.insert(entry.path().filename().string());
    }
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));

    child->stdinPipe().reset();  // EOF ends the child
    EXPECT_EQ(child->waitFor(10s), (ExitStatus{false, 0}));
}

TEST_F(ChildProcessTest, WorkingDirectoryAndArgumentsArePassed) {
    testing::TempDir dir;
    auto options = python(
        "import os, sys; print(os.getcwd()); print(sys.argv[1:]); print(os.getsid(0) == "
        "os.getpid())");
    // A space, an empty string and shell characters must each arrive unchanged as one argument,
    // which shows that no shell splits or expands them.
    options.arguments.push_back("one two");
    options.arguments.push_back("");
    options.arguments.push_back("$HOME;`x`");
    options.workingDirectory = dir.path().string();
    options.out = Stdio::pipe();
    auto child = spawnOrFail(std::move(options));
    ASSERT_TRUE(child);
    // getcwd() returns a path without links, so the folder is resolved before the comparison. The
    // final False shows that a child stays in its parent's session unless newSession is set.
    EXPECT_EQ(readAll(child->stdoutPipe()),
              fs::canonical(dir.path()).string() + "\n['one two', '', '$HOME;`x`']\nFalse\n");
    child->waitFor(10s);
}

TEST_F(ChildProcessTest, NewSessionMakesTheChildASessionLeader) {
    // A session has the process id of its leader, so the two numbers are equal only in a child
    // that leads its own session.
    auto options = python("import os; print(os.getsid(0) == os.getpid())");
    options.newSession = true;
    options.out = Stdio::pipe();
    auto child = spawnOrFail(std::move(options));
    ASSERT_TRUE(child);
    EXPECT_EQ(readAll(child->stdoutPipe()), "True\n");
    child->waitFor(10s);
}

TEST_F(ChildProcessTest, FdStreamsShareTheCallersOpenFile) {
    // stdout and stderr on one append-mode file, as the backend log is given.
    testing::TempDir dir;
    UniqueFd log(
        ::open((dir / "out.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(log.valid());
    auto options = python(
        "import sys; sys.stdout.write('out\\n'); sys.stdout.flush(); sys.stderr.write('err\\n')");
    // Both streams go to the same open file in append mode, so neither overwrites the other. The
    // script flushes "out" before it writes "err", which fixes the order in the file.
    options.out = Stdio::from(log.get());
    options.err = Stdio::from(log.get());
    auto child = spawnOrFail(std::move(options));
    ASSERT_TRUE(child);
    EXPECT_EQ(child->waitFor(10s), (ExitStatus{false, 0}));
    EXPECT_EQ(testing::readTextFile(dir / "out.log"), "out\nerr\n");
    EXPECT_TRUE(::fcntl(log.get(), F_GETFD) != -1) << "the caller keeps its descriptor";
}

TEST_F(ChildProcessTest, FdStreamsMayNameDescriptorsZeroToTwoOfTheParent) {
    // err = the parent's fd 1 while out goes elsewhere: setting up the child's
    // fd 1 first must not change what its fd 2 receives.
    testing::TempDir dir;
    UniqueFd outFile(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    UniqueFd parentStdout(
        ::open((dir / "parent-stdout").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(outFile && parentStdout);
    // Text still buffered for the real stdout would otherwise be written to the file that is about
    // to take its place.
    std::fflush(stdout);
    // A duplicate numbered 3 or higher keeps the real stdout for restoring it, and close-on-exec
    // keeps it out of the child.
    UniqueFd savedStdout(::fcntl(1, F_DUPFD_CLOEXEC, 3));
    ASSERT_EQ(::dup2(parentStdout.get(), 1), 1);
    auto options =
        python("import sys; sys.stdout.write('o'); sys.stdout.flush(); sys.stderr.write('e')");
    options.out = Stdio::from(outFile.get());
    // If the child pointed its fd 1 at outFile and then copied fd 1 to fd 2, the "e" would land in
    // "out". It has to land in parent-stdout, which is fd 1 of the parent at this moment.
    options.err = Stdio::from(1);
    // Called directly, and checked only after fd 1 is restored, so a failure message goes to the
    // real stdout and not into the file.
    auto child = ChildProcess::spawn(options);
    ::dup2(savedStdout.get(), 1);
    ASSERT_TRUE(child.ok()) << child.error().message;
    EXPECT_EQ((*child)->waitFor(10s), (ExitStatus{false, 0}));
    EXPECT_EQ(testing::readTextFile(dir / "out"), "o");
    EXPECT_EQ(testing::readTextFile(dir / "parent-stdout"), "e");
}

TEST_F(ChildProcessTest, StatusIsTheExitCodeOrTheSignalNumber) {
    struct Case {
        const char* script;
        ExitStatus expected;
    };
    for (const Case& c : {
             Case{"pass", {false, 0}},
             Case{"import sys; sys.exit(7)", {false, 7}},
             Case{"import os, signal; os.kill(os.getpid(), signal.SIGTERM)", {true, SIGTERM}},
             Case{"import os; os.abort()", {true, SIGABRT}},
         }) {
        SCOPED_TRACE(c.script);
        auto child = spawnOrFail(python(c.script));
        ASSERT_TRUE(child);
        auto status = child->waitFor(10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, c.expected);
        // For a signal the value is its plain number, 15 for SIGTERM, without the 128 that shells
        // add.
        EXPECT_EQ(status->value(), c.expected.code);
        EXPECT_FALSE(child->isRunning());
        // The status can still be asked for after waitFor() has returned it.
        EXPECT_EQ(child->exitStatus(), c.expected);
    }
}

TEST_F(ChildProcessTest, SigkillEndsTheChildWithStatusNine) {
    auto options = python("import time; time.sleep(60)");
    auto child = spawnOrFail(std::move(options));
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->isRunning());
    // A wait that runs out returns no status and leaves the child running, so the signal below
    // still finds it.
    EXPECT_FALSE(child->waitFor(50ms));
    EXPECT_TRUE(child->signal(SIGKILL));
    EXPECT_EQ(child->waitFor(10s), (ExitStatus{true, 9}));
    EXPECT_FALSE(child->signal(SIGTERM)) << "no signal after the exit";
}

TEST_F(ChildProcessTest, ExitedButUnreapedChildCountsAsExited) {
    // Right after the exit the reaper may not have run; the zombie still is
    // not running, and signal() refuses it.
    auto child = spawnOrFail(python("pass"));
    ASSERT_TRUE(child);
    siginfo_t info{};
    // WNOWAIT waits for the exit without collecting it, so the zombie is left for the reaper and
    // the status is not lost.
    int waited = ::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT);
    ASSERT_TRUE(waited == 0 || errno == ECHILD);  // ECHILD: the reaper was quicker
    EXPECT_FALSE(child->isRunning());
    // Refusing matters because a reaped pid can be given to another process, which would then
    // receive the signal.
    EXPECT_FALSE(child->signal(SIGTERM));
    EXPECT_EQ(child->exitStatus(), (ExitStatus{false, 0}));
}

TEST_F(ChildProcessTest, LaunchFailuresComeBackAtOnceWithTheSystemText) {
    testing::TempDir dir;
    testing::writeTextFile(dir / "not-executable", "#!/bin/sh\n");
    ::chmod((dir / "not-executable").c_str(), 0644);
    struct Case {
        std::string executable;
        std::optional<std::string> workingDirectory;
        int code;
        std::string message;
    };
    // The first three fail in system calls and carry the system's code and text; the third has a
    // valid program, so its ENOENT comes from the working directory. The last one is refused for
    // its form: a bare name is not searched for in PATH.
    for (const Case& c : {
             Case{(dir / "missing").string(), std::nullopt, ENOENT, "No such file or directory"},
             Case{(dir / "not-executable").string(), std::nullopt, EACCES, "Permission denied"},
             Case{kPython, (dir / "no-such-dir").string(), ENOENT, "No such file or directory"},
             Case{"python3", std::nullopt, EINVAL, "executable is not an absolute path: python3"},
         }) {
        SCOPED_TRACE(c.executable);
        SpawnOptions options;
        options.executable = c.executable;
        options.workingDirectory = c.workingDirectory;
        // The result of spawn() itself carries the error, so a failed launch is not mistaken for a
        // child that started and then exited.
        auto child = ChildProcess::spawn(options);
        ASSERT_FALSE(child.ok());
        EXPECT_EQ(child.error().code, c.code);
        EXPECT_EQ(child.error().message, c.message);
    }
}

TEST_F(ChildProcessTest, OnExitRunsOnceOnTheMainThread) {
    auto child = spawnOrFail(python("import sys; sys.exit(3)"));
    ASSERT_TRUE(child);
    std::vector<ExitStatus> calls;
    bool onMain = false;
    child->setOnExit([&](ExitStatus status) {
        onMain = MainQueue::isMainThread();
        calls.push_back(status);
    });
    ASSERT_TRUE(runUntil([&] { return !calls.empty(); }));
    // Keeps the queue running a little longer, so that a second call would show up in the list.
    runFor(50ms);
    EXPECT_EQ(calls, std::vector<ExitStatus>{(ExitStatus{false, 3})});
    EXPECT_TRUE(onMain);

    // Set after the exit was already reported: posted once as well.
    std::vector<ExitStatus> late;
    child->setOnExit([&](ExitStatus status) { late.push_back(status); });
    // The callback must not run inside setOnExit(), even though the status is already known. It
    // comes with a later turn of the queue.
    EXPECT_TRUE(late.empty()) << "not called synchronously";
    ASSERT_TRUE(runUntil([&] { return !late.empty(); }));
    runFor(50ms);
    EXPECT_EQ(late.size(), 1u);
}

TEST_F(ChildProcessTest, ExitAfterTheObjectIsGoneIsReapedAndCallsNothing) {
    // The script waits for end of file on stdin, so the test decides when it exits.
    auto options = python("import sys; sys.stdin.read()");
    options.in = Stdio::pipe();
    auto child = spawnOrFail(std::move(options));
    ASSERT_TRUE(child);
    pid_t pid = child->pid();
    // Moved out so that destroying the ChildProcess does not close the pipe, which would end the
    // child too early.
    UniqueFd stdinPipe = std::move(child->stdinPipe());
    // The callback shares ownership of the flag, so the flag lives as long as either of them does.
    auto called = std::make_shared<bool>(false);
    child->setOnExit([called](ExitStatus) { *called = true; });
    child.reset();
    stdinPipe.reset();  // now the child exits
    // The reaper reaps it: the pid disappears instead of staying a zombie.
    ASSERT_TRUE(runUntil([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
    runFor(50ms);
    EXPECT_FALSE(*called);
}

TEST(EnvironmentTest, EntriesAndValues) {
    // Entries come out sorted by name, although B is given first. A value may itself contain "=",
    // as in B=x=y.
    EXPECT_EQ(environmentEntries({{"B", "x=y"}, {"A", ""}}),
              (std::vector<std::string>{"A=", "B=x=y"}));
    ::setenv("LARKSPIRE_TEST_VALUE", "", 1);
    // A variable set to "" gives an empty string, and an unset one gives no value, so callers can
    // tell the two apart.
    EXPECT_EQ(environmentValue("LARKSPIRE_TEST_VALUE"), std::string());
    ::unsetenv("LARKSPIRE_TEST_VALUE");
    EXPECT_EQ(environmentValue("LARKSPIRE_TEST_VALUE"), std::nullopt);
}

}  // namespace
}  // namespace larkspire::platform
