/*
 * Runs a separate program that crashes in a chosen way and checks the report it leaves behind,
 * since a fatal signal would end the test process itself. crash() starts the program with its
 * state folder inside a temporary directory and returns how it ended. The tests then list that
 * folder and check the reports' names, modes and contents.
 */
#include "platform/crash_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "platform/child_process.h"
#include "support/platform_printers.h"
#include "support/temp_dir.h"

namespace larkspire::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The clock the handler names its reports by; time() reads a coarser clock
// that can still show the previous second.
std::time_t realtimeSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

// A missing folder gives an empty list instead of an exception, so callers can compare the count.
// Sorting makes the order independent of the file system.
std::vector<fs::path> reportsIn(const fs::path& dir) {
    std::vector<fs::path> reports;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir, ignored))
        reports.push_back(entry.path());
    std::sort(reports.begin(), reports.end());
    return reports;
}

// Runs the crashing program with its state folder in a temporary place.
class CrashHandlerTest : public ::testing::Test {
  protected:
    // The program argument is the name that the report files start with, and how selects the way
    // to end. The argument and the variable containing "secret" are planted so that a test can
    // search the report for them. No value comes back if the launch fails or the child is still
    // running after 30 seconds.
    std::optional<ExitStatus> crash(const std::string& program, const std::string& how) {
        SpawnOptions options;
        options.executable = CRASH_TEST_PROGRAM;
        options.arguments = {program, how, "--token=argument-secret"};
        options.environment = environmentEntries({{"XDG_STATE_HOME", state_.path().string()},
                                                  {"HOME", state_.path().string()},
                                                  {"LARKSPIRE_SECRET", "environment-secret"},
                                                  {"TZ", "UTC"}});
        auto child = ChildProcess::spawn(options);
        if (!child) {
            ADD_FAILURE() << child.error().message;
            return std::nullopt;
        }
        return (*child)->waitFor(30s);
    }
    fs::path reportsDir() const { return state_ / "Larkspire" / "DiagnosticReports"; }

    testing::TempDir state_;
};

TEST_F(CrashHandlerTest, FatalSignalsWriteOneReportAndStillEndTheProcessBySignal) {
    struct Case {
        const char* how;
        int signo;
        const char* name;
    };
    for (const Case& c : {Case{"segv", SIGSEGV, "SIGSEGV"}, Case{"abort", SIGABRT, "SIGABRT"},
                          Case{"fpe", SIGFPE, "SIGFPE"}, Case{"overflow", SIGSEGV, "SIGSEGV"}}) {
        SCOPED_TRACE(c.how);
        // Reports of the previous case are removed, so exactly one has to be there afterwards.
        fs::remove_all(reportsDir());
        // The clock is read before and after the run, and the time in the file name has to lie
        // between the two readings.
        const std::time_t before = realtimeSeconds();
        auto status = crash("Larkspire", c.how);
        const std::time_t after = realtimeSeconds();
        ASSERT_TRUE(status);
        // The handler must not turn the crash into a normal exit: the parent still sees the
        // original signal.
        EXPECT_EQ(*status, (ExitStatus{true, c.signo}));

        auto reports = reportsIn(reportsDir());
        ASSERT_EQ(reports.size(), 1u);
        const fs::path& report = reports[0];
        // Larkspire-yyyy-MM-dd-HHmmss.crash
        std::string name = report.filename().string();
        std::tm named{};
        char tail[16] = {};
        // The six numbers and the rest of the name make seven conversions. The rest must be
        // exactly ".crash", so a suffix before the extension would fail.
        ASSERT_EQ(std::sscanf(name.c_str(), "Larkspire-%4d-%2d-%2d-%2d%2d%2d%15s", &named.tm_year,
                              &named.tm_mon, &named.tm_mday, &named.tm_hour, &named.tm_min,
                              &named.tm_sec, tail),
                  7)
            << name;
        EXPECT_STREQ(tail, ".crash");
        // sscanf() also accepts numbers with fewer digits, so the length is what proves the zero
        // padding: month 1 written as "1" would make the name shorter.
        EXPECT_EQ(name.size(), std::string("Larkspire-2026-01-02-030405.crash").size()) << name;
        // tm counts years from 1900 and months from 0, so 2026-01 becomes 126 and 0.
        named.tm_year -= 1900;
        named.tm_mon -= 1;
        std::time_t namedTime = ::timegm(&named);  // the child ran with TZ=UTC
        EXPECT_GE(namedTime, before);
        EXPECT_LE(namedTime, after);

        struct stat info {};
        ASSERT_EQ(::stat(report.c_str(), &info), 0);
        // A report can hold private details, so only its owner may read it, and the same goes for
        // the folder.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat(reportsDir().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);

        std::string text = testing::readTextFile(report);
        EXPECT_NE(text.find(std::string("Signal:     ") + c.name), std::string::npos) << text;
        EXPECT_NE(
            text.find(std::string("Path:       ") + fs::canonical(CRASH_TEST_PROGRAM).string()),
            std::string::npos)
            << text;
        EXPECT_NE(text.find("Backtrace:\n"), std::string::npos);
        // Only this case is checked for a function name; for the others the Backtrace heading is
        // enough.
        if (std::string(c.how) == "segv") {
            EXPECT_NE(text.find("crashTestFaultingFunction"), std::string::npos) << text;
        }
        // One search covers both planted values, argument-secret and environment-secret.
        EXPECT_EQ(text.find("secret"), std::string::npos) << "no arguments or environment";
    }
}

TEST_F(CrashHandlerTest, ReportsNameTheProgramAndANormalExitWritesNothing) {
    auto clean = crash("parchex", "exit");
    ASSERT_TRUE(clean);
    EXPECT_EQ(*clean, (ExitStatus{false, 0}));
    // The folder exists although nothing crashed, so it is not left to the moment of a crash to
    // create it.
    EXPECT_TRUE(fs::is_directory(reportsDir())) << "made at installation";
    EXPECT_TRUE(reportsIn(reportsDir()).empty());

    // Two crashes in the same second both keep their report.
    ASSERT_TRUE(crash("parchex", "abort"));
    ASSERT_TRUE(crash("parchex", "abort"));
    auto reports = reportsIn(reportsDir());
    // The second report has to take another name when the first is already there; overwriting it
    // would leave only one.
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& report : reports) {
        EXPECT_EQ(report.filename().string().rfind("parchex-", 0), 0u) << report;
        EXPECT_EQ(report.extension(), ".crash");
    }
}

TEST(CrashReportsDirectoryTest, LiesInTheStateFolder) {
    ::setenv("XDG_STATE_HOME", "/some/state", 1);
    EXPECT_EQ(crashReportsDirectory(), fs::path("/some/state/Larkspire/DiagnosticReports"));
    ::unsetenv("XDG_STATE_HOME");
}

}  // namespace
}  // namespace larkspire::platform
