/*
 * Runs real system programs through runTool and copyBundle and checks the status and the text that
 * come back. The status field carries an exit code, a signal number when the tool was ended by a
 * signal, or -1 when it could not be started, and the same out field holds printed text or the
 * reason for a failed start. Most scripts go through the shell helper, so quoting and redirection
 * in them belong to /bin/sh and not to runTool.
 */
#include "update/tool_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>

#include "support/temp_dir.h"

namespace larkspire::update {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Passes the script as one argument after -c, so the shell does the parsing. The default of 60 is
// far above what the quick scripts need, and the time-out tests pass their own value.
ToolResult shell(const std::string& script, double timeout = 60) {
    return runTool("/bin/sh", {"-c", script}, timeout);
}

TEST(ToolRunnerTest, StatusAndOutputOfBothStreams) {
    struct Case {
        const char* script;
        std::int32_t status;
        std::string out;
    };
    // The third case expects both streams in the order they were written. Octal 377 is the byte
    // 0xFF, which is not valid UTF-8, so it must come back as U+FFFD, the bytes EF BF BD. That
    // literal is split because a following b would be read as part of the hex escape.
    const Case cases[] = {
        {"echo hello", 0, "hello\n"},
        {"echo oops >&2", 0, "oops\n"},
        {"echo one; echo two >&2; echo three; exit 3", 3, "one\ntwo\nthree\n"},
        {"printf 'a\\377b'", 0,
         "a\xEF\xBF\xBD"
         "b"},
        {"cat; echo end", 0, "end\n"},  // standard input is empty, not ours
        {"kill -TERM $$", SIGTERM, ""},
    };
    for (const Case& c : cases) {
        ToolResult result = shell(c.script);
        EXPECT_EQ(result.status, c.status) << c.script;
        EXPECT_EQ(result.out, c.out) << c.script;
    }
}

TEST(ToolRunnerTest, ArgumentsAreNeverParsedByAShell) {
    // A shell would split "a b", expand $HOME and run what follows the semicolon; printf repeats
    // its format for each argument, so the brackets show where each one began and ended.
    ToolResult result = runTool("/usr/bin/printf", {"[%s]", "a b", "$HOME", "; rm -rf x"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "[a b][$HOME][; rm -rf x]");
}

TEST(ToolRunnerTest, AToolThatCannotStart) {
    testing::TempDir temp;
    ToolResult result = runTool((temp / "no-such-tool").string(), {});
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.out, std::strerror(ENOENT));
}

TEST(ToolRunnerTest, OutputLargerThanThePipeDoesNotBlock) {
    // A million bytes exceed the usual 64 KiB pipe buffer on Linux, so the output has to be read
    // while the tool still runs, or both sides would wait for each other.
    ToolResult result = shell("head -c 1000000 /dev/zero | tr '\\0' a");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, std::string(1000000, 'a'));
}

TEST(ToolRunnerTest, TimeOutEndsTheToolAndKeepsWhatItPrinted) {
    const auto start = Clock::now();
    // With exec, sleep takes over the shell's process, so the signal reaches the sleep itself and
    // no child is left holding the pipe.
    ToolResult result = shell("echo before; exec sleep 30", 0.5);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(result.status, SIGTERM);
    EXPECT_EQ(result.out, "before\n");
}

TEST(ToolRunnerTest, AToolThatIgnoresTerminateIsKilled) {
    // An ignored signal stays ignored across exec, so sleep shrugs off SIGTERM too and only
    // SIGKILL can end it.
    ToolResult result = shell("trap '' TERM; echo stubborn; exec sleep 60", 0.2);
    EXPECT_EQ(result.status, SIGKILL);
    EXPECT_EQ(result.out, "stubborn\n");
}

TEST(ToolRunnerTest, ADescendantHoldingThePipeGivesNoOutput) {
    // The shell exits at once; the background sleep keeps the pipe open.
    ToolResult result = shell("sleep 20 & echo started", 60);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
}

TEST(ToolRunnerTest, CopyBundleKeepsModesAndLinks) {
    testing::TempDir temp;
    const fs::path source = temp / "Larkspire.app";
    fs::create_directories(source / "Contents/MacOS");
    fs::create_directories(source / "Contents/Resources");
    testing::writeTextFile(source / "Contents/MacOS/Larkspire", "#!/bin/sh\n");
    fs::permissions(source / "Contents/MacOS/Larkspire", fs::perms(0755));
    fs::create_symlink("../MacOS/Larkspire", source / "Contents/Resources/link");

    const fs::path destination = temp / "Larkspire-1.2.0.app";
    ToolResult result = copyBundle(source, destination, 900);
    ASSERT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(testing::readTextFile(destination / "Contents/MacOS/Larkspire"), "#!/bin/sh\n");
    EXPECT_EQ(fs::status(destination / "Contents/MacOS/Larkspire").permissions(), fs::perms(0755));
    // read_symlink returns the stored target text, so a link that was followed, or rewritten to an
    // absolute path, would fail here.
    EXPECT_EQ(fs::read_symlink(destination / "Contents/Resources/link"),
              fs::path("../MacOS/Larkspire"));

    ToolResult missing = copyBundle(temp / "Missing.app", temp / "Other.app", 900);
    EXPECT_NE(missing.status, 0);
    EXPECT_NE(missing.out.find("Missing.app"), std::string::npos) << missing.out;
}

}  // namespace
}  // namespace larkspire::update
