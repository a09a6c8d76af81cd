// The application put together in this process as the executable puts it
// together, on the assembled Larkspire.app: the stand-in backend runs from the
// bundle, the main window shows its page through the bundle's module, and the
// shell is driven as a user drives it — menu items activated, keys pressed,
// page buttons clicked, dialogs answered with their buttons. Only the file
// manager and the text editor are a recording fake. Each test runs in a
// process of its own under CTest; run together they share one application.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/about_window.h"
#include "app/app_delegate.h"
#include "app/app_fakes.h"
#include "app/app_icons.h"
#include "app/application.h"
#include "app/backend_watchdog.h"
#include "app/gtk_alerts.h"
#include "app/gtk_desktop.h"
#include "app/gtk_main_menu.h"
#include "app/shared_backend_control.h"
#include "app/shell_ui.h"
#include "app/status_item.h"
#include "core/app_shell.h"
#include "core/backend.h"
#include "core/bundle_paths.h"
#include "core/launch_options.h"
#include "core/version_strings.h"
#include "import/import_coordinator.h"
#include "import/import_io.h"
#include "platform/child_process.h"
#include "platform/json.h"
#include "platform/main_queue.h"
#include "support/gtk_input.h"
#include "web/defaults_store.h"
#include "web/evaluate_script.h"
#include "web/main_window_controller.h"
#include "web/page_windows.h"
#include "web/splash_view.h"
#include "web/web_shell.h"

namespace larkspire::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using larkspire::testing::clickDialogButton;
using larkspire::testing::dialogButtons;
using larkspire::testing::dialogMessage;
using larkspire::testing::menuItemLabelled;
using larkspire::testing::visibleDialog;

// The tests take the program's parts straight from this folder: skipReason() looks for its boot
// script before anything is launched, the application is pointed at it with
// BundlePaths::overrideBundle(), and the configuration test reads the template in it for
// comparison.
const fs::path kBundle = fs::path(LARKSPIRE_BUILD_DIR) / "Larkspire.app";

// Nothing listens on the discard port of the loopback address.
constexpr const char* kDeadProxy = "http://127.0.0.1:9/";

// A home of the test's own, set before anything reads it: the data and log
// folders, the website data, the defaults, the temporary folder and the XDG
// download folder ("下载", named in user-dirs.dirs as a desktop names it).
class PrivateHome : public ::testing::Environment {
  public:
    // Google Test calls this before the first test, so the environment is complete before GTK,
    // GLib, WebKit or the application looks at it. Both libraries and child processes take their
    // folders from these variables, so a later change would leave some of them on the real home.
    void SetUp() override {
        std::string pattern =
            (fs::temp_directory_path() / "larkspire-standin-shell-XXXXXX").string();
        // mkdtemp() writes the chosen name over the six X characters in place, which is why it
        // gets the string's own writable buffer. A failure ends SetUp here, before any variable
        // has been changed.
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        // Several tests compare whole paths for equality, for example a revealed file's parent
        // with the download folder. Resolving symbolic links once, here, keeps a linked temporary
        // folder from being spelled in two ways.
        root = fs::canonical(pattern);
        home = root / "home";
        // All four are set besides HOME because an XDG variable exported by the developer's
        // desktop takes precedence over the default derived from HOME and would lead the
        // application out of the private home.
        const std::pair<const char*, fs::path> folders[] = {
            {"XDG_CONFIG_HOME", home / ".config"},
            {"XDG_DATA_HOME", home / ".local/share"},
            {"XDG_STATE_HOME", home / ".local/state"},
            {"XDG_CACHE_HOME", home / ".cache"},
        };
        for (const auto& [name, dir] : folders) {
            fs::create_directories(dir);
            ::setenv(name, dir.c_str(), 1);
        }
        ::setenv("HOME", home.c_str(), 1);
        // A proxy that answers nothing, as a desktop behind a proxy exports
        // it (and no exceptions): the window must still reach its backend.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy"})
            ::setenv(name, kDeadProxy, 1);
        // An inherited exception for loopback addresses would let requests bypass the dead proxy,
        // and the proxy test would then pass without proving anything.
        for (const char* name : {"no_proxy", "NO_PROXY"})
            ::unsetenv(name);
        downloads = home / "下载";
        fs::create_directories(downloads);
        // The text $HOME stays unexpanded in the file, as the format wants it; the reader replaces
        // it. GLib loads these folders once and keeps them, so the file has to exist before the
        // first lookup.
        std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n";
    }
    // Defined further down, after StandInApp, because it needs that class complete in order to
    // stop the backend.
    void TearDown() override;

    // Static, so that tests and fixture() can name these folders without holding the environment
    // object, which belongs to Google Test. They are empty until SetUp has run.
    static inline fs::path root;
    static inline fs::path home;
    static inline fs::path downloads;
};

// The initialiser registers the environment before RUN_ALL_TESTS starts. Google Test takes
// ownership and deletes the object, so nothing here may delete it.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new PrivateHome);

// The application as runApplication() assembles it, with the recording
// workspace and without the process-wide pieces a test cannot own (the data
// directory lock, quit signals, sleep, the session-bus hand-over, updates).
class StandInApp {
  public:
    // The first call builds and launches the application, later calls return the same one. The
    // object is never deleted, so its destructor does not run among the other static destructors
    // at exit; the backend is stopped from PrivateHome::TearDown() instead.
    static StandInApp& shared() {
        static StandInApp* const app = new StandInApp;
        return *app;
    }
    // Answers without creating anything. Asking through shared() would launch the application just
    // to find out whether it had been launched.
    static bool exists() { return made_; }

    void quitBackend() {
        if (made_)
            core::Backend::shared().stopSync(2s);
    }

    core::Backend& backend() { return core::Backend::shared(); }
    const core::LaunchOptions& options() { return core::LaunchOptions::shared(); }
    web::MainWindowController& window() { return *app_->mainWindow(); }
    WebKitWebView* view() { return app_->mainWindow()->webView(); }

    // The result comes back as JSON text, so a boolean is compared with "true" and a string keeps
    // its quotation marks: the answer 组合 A is compared with "\"组合 A\"". The call waits for the
    // script to finish, so it cannot be used for a script that opens a dialog.
    std::string js(const std::string& script) {
        return larkspire::testing::evaluateScript(view(), script);
    }
    // Starts a script whose dialog is answered later.
    void jsAsync(const std::string& script) {
        // confirm(), prompt() and a file panel need an answer from the test, so waiting for the
        // script here would hold up the very code that gives it. The length -1 means the script
        // ends at its null character, and without a callback the result is dropped.
        webkit_web_view_evaluate_javascript(view(), script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }

    // The backend answers and the page of a route is on screen, splash gone.
    bool pageShown(std::chrono::milliseconds limit = 90s) {
        // The main queue keeps running during the wait, so backend start-up and page loading make
        // progress. The checks go from cheap to costly: the script comes last and is evaluated
        // once the backend runs, the splash is gone and loading has ended. The script also wants a
        // visible view and the object the desktop shell adds to the page.
        return platform::MainQueue::runUntil(
            [&] {
                return backend().isRunning() && !app_->mainWindow()->splashStatus() &&
                       !webkit_web_view_is_loading(view()) &&
                       js("!!document.querySelector('.view:not([hidden])') && "
                          "!!window.LarkspireDesktop") == "true";
            },
            limit);
    }

    // Gives the bar belonging to the main window; extra windows have bars of their own. Callers
    // check the result for null.
    GtkWidget* menuBar() { return app_->shellUi().menu().menuBar(app_->mainWindow()->window()); }

    // Alt reveals the main window's hidden menu bar, the item's menu is
    // validated as opening it validates it, and the item is clicked; false
    // when it is disabled. The bar hides again after use. (The menu is not
    // popped up: that needs a grab, which other programs on the shared test
    // display may hold.)
    bool clickMenu(const std::string& label) {
        // The item is looked up by its label before any key is sent, so an unknown label returns
        // false and leaves the window as it was.
        GtkWidget* bar = menuBar();
        GtkWidget* item = bar ? menuItemLabelled(bar, label) : nullptr;
        if (!item)
            return false;
        gtk_window_present(app_->mainWindow()->window());
        larkspire::testing::tapKey(GTK_WIDGET(app_->mainWindow()->window()), GDK_KEY_Alt_L,
                                   GDK_MOD1_MASK);
        // A bar that stayed hidden after the Alt key counts as a failure, even though the item
        // itself could still be activated from code.
        if (!gtk_widget_get_visible(bar))
            return false;
        // The refresh has to come before the sensitivity is read, since the item would otherwise
        // still show the state from the last time the menu was validated.
        app_->shellUi().menu().refresh();
        const bool enabled = gtk_widget_get_sensitive(item) != FALSE;
        if (enabled)
            gtk_menu_item_activate(GTK_MENU_ITEM(item));
        // Deactivating the shell ends the use of the menu, as a real click would, and is what
        // hides the bar again. It also happens for a disabled item, so that the next call starts
        // with a hidden bar.
        gtk_menu_shell_deactivate(GTK_MENU_SHELL(bar));
        // True needs both an enabled item and a bar that has gone away again. A false result can
        // therefore mean a missing item, a bar that was not revealed, a disabled item or a bar
        // that stayed.
        return enabled && !gtk_widget_get_visible(bar);
    }

    // Reads the state without revealing the bar or clicking. A label that is not found counts as
    // disabled.
    bool menuItemEnabled(const std::string& label) {
        app_->shellUi().menu().refresh();
        GtkWidget* item = menuBar() ? menuItemLabelled(menuBar(), label) : nullptr;
        return item && gtk_widget_get_sensitive(item);
    }

    ShellUi& ui() { return app_->shellUi(); }
    AppDelegate& delegate() { return app_->delegate(); }
    // The application keeps the address of this fake, and its log observer captures this object,
    // so neither may move or go away while the application lives. The fixture empties the fake's
    // lists before each of its tests; the log goes on growing for the life of the process.
    testing::FakeWorkspace workspace;
    std::vector<std::string> log;

  private:
    StandInApp() {
        made_ = true;
        gtk_init(nullptr, nullptr);
        platform::MainQueue::bindToCurrentThread();
        static const char* const argv[] = {"Larkspire"};
        core::LaunchOptions::setProcessArguments(1, argv);
        core::BundlePaths::overrideBundle(kBundle);

        ApplicationHooks hooks;
        hooks.workspace = &workspace;
        hooks.exit = [](int status) { ADD_FAILURE() << "the application ended: " << status; };
        hooks.logObserver = [this](const std::string& line) { log.push_back(line); };
        hooks.processWide = false;
        app_ = std::make_unique<Application>(options(), std::move(hooks));
        app_->finishLaunching();
    }

    static inline bool made_ = false;
    std::unique_ptr<Application> app_;
};

void PrivateHome::TearDown() {
    // The backend writes into the private home, so it is stopped before the folder is removed. The
    // short run of the queue after that lets callbacks of the stop arrive while their files are
    // still there.
    if (StandInApp::exists()) {
        StandInApp::shared().quitBackend();
        platform::MainQueue::runFor(200ms);
    }
    // The overload with an error code does not throw, so a file that cannot be deleted does not
    // turn a finished run into a failed one.
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

// Returns true as soon as the condition holds and false when the time is up. The condition is
// called repeatedly on this thread with the queue running in between, so it must bear repetition;
// some tests use that to sample a state or to retry a step.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return platform::MainQueue::runUntil(done, limit);
}

// A visible dialog that the test has not taken yet, waited for and marked as
// taken (a new dialog may reuse the address of one destroyed before it).
GtkWindow* nextDialog(std::chrono::milliseconds limit = 60s) {
    // The mark is kept on the GObject itself and disappears with it. A list of addresses kept here
    // would mistake a new dialog at a reused address for one already handled.
    static const char* const kTaken = "larkspire-test-taken";
    GtkWindow* found = nullptr;
    waitFor(
        [&] {
            // A dialog that has just been answered can still be visible for a moment. Because of
            // its mark it is passed over, and the wait goes on until an unmarked one shows or the
            // limit is reached; the result is then null.
            GtkWindow* dialog = visibleDialog();
            if (dialog && !g_object_get_data(G_OBJECT(dialog), kTaken))
                found = dialog;
            return found != nullptr;
        },
        limit);
    if (found)
        g_object_set_data(G_OBJECT(found), kTaken, GINT_TO_POINTER(1));
    return found;
}

// The first line of a run of the import tests' fixture script.
std::string fixture(const std::vector<std::string>& arguments) {
    platform::SpawnOptions options;
    options.executable = "/usr/bin/python3";
    options.arguments = {(fs::path(LARKSPIRE_SOURCE_DIR) / "tests/import/e2e_fixture.py").string()};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    // The script gets just these two variables. The UTF-8 locale lets it handle the Chinese file
    // names, and HOME keeps it in the private home.
    options.environment = {"LC_ALL=C.UTF-8", "HOME=" + PrivateHome::home.string()};
    options.out = platform::Stdio::pipe();
    auto child = platform::ChildProcess::spawn(std::move(options));
    if (!child)
        return {};
    std::string out;
    // The pipe is emptied before the wait for the exit. A child that writes more than the pipe can
    // hold would block, and waiting first would then run into the time limit.
    larkspire::import::readToEnd((*child)->stdoutPipe(),
                                 [&](std::string_view chunk) { out += chunk; });
    (*child)->waitFor(30s);
    // Without a line break find() returns npos and the whole text is kept; "3\n" gives "3". An
    // empty result stands for a silent run as well as for a failed start, so callers that expect
    // "" also check what the script made.
    return out.substr(0, out.find('\n'));
}

// No value means the tests can run. It has to be asked before StandInApp::shared(), because
// gtk_init() ends the process when it cannot open a display.
std::optional<std::string> skipReason() {
    if (!fs::exists(kBundle / "Contents/Resources/desktop/boot.py"))
        return "the bundle is not assembled: " + kBundle.string();
    if (!g_getenv("DISPLAY"))
        return std::string("needs a display (xvfb-run)");
    return std::nullopt;
}

// Tests in this suite share one running application when they run in one process. The fixture
// guarantees a loaded page and empty lists in the fake workspace; route, zoom and files stay as
// the test before left them, so a test sets those it depends on.
class StandInShellTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping returns from SetUp before app() is touched, so nothing is launched on a machine
        // without a bundle or a display.
        if (const auto reason = skipReason())
            GTEST_SKIP() << *reason;
        ASSERT_TRUE(app().pageShown()) << lastLines(app().backend().logTail(4000));
        // The tests wait for exact sizes such as 1 or 3, so what an earlier test revealed or
        // opened must not be counted.
        app().workspace.revealed.clear();
        app().workspace.opened.clear();
    }

    static std::string lastLines(const std::string& text) { return "backend log:\n" + text; }

    // Made by the first test that needs it, after the checks above.
    static StandInApp& app() { return StandInApp::shared(); }
};

// Clicks through the buttons of the settings page in a fixed order, since the counts build on one
// another: data folder, log and configuration bring the revealed paths to 1, 2 and 3, with one
// opened file in between. Restart and import follow and must leave both counts alone.
TEST_F(StandInShellTest, EachPageCommandReachesItsAction) {
    const fs::path dataDir = app().options().dataDir;
    ASSERT_TRUE(app().clickMenu("设置…"));
    // The menu item merely starts the change of route. The view has to be visible before its
    // buttons are looked up.
    ASSERT_TRUE(waitFor(
        [&] {
            return app().js("!document.querySelector('.view[data-view=\"/settings\"]').hidden") ==
                   "true";
        },
        20s));
    // A missing or disabled button yields "false" instead of a script error, so each assertion on
    // "true" also proves that the button was there and could be used.
    auto click = [&](const std::string& command) {
        return app().js(
            "(function () { var b = document.querySelector('.view[data-view=\"/settings\"] "
            "[data-command=\"" +
            command +
            "\"]'); if (!b || b.disabled) return false; b.click(); "
            "return true; })()");
    };

    ASSERT_EQ(click("revealData"), "true");
    // The click travels from the page's process to the application as a message, so its effect
    // comes later than the script's result and has to be waited for.
    ASSERT_TRUE(waitFor([&] { return app().workspace.revealed.size() == 1; }, 15s));
    EXPECT_EQ(app().workspace.revealed[0], dataDir);

    ASSERT_EQ(click("revealLog"), "true");
    ASSERT_TRUE(waitFor([&] { return app().workspace.revealed.size() == 2; }, 15s));
    EXPECT_EQ(app().workspace.revealed[1], app().backend().logFile());
    EXPECT_TRUE(fs::is_regular_file(app().backend().logFile()));

    // The advanced configuration is made from the bundle's template on first use.
    const fs::path config = dataDir / "larkspire.env";
    // The test depends on the file being absent: an existing configuration would be opened as it
    // is, and the comparison with the template would say nothing about its creation.
    ASSERT_FALSE(fs::exists(config));
    ASSERT_EQ(click("openConfig"), "true");
    ASSERT_TRUE(waitFor([&] { return app().workspace.opened.size() == 1; }, 15s));
    EXPECT_EQ(app().workspace.opened[0], config);
    std::ifstream made(config);
    // Stream buffer iterators read without skipping white space, so the two files are compared
    // byte for byte.
    std::ifstream bundled(kBundle / "Contents/Resources/desktop/larkspire.env.template");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(made), {}),
              std::string(std::istreambuf_iterator<char>(bundled), {}));
    ASSERT_EQ(click("revealConfig"), "true");
    ASSERT_TRUE(waitFor([&] { return app().workspace.revealed.size() == 3; }, 15s));
    EXPECT_EQ(app().workspace.revealed[2], config);

    // A restart replaces the backend and shows the page again.
    const auto before = app().backend().pid();
    ASSERT_TRUE(before.has_value());
    ASSERT_EQ(click("restartBackend"), "true");
    // The process id is optional and is also different from the old one while no backend exists.
    // The second condition rules out that gap and waits for the successor to be running.
    ASSERT_TRUE(waitFor(
        [&] { return app().backend().pid() != before && app().backend().isRunning(); }, 60s))
        << lastLines(app().backend().logTail(4000));
    ASSERT_TRUE(app().pageShown()) << lastLines(app().backend().logTail(4000));
    EXPECT_FALSE(app().delegate().restarting());
    // Signal 0 delivers nothing and just tests whether the process exists. An exited child that
    // has not been collected still exists for this call, so the check also proves that the old
    // backend was reaped.
    EXPECT_EQ(::kill(*before, 0), -1) << "the old backend is gone";

    // With no terminal edition in the home the import asks for a folder; cancelled, it ends.
    ASSERT_TRUE(waitFor(
        [&] {
            return app().js("!document.querySelector('.view[data-view=\"/settings\"]').hidden") ==
                   "true";
        },
        20s));
    ASSERT_EQ(click("importData"), "true");
    // Coming from the page, the command starts with a delay, so its beginning is waited for.
    // Otherwise the later wait for its end could succeed before it had begun.
    ASSERT_TRUE(waitFor([&] { return app().ui().commands().importRunning(); }, 15s));
    GtkWindow* dialog = nextDialog();
    ASSERT_NE(dialog, nullptr) << "the import showed nothing";
    EXPECT_TRUE(GTK_IS_FILE_CHOOSER_DIALOG(dialog))
        << dialogMessage(dialog) << " / " << ::testing::PrintToString(dialogButtons(dialog));
    ASSERT_TRUE(clickDialogButton(dialog, "取消"));
    ASSERT_TRUE(waitFor([&] { return !app().ui().commands().importRunning(); }, 30s));
    EXPECT_TRUE(app().backend().isRunning()) << "a cancelled import leaves the backend alone";
    EXPECT_EQ(app().workspace.revealed.size(), 3u);
    EXPECT_EQ(app().workspace.opened.size(), 1u);
}

// Runs a full import from a generated source folder. The loop answers dialogs by title until the
// final one, then the test checks the data, the configuration, the copy kept beside, the untouched
// source and the new backend process.
TEST_F(StandInShellTest, ImportFromTheMenuRunsToTheEnd) {
    const fs::path dataDir = app().options().dataDir;
    const fs::path terminal = PrivateHome::home / "Documents/larkspire-terminal";
    ASSERT_EQ(fixture({"terminal", terminal.string()}), "");
    ASSERT_TRUE(fs::exists(terminal / "var/larkspire.db"));
    // Taken before the import so that the same digest afterwards proves that the source was not
    // changed.
    const std::string terminalDigest = fixture({"digest", terminal.string()});
    const auto backendBefore = app().backend().pid();

    ASSERT_TRUE(app().clickMenu("导入终端版数据…"));
    // No wait is needed here: a menu item runs in this process, so the import is already marked as
    // running when clickMenu() returns.
    ASSERT_TRUE(app().ui().commands().importRunning());
    // Each dialog is answered with the button a user would take.
    const std::map<std::string, std::string> answers = {
        {"导入终端版数据", ""},  // the choice of folder, then the review: the default button
        {"替换桌面版现有的数据？", "替换"},
        {"要一并导入 2 项密钥吗？", "一并导入"},
        {"导入完成", "好"},
    };
    std::vector<std::string> titles;
    // The test for an empty list comes first because back() on an empty vector is undefined. Any
    // dialog that is missing or unknown ends the test through an assertion, so the loop cannot go
    // on answering forever.
    while (titles.empty() || titles.back() != "导入完成") {
        GtkWindow* dialog = nextDialog(120s);
        ASSERT_NE(dialog, nullptr)
            << "the import stopped after " << ::testing::PrintToString(titles) << "\n"
            << lastLines(app().backend().logTail(4000));
        const std::string title = dialogMessage(dialog);
        // Recorded before the checks below, so that a later failure message lists all dialogs up
        // to the one that went wrong.
        titles.push_back(title);
        const auto answer = answers.find(title);
        ASSERT_NE(answer, answers.end()) << "unexpected dialog: " << title << "\n"
                                         << larkspire::testing::dialogInformative(dialog);
        const std::vector<std::string> buttons = dialogButtons(dialog);
        ASSERT_FALSE(buttons.empty()) << title;
        // An empty answer stands for the first button of the dialog. The folder choice and the
        // review share one title, so one entry has to serve both although their buttons may
        // differ.
        ASSERT_TRUE(clickDialogButton(dialog, answer->second.empty() ? buttons[0] : answer->second))
            << title << ": " << ::testing::PrintToString(buttons);
    }
    // The exact sequence is compared, including the repeated first title. A skipped confirmation
    // would therefore fail here even if the import succeeded.
    EXPECT_EQ(titles, (std::vector<std::string>{"导入终端版数据", "导入终端版数据",
                                                "替换桌面版现有的数据？", "要一并导入 2 项密钥吗？",
                                                "导入完成"}));
    ASSERT_TRUE(waitFor([&] { return !app().ui().commands().importRunning(); }, 30s));

    // The data landed in the data directory, and the backend runs on it again.
    EXPECT_EQ(fixture({"count", dataDir.string(), "watchlist"}), "3");
    EXPECT_EQ(fixture({"count", dataDir.string(), "reports"}), "4");
    EXPECT_TRUE(fs::exists(dataDir / "files/notes/读书笔记.md"));
    std::ifstream env(dataDir / "larkspire.env");
    const std::string envText(std::istreambuf_iterator<char>(env), {});
    EXPECT_THAT(envText, ::testing::HasSubstr("OPENAI_API_KEY=sk-test-secret-0123456789"));
    // The source's key is carried over while a port setting is not, so the desktop backend keeps
    // running on a port of the application's choosing.
    EXPECT_THAT(envText, ::testing::Not(::testing::HasSubstr("LARKSPIRE_PORT")));
    // The sibling's name has a variable ending, so the parent folder is searched for the prefix;
    // rfind() from position 0 matches at the start of the name and nowhere else.
    bool keptBeside = false;
    for (const auto& entry : fs::directory_iterator(dataDir.parent_path()))
        keptBeside |= entry.path().filename().string().rfind("Larkspire.before-import-", 0) == 0;
    EXPECT_TRUE(keptBeside) << "the desktop data from before the import is kept beside";
    EXPECT_EQ(fixture({"digest", terminal.string()}), terminalDigest) << "the source is untouched";
    ASSERT_TRUE(app().pageShown()) << lastLines(app().backend().logTail(4000));
    EXPECT_NE(app().backend().pid(), backendBefore) << "the backend was switched to the new data";
    // The key was written to the configuration just checked, and no log line since launch may
    // contain it.
    for (const std::string& line : app().log)
        EXPECT_EQ(line.find("sk-test-secret"), std::string::npos) << line;
    EXPECT_TRUE(app().menuItemEnabled("导入终端版数据…")) << "the menu item is enabled again";
}

TEST_F(StandInShellTest, KeysZoomTheMainPageCopyFromItAndAltRevealsTheMenuBar) {
    GtkWidget* window = GTK_WIDGET(app().window().window());
    gtk_window_present(GTK_WINDOW(window));
    GtkWidget* bar = app().menuBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_FALSE(gtk_widget_get_visible(bar)) << "the page fills the main window";
    using larkspire::testing::sendKey;

    // The zoom is shared with earlier tests, so it is set to a known value before the key is
    // expected to raise it.
    app().window().setZoom(1);
    sendKey(window, GDK_KEY_PRESS, GDK_KEY_equal, GDK_CONTROL_MASK);
    // The bound of 1.05 accepts any zoom step above five percent without fixing its size. The next
    // check then ties the controller's own value to the one WebKit uses.
    EXPECT_TRUE(waitFor([&] { return webkit_web_view_get_zoom_level(app().view()) > 1.05; }, 5s))
        << webkit_web_view_get_zoom_level(app().view());
    EXPECT_DOUBLE_EQ(app().window().zoom(), webkit_web_view_get_zoom_level(app().view()));
    sendKey(window, GDK_KEY_PRESS, GDK_KEY_0, GDK_CONTROL_MASK);
    EXPECT_TRUE(waitFor([&] { return webkit_web_view_get_zoom_level(app().view()) == 1; }, 5s));

    // Ctrl+C copies the page's selection.
    gtk_widget_grab_focus(GTK_WIDGET(app().view()));
    const std::string selected = app().js(
        "(function () { var e = document.querySelector('.view:not([hidden]) h2'); "
        "getSelection().selectAllChildren(e); return getSelection().toString(); })()");
    // The selection is JSON text, in which an empty string is already two quotation marks long.
    // More than 2 characters therefore means that something was selected.
    ASSERT_GT(selected.size(), 2u) << selected;
    // Known text replaces whatever the clipboard held, so a shortcut that copies nothing cannot
    // pass on a leftover. The comparison below adds quotation marks to match the JSON form of the
    // selection.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "before", -1);
    sendKey(window, GDK_KEY_PRESS, GDK_KEY_c, GDK_CONTROL_MASK);
    EXPECT_TRUE(
        waitFor([&] { return "\"" + larkspire::testing::clipboardText() + "\"" == selected; }, 10s))
        << larkspire::testing::clipboardText() << " instead of " << selected;

    // Alt alone shows the bar; it hides again after use.
    larkspire::testing::tapKey(window, GDK_KEY_Alt_L, GDK_MOD1_MASK);
    EXPECT_TRUE(gtk_widget_get_visible(bar));
    // This call ends the use of the menu shell, and the bar hides during it; no wait is needed
    // before the next check.
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(bar));
    EXPECT_FALSE(gtk_widget_get_visible(bar));
}

// Builds a small history of its own by changing the hash, help and then tasks, so the result does
// not depend on earlier routes. Going back must show help, going forward tasks.
TEST_F(StandInShellTest, BackAndForwardKeysStepBetweenTheRoutesOfThePage) {
    GtkWidget* window = GTK_WIDGET(app().window().window());
    auto shows = [&](const std::string& route) {
        return waitFor(
            [&] {
                return app().js("!document.querySelector('.view[data-view=\"" + route +
                                "\"]').hidden") == "true";
            },
            20s);
    };
    // Setting the hash adds a history entry without loading the page anew. The trailing true gives
    // the script a plain value as its result.
    app().js("location.hash = '#/help'; true");
    ASSERT_TRUE(shows("/help"));
    app().js("location.hash = '#/tasks'; true");
    ASSERT_TRUE(shows("/tasks"));
    ASSERT_TRUE(app().menuItemEnabled("后退"));
    larkspire::testing::sendKey(window, GDK_KEY_PRESS, GDK_KEY_bracketleft, GDK_CONTROL_MASK);
    EXPECT_TRUE(shows("/help"));
    larkspire::testing::sendKey(window, GDK_KEY_PRESS, GDK_KEY_bracketright, GDK_CONTROL_MASK);
    EXPECT_TRUE(shows("/tasks"));
    // Tasks is the newest entry, since a new route discards the entries ahead of it. With nothing
    // left to step to, the item must be disabled.
    EXPECT_FALSE(app().menuItemEnabled("前进"));
}

// The icon comes after the launch sequence has shown the main window; the window
// must still get it, as the icon property of its X window.
TEST_F(StandInShellTest, TheMainWindowShownBeforeTheIconCarriesItToo) {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(app().window().window()));
    ASSERT_NE(window, nullptr);
    auto iconSize = [window]() -> std::optional<std::pair<long, long>> {
        GdkAtom type = nullptr;
        gint format = 0;
        gint length = 0;
        guchar* data = nullptr;
        // The property starts with the first image's width and height (8 bytes
        // asked for; format 32 comes back as longs).
        if (!gdk_property_get(window, gdk_atom_intern_static_string("_NET_WM_ICON"),
                              gdk_atom_intern_static_string("CARDINAL"), 0, 8, FALSE, &type,
                              &format, &length, &data))
            return std::nullopt;
        std::optional<std::pair<long, long>> size;
        if (format == 32 && length >= static_cast<gint>(2 * sizeof(long))) {
            const auto* values = reinterpret_cast<const long*>(data);
            size = std::make_pair(values[0], values[1]);
        }
        g_free(data);
        return size;
    };
    ASSERT_TRUE(waitFor([&] { return iconSize().has_value(); }, 20s));
    EXPECT_GT(iconSize()->first, 0);
    EXPECT_GT(iconSize()->second, 0);
    EXPECT_STREQ(gtk_window_get_default_icon_name(), kAppIconName);
}

TEST_F(StandInShellTest, StatusItemFollowsTheBackendAndItsRestartReplacesIt) {
    ASSERT_NE(app().ui().statusItem(), nullptr);
    StatusItemController& item = *app().ui().statusItem();
    // The panel gets a symbolic icon by name and the folder that holds it.
    EXPECT_EQ(item.iconName(), kStatusIconName);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(item.iconThemePath()) /
                                                 (std::string(kStatusIconName) + ".svg")))
        << item.iconThemePath();
    // The windows carry the launcher's icon, found in the icon theme.
    EXPECT_STREQ(gtk_window_get_default_icon_name(), kAppIconName);
    EXPECT_TRUE(gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), kAppIconName));
    // The lookup goes through the icon theme, as a panel's would, and so also proves that the
    // bundle's icon folder was added to it. The returned info belongs to the caller and is
    // released after the check.
    GtkIconInfo* symbolic = gtk_icon_theme_lookup_icon(
        gtk_icon_theme_get_default(), kStatusIconName, 16, GTK_ICON_LOOKUP_FORCE_SIZE);
    ASSERT_NE(symbolic, nullptr);
    EXPECT_TRUE(gtk_icon_info_is_symbolic(symbolic));
    g_object_unref(symbolic);
    EXPECT_EQ(item.stateText(), "Larkspire 运行中");
    GtkWidget* restart = menuItemLabelled(item.menu(), "重新启动后台服务");
    ASSERT_NE(restart, nullptr);
    EXPECT_TRUE(gtk_widget_get_sensitive(restart));
    // The list is new and belongs to the caller, while the menu items in it still belong to the
    // menu. Freeing the list alone is therefore right.
    GList* children = gtk_container_get_children(GTK_CONTAINER(item.menu()));
    ASSERT_NE(children, nullptr);
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(children->data)), "Larkspire 运行中")
        << "the state is the menu's first line";
    g_list_free(children);

    const auto before = app().backend().pid();
    std::vector<std::string> states;
    gtk_menu_item_activate(GTK_MENU_ITEM(restart));
    ASSERT_TRUE(waitFor(
        [&] {
            // Each pass adds the text if it differs from the last one kept. A restart that shows
            // one text in between gives at least that text and the final one, which is why two
            // entries are enough below.
            if (states.empty() || states.back() != item.stateText())
                states.push_back(item.stateText());
            // The text alone would not do, because it already reads as running before the restart
            // takes hold. The new process id makes sure it describes the successor.
            return app().backend().pid() != before && app().backend().isRunning() &&
                   item.stateText() == "Larkspire 运行中";
        },
        60s))
        << ::testing::PrintToString(states);
    EXPECT_GE(states.size(), 2u) << "the line showed the restart";
    ASSERT_TRUE(app().pageShown());
}

TEST_F(StandInShellTest, AboutOpensFromTheMenuAndItsManualLinkShowsHelp) {
    ASSERT_TRUE(app().clickMenu("关于 Larkspire"));
    AboutWindowController* about = app().ui().aboutWindow();
    ASSERT_NE(about, nullptr);
    ASSERT_TRUE(
        waitFor([&] { return gtk_widget_get_mapped(GTK_WIDGET(about->window())) != FALSE; }, 5s));
    const auto texts = larkspire::testing::labelTexts(GTK_WIDGET(about->window()));
    EXPECT_THAT(texts, ::testing::Contains(aboutVersionLine(core::Brand::versionString(),
                                                            core::Brand::buildString())));
    // The default data directory goes without a line of its own.
    for (const std::string& text : texts)
        EXPECT_EQ(text.rfind("数据目录：", 0), std::string::npos) << text;

    gtk_button_clicked(GTK_BUTTON(about->manualLink()));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(about->window())));
    EXPECT_TRUE(waitFor(
        [&] {
            return app().js("!document.querySelector('.view[data-view=\"/help\"]').hidden") ==
                   "true";
        },
        20s));
}

// The stand-in's record of the last page request.
std::optional<platform::Json> standInRecord(const fs::path& dataDir) {
    // A missing file reads as empty text, which is not valid JSON and gives no value. Tests use
    // this: they delete the record and take its return as proof of a new request.
    std::ifstream in(dataDir / "larkspire-standin-record.json");
    auto json = platform::parseJson(std::string(std::istreambuf_iterator<char>(in), {}));
    return json && json->is_object() ? json : std::nullopt;
}

// The page got its token: the module list filled in, no token message.
bool pageHasItsToken(StandInApp& app) {
    // Both halves are needed: the absent message alone would also hold for a page that has not
    // filled in anything yet.
    return app.js(
               "document.querySelectorAll('#modules li[data-state]').length > 0 && "
               "document.body.innerText.indexOf('没有访问令牌') < 0") == "true";
}

// The page runs under the proxy settings of PrivateHome. The first two checks confirm that they
// are still in force, since the test would prove nothing otherwise.
TEST_F(StandInShellTest, APageBehindADeadProxyStillLoadsWithItsToken) {
    ASSERT_STREQ(g_getenv("http_proxy"), kDeadProxy);
    ASSERT_EQ(g_getenv("no_proxy"), nullptr);
    ASSERT_TRUE(waitFor([&] { return pageHasItsToken(app()); }, 20s));
    const auto record = standInRecord(app().options().dataDir);
    ASSERT_TRUE(record.has_value());
    // This value was written by the backend, so it shows from the far side that the request
    // arrived and carried the matching cookie.
    EXPECT_EQ((*record)["token_cookie_matches"], true);
}

// The command name and parent of a process, from /proc/PID/stat.
std::optional<std::pair<std::string, pid_t>> commandAndParent(pid_t pid) {
    // The line reads like "42 (name) S 7 ...". The name may itself hold spaces and brackets, so it
    // is taken from the first opening to the last closing bracket: "42 (a) b) S 7" gives the name
    // "a) b" and the parent 7.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    // A process that has gone leaves the line empty, and no bracket is found. The length test
    // keeps substr() below from throwing on a line that ends right after the name.
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size())
        return std::nullopt;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return std::pair{line.substr(open + 1, close - open - 1), parent};
}

// The web processes this process started (WebKit may start them through a
// sandbox launcher, so any ancestor counts).
std::vector<pid_t> webProcesses() {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // /proc also holds entries such as meminfo. Names made of digits alone are processes, and
        // std::stol() below relies on that.
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        const auto self = commandAndParent(pid);
        // Linux cuts a command name to 15 characters, so the last letter of WebKitWebProcess is
        // missing. The process may also have ended since the folder was listed, in which case
        // there is no value.
        if (!self || self->first.rfind("WebKitWebProces", 0) != 0)
            continue;
        pid_t ancestor = self->second;
        // Climbs at most six parents and stops at process 1. An ancestor that vanished on the way
        // becomes 0, which ends the climb too. Web processes of other programs on the same machine
        // never reach this process and are left out.
        for (int depth = 0; depth < 6 && ancestor > 1; ++depth) {
            if (ancestor == ::getpid()) {
                found.push_back(pid);
                break;
            }
            const auto up = commandAndParent(ancestor);
            ancestor = up ? up->second : 0;
        }
    }
    return found;
}

// A killed web process reloads the page with its token; after the third
// reload within a minute the window says so and offers to load it again,
// instead of keeping the frame the dead process drew last.
TEST_F(StandInShellTest, AKilledWebProcessReloadsWithTheTokenAndGivesUpVisibly) {
    const fs::path dataDir = app().options().dataDir;
    // Counts the message in the tail of the log, stepping one position past each hit. The loop
    // below expects totals of 1, 2 and 3, so no reload may have been logged before this test.
    const auto reloads = [&] {
        const std::string log = app().backend().logTail(64000);
        const std::string line = "[desktop] 页面进程意外结束，重新载入";
        long count = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++count;
        return count;
    };
    const auto killWebProcesses = [&] {
        const std::vector<pid_t> pids = webProcesses();
        for (pid_t pid : pids)
            ::kill(pid, SIGKILL);
        // An empty list is reported as false, so that a crash which never took place is not
        // mistaken for one that was survived.
        return !pids.empty();
    };
    for (long crash = 1; crash <= 3; ++crash) {
        SCOPED_TRACE(crash);
        // The record of the previous load has to go first; otherwise the check after the crash
        // would be met by the old request.
        fs::remove(dataDir / "larkspire-standin-record.json");
        ASSERT_TRUE(killWebProcesses()) << "no web process found";
        ASSERT_TRUE(waitFor([&] { return reloads() == crash; }, 20s))
            << lastLines(app().backend().logTail(4000));
        ASSERT_TRUE(waitFor([&] { return standInRecord(dataDir).has_value(); }, 30s))
            << "no page request after the crash";
        EXPECT_EQ((*standInRecord(dataDir))["token_cookie_matches"], true)
            << ::testing::PrintToString((*standInRecord(dataDir))["cookies_seen"].dump());
        // The request is recorded before the page is on screen, so the wait for the page comes
        // after it. It also makes sure that the next round kills the process of a finished load.
        ASSERT_TRUE(app().pageShown(60s));
        EXPECT_TRUE(waitFor([&] { return pageHasItsToken(app()); }, 20s));
    }

    // The fourth death within the minute finds the three reloads used up, so this time the splash
    // must appear with its message and stay.
    ASSERT_TRUE(killWebProcesses());
    ASSERT_TRUE(waitFor([&] { return app().window().splashStatus().has_value(); }, 20s))
        << "the frame of the dead page stayed";
    EXPECT_EQ(app().window().splashStatus(), "页面进程多次意外结束，界面没有再载入。");
    web::SplashView* splash = app().window().splash();
    ASSERT_NE(splash, nullptr);
    EXPECT_EQ(splash->actionLabel(), "重新载入");

    fs::remove(dataDir / "larkspire-standin-record.json");
    // pageShown() requires that the splash is gone, so the wait below covers both the reload and
    // the disappearance of the message.
    gtk_button_clicked(GTK_BUTTON(splash->actionButton()));
    ASSERT_TRUE(app().pageShown(60s));
    ASSERT_TRUE(standInRecord(dataDir).has_value());
    EXPECT_EQ((*standInRecord(dataDir))["token_cookie_matches"], true);
    EXPECT_TRUE(waitFor([&] { return pageHasItsToken(app()); }, 20s));
}

// Every widget under `root` that `test` holds for.
void collectWidgets(GtkWidget* root,
                    const std::function<bool(GtkWidget*)>& test,
                    std::vector<GtkWidget*>& out) {
    // A parent is added before its children. The list from GTK is released after the recursion,
    // while the widgets collected stay owned by their containers.
    if (test(root))
        out.push_back(root);
    if (GTK_IS_CONTAINER(root)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(root));
        for (GList* it = children; it; it = it->next)
            collectWidgets(GTK_WIDGET(it->data), test, out);
        g_list_free(children);
    }
}

// The About window as it opens: the backdrop up to the top edge with only a
// close button over it (no grey title bar, no menu bar), nothing selected,
// and not one GTK warning while it opens, lays out and is hovered.
TEST_F(StandInShellTest, AboutOpensCleanWithoutMenuBarSelectionOrWarnings) {
    // The handler must be a plain C function, so its lambda can capture nothing and reaches the
    // counter and texts as static variables.
    static int gtkWarnings = 0;
    static std::vector<std::string> warningTexts;
    const guint handler = g_log_set_handler(
        "Gtk",
        static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL |
                                    G_LOG_LEVEL_MESSAGE | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        [](const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
            ++gtkWarnings;
            warningTexts.emplace_back(message ? message : "");
        },
        nullptr);

    // Opened twice, because a window shown again after closing takes a different path from a newly
    // made one, and warnings or a selection might show up in just one of them.
    for (int opening = 1; opening <= 2; ++opening) {
        SCOPED_TRACE(opening);
        ASSERT_TRUE(app().clickMenu("关于 Larkspire"));
        AboutWindowController* about = app().ui().aboutWindow();
        ASSERT_NE(about, nullptr);
        GtkWidget* window = GTK_WIDGET(about->window());
        ASSERT_TRUE(waitFor([&] { return gtk_widget_get_mapped(window) != FALSE; }, 5s));

        std::vector<GtkWidget*> shown;
        collectWidgets(
            window,
            [](GtkWidget* w) {
                return (GTK_IS_MENU_BAR(w) || GTK_IS_HEADER_BAR(w)) && gtk_widget_is_visible(w);
            },
            shown);
        EXPECT_TRUE(shown.empty()) << "a menu bar or title bar above the backdrop";
        // No title bar widget at all is as good as a hidden one, so null is accepted.
        GtkWidget* titlebar = gtk_window_get_titlebar(about->window());
        EXPECT_TRUE(titlebar == nullptr || !gtk_widget_is_visible(titlebar));
        EXPECT_TRUE(gtk_widget_is_visible(about->closeButton()));

        int start = 0, end = 0;
        EXPECT_FALSE(gtk_label_get_selection_bounds(GTK_LABEL(about->versionLine()), &start, &end))
            << "selected " << start << "-" << end;

        // Hovering the link, and layout passes after it.
        int passes = 0;
        // In the swapped form GTK passes the user data first, so the callback can take the counter
        // as its single argument. The plus sign turns the lambda into the function pointer that
        // G_CALLBACK needs.
        const gulong counted = g_signal_connect_swapped(
            window, "size-allocate", G_CALLBACK(+[](int* count) { ++*count; }), &passes);
        GtkWidget* link = about->manualLink();
        for (GdkEventType type : {GDK_ENTER_NOTIFY, GDK_LEAVE_NOTIFY, GDK_ENTER_NOTIFY}) {
            GdkEvent* crossing = gdk_event_new(type);
            // gdk_event_free() drops a reference to the event's window. The extra reference taken
            // here balances that; without it the link's own window would lose one with each event.
            crossing->crossing.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(link)));
            crossing->crossing.time = GDK_CURRENT_TIME;
            gtk_widget_event(link, crossing);
            gdk_event_free(crossing);
            // Forces a layout pass after each crossing and waits for it, since GTK reports many of
            // its complaints during layout. The last crossing is an entry, so the link is hovered
            // for the style checks that follow.
            const int before = passes;
            gtk_widget_queue_resize(window);
            ASSERT_TRUE(waitFor([&] { return passes > before; }, 5s));
        }
        GtkWidget* linkLabel = gtk_bin_get_child(GTK_BIN(link));
        EXPECT_THAT(std::string(gtk_label_get_label(GTK_LABEL(linkLabel))),
                    ::testing::HasSubstr("underline"));
        // Under the pointer the link stays text: no button frame.
        GtkStyleContext* style = gtk_widget_get_style_context(link);
        // The state is changed on the widget's own style context, so the save and restore around
        // it keep the hover state from staying behind.
        gtk_style_context_save(style);
        gtk_style_context_set_state(style, GTK_STATE_FLAG_PRELIGHT);
        GtkBorder border{};
        gtk_style_context_get_border(style, GTK_STATE_FLAG_PRELIGHT, &border);
        gtk_style_context_restore(style);
        EXPECT_EQ(border.top + border.bottom + border.left + border.right, 0);
        // The counter is a local variable of this round. The connection must end before it goes
        // out of scope, or the next layout of the window would write to it.
        g_signal_handler_disconnect(window, counted);
        gtk_window_close(about->window());
        // The widget is still read after the close, so this relies on closing hiding the window
        // rather than destroying it, as reopening it in the second round does.
        ASSERT_TRUE(waitFor([&] { return !gtk_widget_get_visible(window); }, 5s));
    }
    // Removed before the result is checked, so that a failure does not leave the handler in place
    // for later tests.
    g_log_remove_handler("Gtk", handler);
    EXPECT_EQ(gtkWarnings, 0) << ::testing::PrintToString(warningTexts);
}

TEST_F(StandInShellTest, DiagnosticsFromTheMenuLandInTheDownloadFolder) {
    ASSERT_TRUE(app().clickMenu("导出诊断信息…"));
    ASSERT_TRUE(app().ui().commands().exportingDiagnostics());
    ASSERT_TRUE(waitFor([&] { return !app().ui().commands().exportingDiagnostics(); }, 60s));
    ASSERT_EQ(app().workspace.revealed.size(), 1u);
    const fs::path archive = app().workspace.revealed[0];
    EXPECT_EQ(archive.parent_path(), PrivateHome::downloads) << "the XDG download folder";
    EXPECT_EQ(archive.filename().string().rfind("Larkspire-诊断信息-", 0), 0u) << archive;
    EXPECT_EQ(archive.extension(), ".zip");
    std::ifstream in(archive, std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    EXPECT_EQ(std::string(magic, 4), std::string("PK\x03\x04", 4));
    EXPECT_THAT(app().log, ::testing::Contains("[desktop] 诊断信息已保存到「下载」：" +
                                               archive.filename().string()));
    EXPECT_TRUE(app().menuItemEnabled("导出诊断信息…"));

    // With a file in the folder's place the failure alert names it and its
    // permissions (a missing folder is made).
    fs::remove_all(PrivateHome::downloads);
    std::ofstream(PrivateHome::downloads) << "not a folder";
    ASSERT_TRUE(app().clickMenu("导出诊断信息…"));
    GtkWindow* dialog = nextDialog(60s);
    ASSERT_NE(dialog, nullptr) << "no failure alert";
    EXPECT_EQ(dialogMessage(dialog), "无法导出诊断信息");
    const std::string advice = larkspire::testing::dialogInformative(dialog);
    EXPECT_THAT(advice, ::testing::HasSubstr("权限")) << advice;
    ASSERT_FALSE(dialogButtons(dialog).empty());
    ASSERT_TRUE(clickDialogButton(dialog, dialogButtons(dialog)[0]));
    EXPECT_TRUE(waitFor([&] { return !app().ui().commands().exportingDiagnostics(); }, 10s));
    EXPECT_EQ(app().workspace.revealed.size(), 1u);
    fs::remove(PrivateHome::downloads);
    fs::create_directories(PrivateHome::downloads);
}

TEST_F(StandInShellTest, WindowOpenShowsAnAppRouteInPlaceAndOtherAppPagesInAnExtraWindow) {
    web::PageWindows* pages = app().ui().pageWindows();
    ASSERT_NE(pages, nullptr);
    ASSERT_TRUE(pages->auxWindows().empty());
    // Starting on another route makes the later appearance of help proof that window.open()
    // changed the page.
    app().js("location.hash = '#/home'; true");
    ASSERT_TRUE(waitFor(
        [&] {
            return app().js("!document.querySelector('.view[data-view=\"/home\"]').hidden") ==
                   "true";
        },
        20s));
    // A route of the app's own page is shown in the main window.
    app().js("window.open(location.origin + '/#/help'); true");
    // An address that differs from the main page by its route alone is shown in place, so no extra
    // window may be left over.
    EXPECT_TRUE(waitFor(
        [&] {
            return app().js("!document.querySelector('.view[data-view=\"/help\"]').hidden") ==
                   "true";
        },
        20s));
    EXPECT_TRUE(pages->auxWindows().empty());

    // Another page of the backend opens in an extra window of the same session.
    const auto backend = app().backend().pid();
    app().js("window.open(location.origin + '/assets/frame-test.html'); true");
    ASSERT_TRUE(waitFor([&] { return pages->auxWindows().size() == 1; }, 15s));
    web::AuxWindowController& aux = *pages->auxWindows()[0];
    WebKitWebView* view = aux.webView();
    // The shared context gives the extra window the same cookies, and with them the same access to
    // the backend.
    EXPECT_EQ(webkit_web_view_get_context(view), webkit_web_view_get_context(app().view()));
    EXPECT_TRUE(waitFor(
        [&] { return std::string(gtk_window_get_title(aux.window())) == "test frame"; }, 20s))
        << gtk_window_get_title(aux.window());
    GtkWidget* bar = app().ui().menu().menuBar(aux.window());
    ASSERT_NE(bar, nullptr) << "extra windows have the menu";
    EXPECT_TRUE(gtk_widget_get_visible(bar));
    // The page posts the app's commands (restart, reveal the log) from there:
    // only the main window's page commands the app().
    platform::MainQueue::runFor(1s);
    // An event that must not happen cannot be waited for. The queue has run for a full second,
    // time for the posted commands to arrive, before the unchanged state counts as proof.
    EXPECT_TRUE(app().workspace.revealed.empty());
    EXPECT_EQ(app().backend().pid(), backend);
    EXPECT_FALSE(app().delegate().restarting());

    larkspire::testing::evaluateScript(view, "window.close(); true");
    EXPECT_TRUE(waitFor([&] { return pages->auxWindows().empty(); }, 10s));
}

TEST_F(StandInShellTest, ConfirmAndPromptOfThePageAreAnsweredInDialogs) {
    app().jsAsync("window.answer = confirm('删除这条记录？'); true");
    GtkWindow* dialog = nextDialog(15s);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialogMessage(dialog), "删除这条记录？");
    EXPECT_EQ(dialogButtons(dialog), (std::vector<std::string>{"好", "取消"}));
    ASSERT_TRUE(clickDialogButton(dialog, "取消"));
    // The page's script stands still inside confirm() until the button is clicked, and the
    // variable is assigned after that. Cancelling gives false.
    EXPECT_TRUE(waitFor([&] { return app().js("window.answer") == "false"; }, 10s));

    app().jsAsync("window.answer = prompt('组合名称', '默认'); true");
    dialog = nextDialog(15s);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialogMessage(dialog), "组合名称");
    GtkEntry* entry = larkspire::testing::entryIn(GTK_WIDGET(dialog));
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(gtk_entry_get_text(entry), "默认");
    gtk_entry_set_text(entry, "组合 A");
    ASSERT_TRUE(clickDialogButton(dialog, "好"));
    // prompt() hands the edited text to the page, not the suggested one; the inner quotation marks
    // come from the JSON form of the result.
    EXPECT_TRUE(waitFor([&] { return app().js("window.answer") == "\"组合 A\""; }, 10s));
}

TEST_F(StandInShellTest, FilePanelsHandTheChosenFilesToThePage) {
    const fs::path folder = PrivateHome::home / "上传";
    fs::create_directories(folder);
    for (const char* name : {"持仓.csv", "笔记.txt"})
        std::ofstream(folder / name) << name;
    // The page's file inputs; each records what it was given.
    app().js(
        "(function () { window.picked = {}; ['many', 'one'].forEach(function (id) { var i = "
        "document.createElement('input'); i.type = 'file'; i.id = id; i.multiple = id === 'many'; "
        "i.onchange = function () { window.picked[id] = Array.from(i.files).map(function (f) { "
        "return f.name; }).sort(); }; document.body.appendChild(i); }); return true; })()");

    app().jsAsync("document.getElementById('many').click(); true");
    GtkWindow* dialog = nextDialog(15s);
    ASSERT_NE(dialog, nullptr) << "no file panel";
    ASSERT_TRUE(GTK_IS_FILE_CHOOSER_DIALOG(dialog));
    EXPECT_STREQ(gtk_window_get_title(dialog), "选择要上传的文件（可多选）");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    // The names and the list both belong to the caller, so they are freed together before the
    // count is returned.
    auto selected = [&] {
        GSList* files = gtk_file_chooser_get_filenames(chooser);
        const guint count = g_slist_length(files);
        g_slist_free_full(files, g_free);
        return count;
    };
    // The folder loads in the background; a selection takes once it has.
    ASSERT_TRUE(waitFor(
        [&] {
            // Selecting before the folder has loaded selects nothing, so each pass selects again
            // until both files are counted.
            gtk_file_chooser_select_all(chooser);
            return selected() == 2;
        },
        15s))
        << selected() << " selected";
    ASSERT_TRUE(clickDialogButton(dialog, "选择"));
    // The page sorts the names before storing them, so the order in which the panel returns the
    // files does not matter.
    EXPECT_TRUE(waitFor(
        [&] { return app().js("window.picked.many") == "[\"持仓.csv\",\"笔记.txt\"]"; }, 10s))
        << app().js("window.picked.many");

    // Cancelled, the single input stays empty.
    app().jsAsync("document.getElementById('one').click(); true");
    dialog = nextDialog(15s);
    ASSERT_NE(dialog, nullptr) << "no file panel";
    EXPECT_STREQ(gtk_window_get_title(dialog), "选择要上传的文件");
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)));
    ASSERT_TRUE(clickDialogButton(dialog, "取消"));
    EXPECT_TRUE(waitFor([&] { return visibleDialog() == nullptr; }, 10s));
    EXPECT_EQ(app().js("document.getElementById('one').files.length"), "0");
    // The change handler never ran for the cancelled input: its entry is still undefined, which an
    // empty list would not be.
    EXPECT_EQ(app().js("window.picked.one === undefined"), "true");
}

TEST_F(StandInShellTest, AWindowOpenedOnlyForADownloadClosesItself) {
    web::PageWindows* pages = app().ui().pageWindows();
    ASSERT_NE(pages, nullptr);
    // The extra window may come and go between two looks from the outside, so its highest number
    // is sampled in every pass of the wait.
    std::size_t most = 0;
    const std::size_t before = app().workspace.revealed.size();
    app().js(
        "window.open(URL.createObjectURL(new Blob(['行情'], {type: 'application/octet-stream'}))); "
        "true");
    ASSERT_TRUE(waitFor(
        [&] {
            most = std::max(most, pages->auxWindows().size());
            // Both conditions must hold together: the download is finished and revealed, and the
            // window it came through is gone.
            return app().workspace.revealed.size() == before + 1 && pages->auxWindows().empty();
        },
        20s))
        << pages->auxWindows().size() << " extra windows, " << app().workspace.revealed.size()
        << " revealed";
    EXPECT_EQ(most, 1u) << "the download came through an extra window";
    const fs::path saved = app().workspace.revealed.back();
    EXPECT_EQ(saved.parent_path(), PrivateHome::downloads);
    std::ifstream in(saved);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "行情");
}

TEST_F(StandInShellTest, PageDownloadsTakeFreeNamesAndMakeAMissingFolder) {
    // The page saves a file of its own making, named "data.csv".
    const std::string save =
        "(function () { var a = document.createElement('a'); a.download = 'data.csv'; "
        "a.href = URL.createObjectURL(new Blob(['a,b\\n1,2\\n'], {type: 'text/csv'})); "
        "document.body.appendChild(a); a.click(); a.remove(); return true; })()";
    for (const char* expected : {"data.csv", "data 2.csv"}) {
        const std::size_t before = app().workspace.revealed.size();
        ASSERT_EQ(app().js(save), "true");
        ASSERT_TRUE(waitFor([&] { return app().workspace.revealed.size() == before + 1; }, 20s))
            << "no finished download for " << expected;
        EXPECT_EQ(app().workspace.revealed.back(), PrivateHome::downloads / expected);
        std::ifstream in(PrivateHome::downloads / expected);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a,b\n1,2\n");
    }

    // A fresh account has no download folder yet: it is made, open to read as
    // a file manager makes it.
    fs::remove_all(PrivateHome::downloads);
    ASSERT_EQ(app().js(save), "true");
    ASSERT_TRUE(waitFor([&] { return app().workspace.revealed.size() == 3; }, 20s))
        << "no finished download into a missing folder";
    EXPECT_EQ(app().workspace.revealed.back(), PrivateHome::downloads / "data.csv");
    EXPECT_EQ(fs::status(PrivateHome::downloads).permissions() & fs::perms::all, fs::perms(0755));

    // Where no folder can be made the download fails, and says so.
    fs::remove_all(PrivateHome::downloads);
    std::ofstream(PrivateHome::downloads) << "not a folder";
    ASSERT_EQ(app().js(save), "true");
    GtkWindow* dialog = nextDialog(20s);
    ASSERT_NE(dialog, nullptr) << "no failure alert";
    EXPECT_EQ(dialogMessage(dialog), "下载失败");
    EXPECT_EQ(larkspire::testing::dialogInformative(dialog).rfind("「data.csv」没有下载完成：", 0),
              0u)
        << larkspire::testing::dialogInformative(dialog);
    ASSERT_FALSE(dialogButtons(dialog).empty());
    ASSERT_TRUE(clickDialogButton(dialog, dialogButtons(dialog)[0]));
    platform::MainQueue::runFor(300ms);
    EXPECT_EQ(app().workspace.revealed.size(), 3u) << "a failed download reveals nothing";
    EXPECT_TRUE(fs::is_regular_file(PrivateHome::downloads));
    fs::remove(PrivateHome::downloads);
    fs::create_directories(PrivateHome::downloads);
}

// One command of the bundle's import program, run as the application runs it.
larkspire::import::ImportResult runImportCommand(std::vector<std::string> arguments) {
    // Makes a work folder, runs a single command to its end and removes the folder whatever the
    // outcome. A folder that cannot be made is returned as a failed result, so callers have one
    // kind of error to check.
    auto workDir = larkspire::import::makeImportWorkDir();
    if (!workDir)
        return larkspire::import::ImportResult::failure("test", workDir.error().message);
    auto runner = larkspire::import::ImportCoordinator::makeRunner(*workDir);
    larkspire::import::ImportResult result = runner->runSync(std::move(arguments));
    std::error_code ignored;
    fs::remove_all(*workDir, ignored);
    return result;
}

// The launch itself: the application starts in the test, so it needs a
// process of its own, as CTest gives each test.
TEST(StandInLaunchTest, AnImportCutShortInItsCommitIsUndoneBeforeTheBackendStarts) {
    if (StandInApp::exists())
        GTEST_SKIP() << "the application is running already: run this test alone";
    if (const auto reason = skipReason())
        GTEST_SKIP() << *reason;
    platform::MainQueue::bindToCurrentThread();
    core::BundlePaths::overrideBundle(kBundle);
    const fs::path dataDir = PrivateHome::home / ".local/share/Larkspire";
    const fs::path terminal = PrivateHome::home / "Documents/larkspire-terminal";
    ASSERT_EQ(fixture({"desktop", dataDir.string()}), "");
    ASSERT_EQ(fixture({"terminal", terminal.string()}), "");

    // The import program dies in its commit right after swapping the folders.
    const auto prepared =
        runImportCommand({"prepare", "--source", terminal.string(), "--target", dataDir.string()});
    ASSERT_TRUE(prepared.ok()) << prepared.failure().message;
    const fs::path controls = PrivateHome::home / ".larkspire-datamove-test.json";
    std::ofstream(controls) << R"({"kill_at": "commit:after-swap"})";
    EXPECT_FALSE(runImportCommand({"commit", "--target", dataDir.string()}).ok());
    fs::remove(controls);
    ASSERT_EQ(fixture({"count", dataDir.string(), "watchlist"}), "3") << "the swap happened";

    StandInApp& app = StandInApp::shared();
    GtkWindow* dialog = nextDialog(30s);
    ASSERT_NE(dialog, nullptr) << "no alert about the unfinished import";
    EXPECT_EQ(dialogMessage(dialog), "上次的导入没有完成");
    ASSERT_TRUE(clickDialogButton(dialog, "好"));
    ASSERT_TRUE(app.pageShown()) << app.backend().logTail(4000);

    // The backend runs on the data from before the import; the imported copy is kept beside.
    EXPECT_THAT(app.log, ::testing::Contains("[desktop] 上次导入没有完成，已恢复到导入前的数据"));
    EXPECT_EQ(fixture({"count", dataDir.string(), "watchlist"}), "1");
    bool keptBeside = false;
    for (const auto& entry : fs::directory_iterator(dataDir.parent_path())) {
        const std::string name = entry.path().filename().string();
        keptBeside |= name.rfind("Larkspire.import-unfinished-", 0) == 0;
        EXPECT_EQ(name.find("import-journal"), std::string::npos) << name;
    }
    EXPECT_TRUE(keptBeside);
    std::ifstream env(dataDir / "larkspire.env");
    EXPECT_THAT(std::string(std::istreambuf_iterator<char>(env), {}),
                ::testing::HasSubstr("DEEPSEEK_API_KEY=desk-secret"));
}

}  // namespace
}  // namespace larkspire::app
