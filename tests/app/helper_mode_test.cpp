// A helper-mode command line must never start the application: no window, no
// backend, no data directory touched, whatever the rest of the arguments say.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "platform/child_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using larkspire::platform::ChildProcess;
using larkspire::platform::SpawnOptions;
using larkspire::platform::Stdio;

namespace {

const fs::path kExecutable =
    fs::path(LARKSPIRE_BUILD_DIR) / "Larkspire.app/Contents/MacOS/Larkspire";

struct HelperModeCase {
    const char* name;
    std::vector<std::string> arguments;
};

class HelperModeTest : public ::testing::TestWithParam<HelperModeCase> {};

TEST_P(HelperModeTest, EndsWithoutOpeningTheApplication) {
    larkspire::testing::TempDir home;
    const fs::path dataDir = home.path() / "data";
    std::vector<std::string> arguments = GetParam().arguments;
    for (auto& argument : arguments)
        if (argument == "DATA")
            argument = dataDir.string();

    SpawnOptions options;
    options.executable = kExecutable.string();
    options.arguments = arguments;
    // With the display of the test run, so that an application that did open
    // would stay up (and this test would fail on its time-out).
    options.environment = {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"};
    for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"})
        if (const char* value = std::getenv(name))
            options.environment.push_back(std::string(name) + "=" + value);
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error().message;
    const auto status = (*child)->waitFor(std::chrono::seconds(20));
    if (!status) {
        (*child)->signal(SIGKILL);
        FAIL() << "the helper mode did not end";
    }
    EXPECT_FALSE(status->signalled);
    EXPECT_EQ(status->code, 1);
    EXPECT_FALSE(fs::exists(dataDir));
    EXPECT_FALSE(fs::exists(home.path() / ".local/share/Larkspire"));
    EXPECT_FALSE(fs::exists(home.path() / ".local/state/Larkspire/logs/backend.log"));
}

INSTANTIATE_TEST_SUITE_P(
    Modes,
    HelperModeTest,
    ::testing::Values(HelperModeCase{"install", {"--update-helper", "install", "DATA"}},
                      HelperModeCase{"rollback", {"--update-helper", "rollback", "DATA"}},
                      HelperModeCase{"probe", {"--update-helper", "probe", "-"}},
                      HelperModeCase{"modeMissing", {"--update-helper"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
