/*
 * Tries the process lookup and stop functions on live processes: this one, process 1, a forked
 * zombie and Python children. Each child prints an empty line once its script is running, and the
 * tests wait for that line before they inspect or signal it. A zombie counts as gone throughout,
 * although it keeps its entry under /proc until it is reaped.
 */
#include "platform/proc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "platform/child_process.h"
#include "support/platform_printers.h"

namespace larkspire::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns null after recording a failure, so callers ASSERT on the result before using it. The
// extra arguments follow the script, where Python leaves them alone and they show up in the
// process's argument list.
std::unique_ptr<ChildProcess> spawnPython(const std::string& script,
                                          std::vector<std::string> extra = {}) {
    SpawnOptions options;
    options.executable = "/usr/bin/python3";
    options.arguments = {"-c", script};
    for (auto& argument : extra)
        options.arguments.push_back(std::move(argument));
    options.out = Stdio::pipe();
    auto child = ChildProcess::spawn(options);
    if (!child) {
        ADD_FAILURE() << child.error().message;
        return nullptr;
    }
    return std::move(child.value());
}

// Also stops at end of file or on an error, so a child that dies early does not hang the test.
void waitForLine(ChildProcess& child) {
    char c;
    while (::read(child.stdoutPipe().get(), &c, 1) == 1 && c != '\n') {
    }
}

// Linux gives out ids below pid_max, so one above it cannot be in use: 32768 gives 32769. If the
// file cannot be read, max stays 0 and the largest pid_t serves instead.
pid_t unusedPid() {
    std::ifstream in("/proc/sys/kernel/pid_max");
    long max = 0;
    in >> max;
    return static_cast<pid_t>(max > 0 ? max + 1 : 0x7fffffff);
}

TEST(ProcTest, AliveMeansExistingAndNotAZombie) {
    EXPECT_TRUE(isProcessAlive(::getpid()));
    // An ordinary user who probes process 1 with signal 0 gets EPERM, which still has to count as
    // alive.
    EXPECT_TRUE(isProcessAlive(1));
    // To kill, 0 and -1 mean groups of processes, so they must not pass as the id of a living one.
    for (pid_t pid : {0, -1, unusedPid()})
        EXPECT_FALSE(isProcessAlive(pid)) << pid;

    pid_t zombie = ::fork();
    if (zombie == 0)
        ::_exit(0);
    ASSERT_GT(zombie, 0);
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child unreaped, so it is certain to be a zombie
    // during the next checks.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(zombie))) << "still a zombie";
    EXPECT_FALSE(isProcessAlive(zombie));
    EXPECT_TRUE(waitProcessGone(zombie, 0ms));
    ::waitpid(zombie, nullptr, 0);
}

TEST(ProcTest, ExecutableArgumentsAndListing) {
    auto child =
        spawnPython("import time; print(flush=True); time.sleep(60)", {"two words", "", "ünï"});
    ASSERT_TRUE(child);
    waitForLine(*child);
    EXPECT_EQ(processExecutable(child->pid()), fs::canonical("/usr/bin/python3"));
    EXPECT_EQ(processExecutable(::getpid()), fs::canonical("/proc/self/exe"));
    EXPECT_EQ(processExecutable(unusedPid()), std::nullopt);

    auto arguments = processArguments(child->pid());
    ASSERT_TRUE(arguments);
    // Six are the executable, -c, the script and the three extras. The empty one is easily lost
    // when the list is split at its NUL bytes.
    ASSERT_EQ(arguments->size(), 6u);
    EXPECT_EQ((*arguments)[0], "/usr/bin/python3");
    EXPECT_EQ((*arguments)[1], "-c");
    EXPECT_EQ(std::vector<std::string>(arguments->begin() + 3, arguments->end()),
              (std::vector<std::string>{"two words", "", "ünï"}));
    EXPECT_EQ(processArguments(unusedPid()), std::nullopt);

    auto ids = listProcessIds();
    EXPECT_NE(std::find(ids.begin(), ids.end(), ::getpid()), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), child->pid()), ids.end());
    EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), [](pid_t id) { return id > 0; }));
    child->signal(SIGKILL);
    child->waitFor(10s);
}

TEST(ProcTest, StopEndsAPoliteProcessWithSigterm) {
    auto child = spawnPython("import time; print(flush=True); time.sleep(60)");
    ASSERT_TRUE(child);
    waitForLine(*child);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(stopProcess(child->pid(), 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "did not wait for the grace";
    EXPECT_EQ(child->waitFor(10s), (ExitStatus{true, SIGTERM}));
}

TEST(ProcTest, StopKillsAProcessThatIgnoresSigtermAfterTheGrace) {
    // The signal is ignored before the line is printed. Without waiting for that line, SIGTERM
    // could arrive first and end the child with the wrong status.
    auto child = spawnPython(
        "import signal, time\n"
        "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
        "print(flush=True)\n"
        "time.sleep(60)\n");
    ASSERT_TRUE(child);
    waitForLine(*child);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(stopProcess(child->pid(), 300ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(child->waitFor(10s), (ExitStatus{true, SIGKILL}));
    EXPECT_FALSE(isProcessAlive(child->pid()));
}

TEST(ProcTest, StopAndWaitOnMissingProcessesAreImmediate) {
    // A process that does not exist is already stopped, so this is success without using up the
    // grace.
    EXPECT_TRUE(stopProcess(unusedPid(), 5s));
    EXPECT_TRUE(stopProcess(0, 5s));
    EXPECT_TRUE(waitProcessGone(-5, 5s));
    EXPECT_FALSE(waitProcessGone(::getpid(), 150ms));
}

}  // namespace
}  // namespace larkspire::platform
