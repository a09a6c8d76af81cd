// The GIO workspace with applications registered in a private XDG tree: the
// default plain-text editor opens the file; without a file manager on the
// bus, revealing opens the folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "app/gtk_desktop.h"
#include "core/core_test_support.h"
#include "platform/main_queue.h"

namespace larkspire::app {
namespace {

using namespace std::chrono_literals;
using core::testing::readText;
using core::testing::TempDir;
using core::testing::writeText;

class WorkspaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::MainQueue::bindToCurrentThread();
        // GIO reads these on first use; each test runs in a process of its own.
        ::setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (dir / "none").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (dir / "none").c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    // A desktop entry whose program copies the file it is given next to us.
    void registerApp(const std::string& id, const std::string& mime, const std::string& copyTo) {
        writeText(dir / "share" / "applications" / (id + ".desktop"),
                  "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=/bin/cp -r %f " +
                      copyTo + "\nMimeType=" + mime + ";\n");
    }
    bool waitFor(const std::filesystem::path& path) {
        return platform::MainQueue::runUntil([&] { return std::filesystem::exists(path); }, 10s);
    }

    TempDir dir{"larkspire-workspace"};
    std::vector<std::string> log;
    GioWorkspace workspace{[this](const std::string& line) { log.push_back(line); }};
};

TEST_F(WorkspaceTest, OpensTheFileInTheTextEditor) {
    registerApp("larkspire-test-editor", "text/plain", (dir / "opened.env").string());
    writeText(dir / "config" / "mimeapps.list",
              "[Default Applications]\ntext/plain=larkspire-test-editor.desktop\n");
    const auto file = dir / "data" / "larkspire.env";
    writeText(file, "# config\n");
    ASSERT_TRUE(workspace.openInTextEditor(file).ok());
    // The copy may exist a moment before its bytes are written.
    EXPECT_TRUE(platform::MainQueue::runUntil(
        [&] { return readText(dir / "opened.env") == "# config\n"; }, 10s))
        << readText(dir / "opened.env");
}

TEST_F(WorkspaceTest, WithoutAnyEditorTheFailureIsReported) {
    const auto file = dir / "larkspire.env";
    writeText(file, "");
    auto opened = workspace.openInTextEditor(file);
    ASSERT_FALSE(opened.ok());
    EXPECT_FALSE(opened.error().message.empty());
}

TEST_F(WorkspaceTest, RevealWithoutAFileManagerOpensTheFolder) {
    registerApp("larkspire-test-files", "inode/directory", (dir / "shown").string());
    writeText(dir / "config" / "mimeapps.list",
              "[Default Applications]\ninode/directory=larkspire-test-files.desktop\n");
    writeText(dir / "logs" / "backend.log", "line\n");
    workspace.revealFile(dir / "logs" / "backend.log");
    ASSERT_TRUE(waitFor(dir / "shown" / "backend.log"));
}

}  // namespace
}  // namespace larkspire::app
