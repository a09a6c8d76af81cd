// The bundle's executable in update-helper mode: it answers on its own
// output and with its exit status, and never starts the application (no
// window, no backend, no default data directory), whatever the rest of the
// arguments say.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/child_process.h"
#include "platform/plist.h"
#include "platform/unique_fd.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using larkspire::platform::ChildProcess;
using larkspire::platform::SpawnOptions;
using larkspire::platform::Stdio;

namespace {

// The bundle as built, so these tests run the real executable as a child process and do not call
// its code directly.
const fs::path kBundle = fs::path(LARKSPIRE_BUILD_DIR) / "Larkspire.app";

// The status of -1 stays when the child could not be started or had to be killed; it matches
// neither 0 nor 2, the statuses the tests expect.
struct HelperRun {
    int status = -1;
    std::string output;
};

class HelperModeTest : public ::testing::Test {
  protected:
    // Runs the executable to its end with a temporary home and returns its exit status with
    // everything it wrote. Failures are recorded here, and the caller goes on with an empty
    // result.
    HelperRun run(const std::vector<std::string>& arguments) {
        // A file and not a pipe: nobody reads while the child runs, and a full pipe would block
        // it. It is truncated on each run, so a second run in one test starts empty.
        const fs::path outputFile = home.path() / "output.txt";
        larkspire::platform::UniqueFd output(
            ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        EXPECT_TRUE(output.valid());

        SpawnOptions options;
        options.executable = (kBundle / "Contents/MacOS/Larkspire").string();
        options.arguments = arguments;
        // With the display of the test run, so that an application that did open
        // would stay up (and this test would fail on its time-out).
        options.environment = {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"};
        // Passes on only the variables that are set, since constructing a string from a null value
        // is not allowed.
        for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"})
            if (const char* value = std::getenv(name))
                options.environment.push_back(std::string(name) + "=" + value);
        // Output and errors share one open file and so one offset, which keeps them from
        // overwriting each other.
        options.out = Stdio::from(output.get());
        options.err = Stdio::from(output.get());
        auto child = ChildProcess::spawn(options);
        if (!child.ok()) {
            ADD_FAILURE() << child.error().message;
            return {};
        }
        // An application that opened its window would not end by itself, so the time limit is what
        // catches it.
        const auto status = (*child)->waitFor(std::chrono::seconds(20));
        if (!status) {
            (*child)->signal(SIGKILL);
            ADD_FAILURE() << "the helper mode did not end";
            return {};
        }
        EXPECT_FALSE(status->signalled);
        std::ifstream in(outputFile);
        std::stringstream text;
        text << in.rdbuf();
        return {status->code, text.str()};
    }

    // Looks under the temporary home for the data, log and cache paths a started application would
    // leave.
    void expectApplicationNeverStarted() {
        EXPECT_FALSE(fs::exists(home.path() / ".local/share/Larkspire"));
        EXPECT_FALSE(fs::exists(home.path() / ".local/state/Larkspire/logs/backend.log"));
        EXPECT_FALSE(fs::exists(home.path() / ".cache/Larkspire"));
    }

    // Must stay above dataDir, whose initialiser uses it; members are initialised in the order
    // they are declared.
    larkspire::testing::TempDir home;
    const fs::path dataDir = home.path() / "data";
};

TEST_F(HelperModeTest, ProbePrintsTheVersionAndTouchesNothing) {
    const auto info = larkspire::platform::PropertyList::readFile(kBundle / "Contents/Info.plist");
    ASSERT_TRUE(info);
    const auto version = info->string("LarkspireVersion");
    ASSERT_TRUE(version);

    const HelperRun probe = run({"--update-helper", "probe", "-"});
    EXPECT_EQ(probe.status, 0);
    EXPECT_EQ(probe.output, "Larkspire " + *version + "\n");
    expectApplicationNeverStarted();
    // The data folder is never made by the fixture, so finding it would mean the probe had created
    // it.
    EXPECT_FALSE(fs::exists(dataDir));
}

TEST_F(HelperModeTest, WithoutAPlanNothingIsInstalledOrRolledBack) {
    const std::string planLine = "[desktop] 自动更新：找不到安装计划 " +
                                 (dataDir / "desktop-update/plan.json").string() + "\n";
    for (const char* mode : {"install", "rollback"}) {
        const HelperRun helper = run({"--update-helper", mode, dataDir.string()});
        EXPECT_EQ(helper.status, 2) << mode;
        // One time-stamped line: "yyyy-MM-dd HH:mm:ss " and the text.
        ASSERT_EQ(helper.output.size(), 20 + planLine.size()) << helper.output;
        EXPECT_EQ(helper.output.substr(20), planLine);
        // The stamp is 19 characters and a space, so the text starts at 20. Counting from zero,
        // the first dash is at 4 and the first colon at 13.
        EXPECT_EQ(helper.output[4], '-');
        EXPECT_EQ(helper.output[13], ':');
    }
    expectApplicationNeverStarted();
    // Only the update folder and the helper's lock were made.
    EXPECT_TRUE(fs::is_directory(dataDir / "desktop-update"));
    // The mask drops special bits such as set-group-id; what is left must be 0700, open to the
    // owner alone.
    EXPECT_EQ(fs::status(dataDir / "desktop-update").permissions() & fs::perms::all,
              fs::perms::owner_all);
}

TEST_F(HelperModeTest, AnUnknownModeEndsWithStatusTwo) {
    // Made beforehand, so a missing data folder cannot be what gives the status of two.
    fs::create_directories(dataDir);
    const HelperRun helper = run({"--update-helper", "upgrade", dataDir.string()});
    EXPECT_EQ(helper.status, 2);
    expectApplicationNeverStarted();
}

}  // namespace
