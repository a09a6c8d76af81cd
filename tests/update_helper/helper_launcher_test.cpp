/*
 * Runs HelperLauncher with a shell script in place of the application's executable, which reports
 * its own arguments, process ids, descriptors and environment. Helpers started by spawn report
 * into the log, while the openApp test has the script redirect itself to a file named in its first
 * argument. The launched process is detached, so a test polls that file until the script's last
 * line appears, then picks lines out by prefix and compares them. The environment list is checked
 * without any process, through a lookup backed by a map.
 */
#include "update_helper/helper_launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "support/temp_dir.h"

namespace larkspire::update_helper {
namespace {

namespace fs = std::filesystem;
using testing::readTextFile;
using testing::writeTextFile;

// A stand-in for the application's executable: it reports what it was given
// (arguments, session, parent, open descriptors, environment) on its standard
// output and ends with a marker line.
constexpr const char* kReporter = R"sh(#!/bin/sh
echo "args:$*"
read -r stat < /proc/$$/stat
set -- $stat
echo "pid:$1 ppid:$4 sid:$6"
for fd in /proc/$$/fd/*; do echo "fd:${fd##*/}:$(readlink "$fd")"; done
env | sed 's/^/env:/'
echo "done"
)sh";

// The mask drops the file type and keeps the permission, set-id and sticky bits, so a regular file
// of mode 0100600 compares equal to 0600. A failed stat is recorded as a test failure and gives 0,
// because info starts zeroed.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Waits until file holds the marker line; the children are detached, so
// nothing else tells when they are done.
std::string waitForReport(const fs::path& file) {
    // 200 rounds of 50 ms give a slow machine about ten seconds before the test is failed.
    for (int i = 0; i < 200; ++i) {
        std::string text = readTextFile(file);
        // The newline in front makes this match a whole line: an environment entry such as
        // "env:X=done" does not end the wait early.
        if (text.find("\ndone\n") != std::string::npos)
            return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // ADD_FAILURE does not leave the function, so the partial text still reaches the caller and
    // its expectations show how far the script got.
    ADD_FAILURE() << "no report in " << file;
    return readTextFile(file);
}

// Gives the rest of each line that starts with prefix, in file order: with "fd:", the line
// "fd:0:/dev/null" becomes "0:/dev/null".
std::vector<std::string> linesWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline still counts; start then moves past the end of text and
        // the loop stops.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        // rfind with position 0 can match only at the start of the line, so a prefix further in is
        // ignored.
        if (line.rfind(prefix, 0) == 0)
            lines.push_back(line.substr(prefix.size()));
        start = end + 1;
    }
    return lines;
}

// Turns the line "pid:12 ppid:1 sid:12" into the entries pid=12, ppid=1 and sid=12. A field that
// is absent reads as an empty string through operator[], so a comparison with a real id fails.
std::map<std::string, std::string> reportedFields(const std::string& text) {
    std::map<std::string, std::string> fields;
    for (const std::string& line : linesWith(text, "pid:")) {
        // linesWith has cut off "pid:", which is also the first field's name, so it is put back
        // before splitting at the spaces.
        std::string all = "pid:" + line;
        std::size_t start = 0;
        while (start < all.size()) {
            std::size_t end = all.find(' ', start);
            if (end == std::string::npos)
                end = all.size();
            std::string field = all.substr(start, end - start);
            auto colon = field.find(':');
            fields[field.substr(0, colon)] = field.substr(colon + 1);
            start = end + 1;
        }
    }
    return fields;
}

// The expected lists fix the order as well as the choice. PATH has a set value and is there even
// when the lookup finds nothing, while SHELL and LARKSPIRE_TOKEN are looked up in vain: they are
// set but never passed on.
TEST(HelperEnvironmentTest, OnlyTheVariablesThatAreSetInTheirOrder) {
    struct Case {
        std::map<std::string, std::string> set;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{{"HOME", "/home/u"},
          {"USER", "u"},
          {"LOGNAME", "u"},
          {"SHELL", "/bin/zsh"},
          {"LARKSPIRE_TOKEN", "secret"}},
         {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/home/u", "USER=u", "LOGNAME=u"}},
        {{{"LANG", "zh_CN.UTF-8"},
          {"TMPDIR", "/var/tmp"},
          {"HOME", "/h"},
          {"DISPLAY", ":1"},
          {"XAUTHORITY", "/h/.Xauthority"},
          {"WAYLAND_DISPLAY", "wayland-0"},
          {"XDG_RUNTIME_DIR", "/run/user/1000"},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/b"},
          {"XDG_DATA_HOME", "/h/data"},
          {"XDG_STATE_HOME", "/h/state"},
          {"XDG_CACHE_HOME", "/h/cache"},
          {"XDG_CONFIG_HOME", "/h/config"}},
         {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/h", "TMPDIR=/var/tmp", "LANG=zh_CN.UTF-8",
          "DISPLAY=:1", "WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=/run/user/1000",
          "DBUS_SESSION_BUS_ADDRESS=unix:path=/b", "XAUTHORITY=/h/.Xauthority",
          "XDG_CONFIG_HOME=/h/config", "XDG_DATA_HOME=/h/data", "XDG_STATE_HOME=/h/state",
          "XDG_CACHE_HOME=/h/cache"}},
        {{}, {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"}},
    };
    for (const Case& c : cases) {
        // nullopt means "not set", which must leave the variable out of the list and not add it
        // with an empty value.
        auto lookup = [&](const char* name) -> std::optional<std::string> {
            auto it = c.set.find(name);
            if (it == c.set.end())
                return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(HelperLauncher::environment(lookup), c.expected);
    }
}

class HelperLauncherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The script sits where a bundle keeps its executable, because openApp is given only the
        // bundle folder and has to find the program inside it.
        executable_ = temp_ / "bundle/Contents/MacOS/Larkspire";
        fs::create_directories(executable_.parent_path());
        writeTextFile(executable_, kReporter);
        fs::permissions(executable_, fs::perms::owner_all);
        // Neither "logs" nor "logs/nested" is created here, so spawn has to make the log's folder
        // itself.
        log_ = temp_ / "logs/nested/update.log";
    }

    testing::TempDir temp_;
    fs::path executable_;
    fs::path log_;
};

TEST_F(HelperLauncherTest, StartsTheHelperDetachedAppendingToTheLog) {
    // A descriptor the application holds, deliberately inheritable.
    const fs::path lockFile = temp_ / ".data.desktop.lock";
    // Without O_CLOEXEC a plain exec would hand this descriptor to the helper. The check below
    // searches the reported link targets for the lock's file name, so the descriptor's number does
    // not matter.
    int lockFd = ::open(lockFile.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lockFd, 0);
    ::setenv("LARKSPIRE_TEST_SECRET", "must not reach the helper", 1);

    auto pid = HelperLauncher::spawn(executable_.string(), "install", temp_ / "data dir", log_);
    ASSERT_TRUE(pid.ok()) << pid.error().message();
    const std::string report = waitForReport(log_);
    ::close(lockFd);

    EXPECT_EQ(linesWith(report, "args:"),
              std::vector<std::string>{"--update-helper install " + (temp_ / "data dir").string()});
    auto fields = reportedFields(report);
    // The id returned is that of the process running the script, not of some process in between
    // that has already ended.
    EXPECT_EQ(fields["pid"], std::to_string(*pid));
    EXPECT_EQ(fields["sid"], std::to_string(*pid)) << "leader of a session of its own";

    // readlink reports resolved paths, so the log's path is resolved too in case the temporary
    // folder is reached through a link.
    const std::string logPath = fs::canonical(log_).string();
    std::vector<std::string> fds = linesWith(report, "fd:");
    EXPECT_NE(std::find(fds.begin(), fds.end(), "0:/dev/null"), fds.end());
    EXPECT_NE(std::find(fds.begin(), fds.end(), "1:" + logPath), fds.end());
    EXPECT_NE(std::find(fds.begin(), fds.end(), "2:" + logPath), fds.end());
    for (const std::string& fd : fds)
        EXPECT_EQ(fd.find(".data.desktop.lock"), std::string::npos) << fd;

    std::vector<std::string> env = linesWith(report, "env:");
    EXPECT_NE(std::find(env.begin(), env.end(), "PATH=/usr/bin:/bin:/usr/sbin:/sbin"), env.end());
    for (const std::string& entry : env)
        EXPECT_EQ(entry.find("LARKSPIRE_TEST_SECRET"), std::string::npos);

    // Both were created by spawn, and both must be closed to other users: 0700 for the folder,
    // 0600 for the log.
    EXPECT_EQ(modeOf(log_.parent_path()), 0700u);
    EXPECT_EQ(modeOf(log_), 0600u);
}

TEST_F(HelperLauncherTest, AnExistingLogIsAppendedTo) {
    fs::create_directories(log_.parent_path());
    writeTextFile(log_, "earlier line\n");
    ::chmod(log_.c_str(), 0600);
    auto pid = HelperLauncher::spawn(executable_.string(), "rollback", temp_ / "data", log_);
    ASSERT_TRUE(pid.ok()) << pid.error().message();
    const std::string report = waitForReport(log_);
    // Matching at position 0 proves two things at once: the old line was kept, and the helper's
    // output follows it directly.
    EXPECT_EQ(report.rfind("earlier line\nargs:--update-helper rollback ", 0), 0u) << report;
}

TEST_F(HelperLauncherTest, FailuresToStart) {
    struct Case {
        std::string executable;
        int error;
    };
    // A program that cannot be executed must come back as an error carrying the errno text, not as
    // the id of a process that dies at once. An empty path counts as not found too.
    const Case cases[] = {
        {(temp_ / "no/such/Larkspire").string(), ENOENT},
        {"", ENOENT},
    };
    for (const Case& c : cases) {
        auto pid = HelperLauncher::spawn(c.executable, "install", temp_ / "data", log_);
        ASSERT_FALSE(pid.ok()) << c.executable;
        EXPECT_EQ(pid.error().kind(), update::UpdateError::Kind::install);
        EXPECT_EQ(pid.error().message(),
                  "无法启动更新助手（" + std::string(std::strerror(c.error)) + "）");
    }
    // A folder where the log should be: the log cannot be opened.
    const fs::path folderLog = temp_ / "logs/folder/update.log";
    // The executable is a good one here, so the failure can come only from opening a directory for
    // writing, which gives EISDIR.
    fs::create_directories(folderLog);
    auto pid = HelperLauncher::spawn(executable_.string(), "install", temp_ / "data", folderLog);
    ASSERT_FALSE(pid.ok());
    EXPECT_EQ(pid.error().message(),
              "无法启动更新助手（" + std::string(std::strerror(EISDIR)) + "）");
}

// The script takes its first argument as the output file and shifts it away, so the "args:" line
// holds only the rest. It supplies its own "#!/bin/sh", hence kReporter is appended from behind
// that line.
TEST_F(HelperLauncherTest, OpensTheApplicationOutsideItsOwnProcessTree) {
    // The application writes its report where its arguments say.
    writeTextFile(executable_, std::string("#!/bin/sh\nout=\"$1\"; shift\nexec >\"$out\" 2>&1\n") +
                                   (kReporter + std::strlen("#!/bin/sh\n")));
    fs::permissions(executable_, fs::perms::owner_all);
    const fs::path report = temp_ / "app-report";
    auto problem = HelperLauncher::openApp(temp_ / "bundle",
                                           {report.string(), "--data-dir", "/d w", "--log-dir=/l"});
    ASSERT_FALSE(problem) << *problem;
    const std::string text = waitForReport(report);
    EXPECT_EQ(linesWith(text, "args:"), std::vector<std::string>{"--data-dir /d w --log-dir=/l"});
    auto fields = reportedFields(text);
    // The parent is read while the script runs, so the application must already hang under another
    // process by then.
    EXPECT_NE(fields["ppid"], std::to_string(::getpid())) << "never a child of the helper";
    EXPECT_EQ(fields["sid"], fields["pid"]);
    std::vector<std::string> fds = linesWith(text, "fd:");
    EXPECT_NE(std::find(fds.begin(), fds.end(), "0:/dev/null"), fds.end());

    // openApp returns nothing on success and the bare errno text on failure, without the sentence
    // spawn puts around it.
    auto missing = HelperLauncher::openApp(temp_ / "Missing.app", {});
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, std::strerror(ENOENT));
}

}  // namespace
}  // namespace larkspire::update_helper
