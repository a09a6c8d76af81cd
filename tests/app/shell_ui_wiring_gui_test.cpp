// The shell's menu actions wired to the real diagnostics export and About
// window, in a private home folder (display).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/about_window.h"
#include "app/app_fakes.h"
#include "app/gtk_main_menu.h"
#include "app/shell_ui.h"
#include "core/app_shell.h"
#include "core/launch_options.h"
#include "platform/main_queue.h"

namespace larkspire::app {
namespace {

using namespace std::chrono_literals;

// Every folder the export reads or writes lies in a fresh home of the test's.
class PrivateHome : public ::testing::Environment {
  public:
    // Runs before the first test, so the variables are in place before any folder is looked up.
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "larkspire-shellui-XXXXXX").string();
        // mkdtemp() replaces the six X in the buffer itself, which is why the path is kept in a
        // writable string and read back afterwards.
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        home = pattern;
        ::setenv("HOME", home.c_str(), 1);
        // XDG variables inherited from the caller would take precedence over HOME and lead outside
        // it, so each is pointed at a folder of its own.
        for (const char* name :
             {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
            const auto dir = home / name;
            std::filesystem::create_directories(dir);
            ::setenv(name, dir.c_str(), 1);
        }
    }
    void TearDown() override { std::filesystem::remove_all(home); }
    // Static, so tests can read the path without having the environment object.
    static inline std::filesystem::path home;
};

// The initialiser registers the environment before main() runs. GoogleTest takes ownership and
// deletes it, so the pointer is merely kept.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new PrivateHome);

TEST(ShellUiWiringTest, MenuExportsDiagnosticsIntoDownloadsAndOpensAbout) {
    gtk_init(nullptr, nullptr);
    platform::MainQueue::bindToCurrentThread();
    const std::filesystem::path downloads = PrivateHome::home / "Downloads";
    std::filesystem::create_directories(downloads);

    core::LaunchOptions options = core::LaunchOptions::parse({"Larkspire"});
    testing::FakeWorkspace workspace;
    testing::FakeAlerts alerts;
    core::AppShell shell([](int) {});
    std::vector<std::string> log;
    ShellUi ui({&options, &shell, &workspace, &alerts,
                [&log](const std::string& line) { log.push_back(line); }});

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    ui.menu().attach(GTK_WINDOW(window), false);
    ASSERT_TRUE(ui.menu().activate(MenuAction::exportDiagnosticsMenu, 0, GTK_WINDOW(window)));
    EXPECT_TRUE(ui.commands().exportingDiagnostics());
    EXPECT_FALSE(ui.menu().activate(MenuAction::exportDiagnosticsMenu, 0, GTK_WINDOW(window)))
        << "disabled while an export runs";
    ASSERT_TRUE(
        platform::MainQueue::runUntil([&] { return !ui.commands().exportingDiagnostics(); }, 60s));
    ASSERT_EQ(workspace.revealed.size(), 1u)
        << (alerts.shown.empty() ? std::string("no alert") : alerts.shown[0]->content.informative);
    const std::filesystem::path archive = workspace.revealed[0];
    EXPECT_EQ(archive.parent_path(), downloads);
    EXPECT_EQ(archive.extension(), ".zip");
    EXPECT_EQ(archive.filename().string().rfind("Larkspire-诊断信息-", 0), 0u);
    EXPECT_TRUE(std::filesystem::is_regular_file(archive));
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "[desktop] 诊断信息已保存到「下载」：" + archive.filename().string()),
              log.end());

    // With a file where the Downloads folder should be, the export fails with
    // the advice (a missing folder is made).
    std::filesystem::remove_all(downloads);
    std::ofstream(downloads) << "not a folder";
    ui.perform(MenuAction::exportDiagnosticsMenu, 0);
    ASSERT_TRUE(
        platform::MainQueue::runUntil([&] { return !ui.commands().exportingDiagnostics(); }, 60s));
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0]->content.message, "无法导出诊断信息");
    std::filesystem::remove(downloads);
    std::filesystem::create_directories(downloads);

    ui.perform(MenuAction::showAbout, 0);
    ASSERT_NE(ui.aboutWindow(), nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(ui.aboutWindow()->window())));
    gtk_widget_destroy(window);
}

}  // namespace
}  // namespace larkspire::app
