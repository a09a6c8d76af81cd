// Extra windows, downloads and script dialogs on a real WebKitGTK main window
// against pages served by the test.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/main_queue.h"
#include "support/gtk_input.h"
#include "web/defaults_store.h"
#include "web/evaluate_script.h"
#include "web/find_bar.h"
#include "web/main_window_controller.h"
#include "web/page_windows.h"
#include "web/web_bridge.h"
#include "web/web_shell.h"

namespace larkspire::web {
namespace {

using namespace std::chrono_literals;

// Runs PageWindows and its extra windows end to end: a real web view loads pages from an
// in-process HTTP server, and page scripts trigger downloads, dialogs and new windows. The server,
// GTK and the web view's callbacks share one main loop, so nothing moves unless a test pumps it
// through wait() or js(). Alerts and file reveals end in recording fakes, and a test answers an
// alert itself by calling the stored answer. SetUp builds the main window before PageWindows,
// which borrows the window's bridge and web view, and TearDown releases them in the reverse order.
struct Resource {
    std::string type;
    std::string body;
    std::string disposition;
};

class PageServer {
  public:
    PageServer() {
        server_ = soup_server_new(nullptr, nullptr);
        // A null path makes this the handler for every request. The server keeps the raw this
        // pointer, so the object must stay at one address until the destructor has released the
        // server.
        soup_server_add_handler(server_, nullptr, &PageServer::handle, this, nullptr);
        GError* error = nullptr;
        EXPECT_TRUE(soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error));
        GSList* uris = soup_server_get_uris(server_);
        // The chosen port can be read only after listening has begun. The caller owns both the
        // list and the URIs in it, hence the full free.
        port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~PageServer() {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Read afresh at each request, so a test may add a page after SetUp, as the find bar test does
    // with /second.
    std::map<std::string, Resource> resources;

  private:
    // Looks the path up exactly; a path that no test registered gets a 404.
    static void handle(SoupServer*,
                       SoupServerMessage* message,
                       const char* path,
                       GHashTable*,
                       gpointer data) {
        auto* self = static_cast<PageServer*>(data);
        auto found = self->resources.find(path);
        if (found == self->resources.end()) {
            soup_server_message_set_status(message, 404, nullptr);
            return;
        }
        const Resource& r = found->second;
        // With an empty disposition no header is sent and the page is shown in place. The value
        // set for /data.csv marks the reply as an attachment, which turns a click on its link into
        // a download.
        if (!r.disposition.empty())
            soup_message_headers_append(soup_server_message_get_response_headers(message),
                                        "Content-Disposition", r.disposition.c_str());
        soup_server_message_set_status(message, 200, nullptr);
        // The body is copied into the message, so the map entry may change while the reply is
        // still being written.
        soup_server_message_set_response(message, r.type.c_str(), SOUP_MEMORY_COPY, r.body.data(),
                                         r.body.size());
    }
    SoupServer* server_ = nullptr;
    int port_ = 0;
};

// Alerts answered by the test; each records its content.
class RecordingAlerts final : public core::AlertPresenter {
  public:
    struct Shown {
        core::AlertSpec content;
        bool sheet;
        Answer answer;
    };
    void runModal(const core::AlertSpec& content, Answer answer) override {
        shown.push_back({content, false, std::move(answer)});
    }
    std::shared_ptr<core::SheetHandle> showSheet(const core::AlertSpec& content,
                                                 core::NativeWindow*,
                                                 Answer answer) override {
        shown.push_back({content, true, std::move(answer)});
        return nullptr;
    }
    std::vector<Shown> shown;
};

class RecordingWorkspace final : public core::Workspace {
  public:
    // A reveal is the signal the download tests wait for to know that a download has finished.
    void revealFile(const std::filesystem::path& file) override { revealed.push_back(file); }
    platform::Expected<void> openInTextEditor(const std::filesystem::path&) override { return {}; }
    std::vector<std::filesystem::path> revealed;
};

// SetUp waits for this title, and the download tests click the link by its id, so both must stay
// in step with the tests.
const char* kPage = R"(<!doctype html><meta charset="utf-8"><title>概览</title>
<a id="csv" href="/data.csv">csv</a><p>main</p>)";

class PageWindowsTest : public ::testing::Test {
  protected:
    // GTK must be initialised before any widget exists, and the queue has to be bound to the
    // thread that later pumps it in wait().
    static void SetUpTestSuite() {
        gtk_init(nullptr, nullptr);
        platform::MainQueue::bindToCurrentThread();
    }

    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "larkspire-pagewin-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the string's writable buffer;
        // the finished path is then read from the same string.
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        root_ = pattern;
        downloads_ = root_ / "Downloads";
        std::filesystem::create_directories(downloads_);
        server_.resources["/"] = {"text/html; charset=utf-8", kPage, ""};
        server_.resources["/data.csv"] = {"text/csv", "a,b\n1,2\n",
                                          "attachment; filename=\"data.csv\""};
        // The padding and line break in the title are deliberate: the window tests expect "月度报告",
        // which they get only if the title is trimmed.
        server_.resources["/report"] = {"text/html; charset=utf-8",
                                        "<!doctype html><title>  月度报告 \n</title><p>report</p>",
                                        ""};

        defaults_ = std::make_unique<DefaultsStore>(root_ / "defaults.json");
        MainWindowOptions options;
        options.dataDir = root_ / "data";
        options.versionString = "1.0";
        // Website data and cache live under the test's own folder, so cookies, storage and cached
        // pages do not carry over from one test to the next.
        options.websiteDataDir = root_ / "webkit-data";
        options.websiteCacheDir = root_ / "webkit-cache";
        options.logFile = root_ / "backend.log";
        options.webModuleFolder = std::filesystem::path(LARKSPIRE_BUILD_DIR) / "web-extensions";
        // The fields are positional: token, base URL, running state, log sink. The URL is asked
        // for through a callback, and the backend always reports itself as running.
        MainWindowBackend backend{
            [] { return std::string(64, 'a'); },
            [this] { return server_.url("/"); },
            [] { return true; },
            [this](const std::string& line) { log_.push_back(line); },
        };
        window_ = std::make_unique<MainWindowController>(options, backend, *defaults_);
        PageWindowsSetup setup;
        setup.alerts = &alerts_;
        setup.workspace = &workspace_;
        setup.log = [this](const std::string& line) { log_.push_back(line); };
        // The folder is supplied through a callback, while the tests delete or replace what lies
        // at that path after setup.
        setup.downloadsFolder = [this] { return downloads_; };
        setup.windowOpened = [this](GtkWindow* w) { opened_.push_back(w); };
        // Must come after the window is built, because the bridge, the web view and the parent
        // window are all taken from it.
        pages_ = std::make_unique<PageWindows>(std::move(setup), window_->shell().bridge(),
                                               window_->webView(), window_->window(), false);
        window_->showWindow();
        window_->loadApp(std::nullopt);
        // Once the title is readable the page has loaded and scripts run in it, which the js()
        // calls in the tests depend on. Results come back as JSON text, so a string carries its
        // quotes.
        ASSERT_TRUE(wait([&] { return js("document.title") == "\"概览\""; }, 20s));
    }

    void TearDown() override {
        // PageWindows goes first because it was given the window's bridge and web view. The folder
        // is removed last, after the objects that were given paths inside it.
        pages_.reset();
        window_.reset();
        std::filesystem::remove_all(root_);
    }

    // Pumps the main loop until the condition holds and returns false on timeout. A condition that
    // is always false therefore makes a fixed pause during which events still run.
    static bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        return platform::MainQueue::runUntil(done, timeout);
    }

    // Waits for the script's result, so it must not be used for a script that opens a dialog: that
    // script cannot finish until the test has answered. A null view means the main window's.
    std::string js(const std::string& script, WebKitWebView* in = nullptr) {
        return larkspire::testing::evaluateScript(in ? in : window_->webView(), script);
    }

    // Starts a script that opens a dialog; the dialog's answer comes later.
    void runAsync(const std::string& script) {
        // The length -1 means the script is null-terminated. With no callback the result is
        // dropped, so scripts leave what the test needs in a window property for js() to read
        // later.
        webkit_web_view_evaluate_javascript(window_->webView(), script.c_str(), -1, nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }

    std::filesystem::path root_;
    std::filesystem::path downloads_;
    PageServer server_;
    RecordingAlerts alerts_;
    RecordingWorkspace workspace_;
    std::vector<std::string> log_;
    // Pointers are recorded but not owned; they are compared with the window PageWindows holds.
    std::vector<GtkWindow*> opened_;
    std::unique_ptr<DefaultsStore> defaults_;
    std::unique_ptr<MainWindowController> window_;
    std::unique_ptr<PageWindows> pages_;
};

TEST_F(PageWindowsTest, AttachmentLandsUnderAFreeNameAndIsRevealed) {
    // The same link is clicked twice. The first file is still there on the second pass, so the
    // name moves from "data.csv" to "data 2.csv" instead of overwriting it.
    for (const char* expected : {"data.csv", "data 2.csv"}) {
        // Counting from the current size makes the second pass wait for its own reveal and not be
        // satisfied by the first one.
        const std::size_t before = workspace_.revealed.size();
        js("document.getElementById('csv').click(); true");
        ASSERT_TRUE(wait([&] { return workspace_.revealed.size() == before + 1; }, 20s))
            << "no finished download for " << expected;
        EXPECT_EQ(workspace_.revealed.back(), downloads_ / expected);
        std::ifstream in(downloads_ / expected);
        std::string body((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(body, "a,b\n1,2\n");
    }
    // A finished download must not stay listed as being in progress, or its name would remain
    // reserved.
    EXPECT_TRUE(pages_->downloadTargets().empty());
    EXPECT_TRUE(alerts_.shown.empty());
    EXPECT_EQ(js("document.title"), "\"概览\"") << "the page stays where it was";
}

// A fresh account has no download folder: the first download makes it (0755,
// whatever the umask) and lands in it.
TEST_F(PageWindowsTest, AMissingDownloadsFolderIsMadeForTheDownload) {
    std::filesystem::remove_all(downloads_);
    // With mask 077 a plain mkdir with mode 0755 would give 0700 (0755 & ~077), so the 0755
    // checked below cannot come from the default behaviour. The mask is process-wide.
    const mode_t umask = ::umask(077);
    js("document.getElementById('csv').click(); true");
    const bool finished = wait([&] { return !workspace_.revealed.empty(); }, 20s);
    ::umask(umask);
    // The mask is restored before this assertion because a failed ASSERT leaves the test at once.
    // The message carries the alert's text if there was one, which says why no file arrived.
    ASSERT_TRUE(finished) << (alerts_.shown.empty() ? std::string("no download")
                                                    : alerts_.shown[0].content.informative);
    EXPECT_EQ(workspace_.revealed[0], downloads_ / "data.csv");
    struct stat info {};
    ASSERT_EQ(::stat(downloads_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // 07777 drops the file type bits and keeps the permission bits together with setuid, setgid
    // and sticky.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_TRUE(alerts_.shown.empty());
}

TEST_F(PageWindowsTest, AnUnusableDownloadsFolderShowsTheFailureAndRevealsNothing) {
    // A file where the folder should be: it cannot be made.
    std::filesystem::remove_all(downloads_);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // click.
    std::ofstream(downloads_) << "not a folder";
    js("document.getElementById('csv').click(); true");
    ASSERT_TRUE(wait([&] { return !alerts_.shown.empty(); }, 20s));
    EXPECT_EQ(alerts_.shown[0].content.message, "下载失败");
    // rfind with position 0 tests for a prefix. What follows the colon is the reason for the
    // failure, whose wording is left open and printed on a mismatch.
    EXPECT_EQ(alerts_.shown[0].content.informative.rfind("「data.csv」没有下载完成：", 0), 0u)
        << alerts_.shown[0].content.informative;
    EXPECT_TRUE(alerts_.shown[0].sheet) << "a sheet on the visible main window";
    // Keeps the loop running a little longer so that a late reveal would still be caught by the
    // next check. The result is ignored because this wait always times out.
    wait([] { return false; }, 300ms);
    EXPECT_TRUE(workspace_.revealed.empty());
    EXPECT_TRUE(std::filesystem::is_regular_file(downloads_)) << "what was there stays";
}

TEST_F(PageWindowsTest, ConfirmAndAlertGoThroughTheAlertLayer) {
    runAsync("window.answer = confirm('删除这条记录？'); true");
    ASSERT_TRUE(wait([&] { return alerts_.shown.size() == 1; }, 10s));
    EXPECT_EQ(alerts_.shown[0].content.message, "删除这条记录？");
    EXPECT_EQ(alerts_.shown[0].content.informative, "");
    EXPECT_EQ(alerts_.shown[0].content.buttons, (std::vector<std::string>{"好", "取消"}));
    alerts_.shown[0].answer(core::kSecondButton);
    EXPECT_TRUE(wait([&] { return js("window.answer") == "false"; }, 10s));

    runAsync("window.answer = confirm('再来'); true");
    ASSERT_TRUE(wait([&] { return alerts_.shown.size() == 2; }, 10s));
    alerts_.shown[1].answer(core::kFirstButton);
    EXPECT_TRUE(wait([&] { return js("window.answer") == "true"; }, 10s));

    runAsync("alert('x'.repeat(161)); window.alerted = true; true");
    ASSERT_TRUE(wait([&] { return alerts_.shown.size() == 3; }, 10s));
    EXPECT_EQ(alerts_.shown[2].content.message, "Larkspire");
    EXPECT_EQ(alerts_.shown[2].content.informative, std::string(161, 'x'));
    alerts_.shown[2].answer(core::kFirstButton);
    EXPECT_TRUE(wait([&] { return js("window.alerted === true") == "true"; }, 10s));
}

// Returns a visible message dialog or null; if several are visible, the last one in the list wins.
// Hidden dialogs are skipped, so one that was answered and merely hidden is not mistaken for the
// next.
GtkDialog* findMessageDialog() {
    GtkDialog* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it; it = it->next) {
        if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
            found = GTK_DIALOG(it->data);
    }
    // The caller owns the list but not the windows in it, so only the list is freed.
    g_list_free(windows);
    return found;
}

using larkspire::testing::entryIn;

TEST_F(PageWindowsTest, PromptAnswersTheTypedTextOrNull) {
    runAsync("window.answer = prompt('名称', '默认'); true");
    ASSERT_TRUE(wait([] { return findMessageDialog() != nullptr; }, 10s));
    GtkDialog* dialog = findMessageDialog();
    GtkEntry* entry = entryIn(GTK_WIDGET(dialog));
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(gtk_entry_get_text(entry), "默认");
    gtk_entry_set_text(entry, "组合 A");
    gtk_dialog_response(dialog, core::kFirstButton);
    EXPECT_TRUE(wait([&] { return js("window.answer") == "\"组合 A\""; }, 10s));

    runAsync("window.answer = prompt('名称'); true");
    ASSERT_TRUE(wait([] { return findMessageDialog() != nullptr; }, 10s));
    dialog = findMessageDialog();
    gtk_entry_set_text(entryIn(GTK_WIDGET(dialog)), "typed");
    gtk_dialog_response(dialog, core::kSecondButton);
    EXPECT_TRUE(wait([&] { return js("window.answer") == "null"; }, 10s));
}

TEST_F(PageWindowsTest, WindowOpenOfABackendPageOpensAnExtraWindowThatClosesItself) {
    // The address is relative and resolves against the main page, so it points at the same server
    // as the backend page.
    js("window.open('/report'); true");
    ASSERT_TRUE(wait([&] { return pages_->auxWindows().size() == 1; }, 10s));
    AuxWindowController& aux = *pages_->auxWindows()[0];
    // The comparison with a one-element list also shows that windowOpened ran exactly once.
    EXPECT_EQ(opened_, std::vector<GtkWindow*>{aux.window()});
    ASSERT_TRUE(
        wait([&] { return std::string(gtk_window_get_title(aux.window())) == "月度报告"; }, 20s))
        << gtk_window_get_title(aux.window());
    EXPECT_TRUE(aux.committed());
    // The script runs in the extra window's own view, so the page closes itself. The list then
    // empties, and aux must not be used after that point.
    js("window.close(); true", aux.webView());
    EXPECT_TRUE(wait([&] { return pages_->auxWindows().empty(); }, 10s));
}

// The find bar of an extra window searches the page it shows now, not the
// one it showed when the search began.
TEST_F(PageWindowsTest, AnExtraWindowsFindBarFollowsItsPage) {
    // The word stands twice in this body and once in /report's, so the two counts tell which page
    // was searched.
    server_.resources["/second"] = {"text/html; charset=utf-8",
                                    "<!doctype html><title>二</title><p>report report</p>", ""};
    AuxWindowController& aux = pages_->openAuxWindow(server_.url("/report"));
    ASSERT_TRUE(
        wait([&] { return std::string(gtk_window_get_title(aux.window())) == "月度报告"; }, 20s));
    FindBar& find = aux.findBar();
    find.perform(FindBar::showFindInterface);
    find.setSearchText("report");
    ASSERT_TRUE(wait([&] { return find.statusText() == "找到 1 处"; }, 15s)) << find.statusText();

    // No new search text is set after the load; going from 1 to 2 matches depends on the bar
    // repeating its search by itself.
    webkit_web_view_load_uri(aux.webView(), server_.url("/second").c_str());
    EXPECT_TRUE(wait([&] { return find.statusText() == "找到 2 处"; }, 15s)) << find.statusText();
}

// The bar sits along the top of an extra window and the page takes the rest:
// the bar covers none of the page, and the page gets the room back once the
// bar goes.
TEST_F(PageWindowsTest, AnExtraWindowsFindBarTakesItsRowFromThePage) {
    AuxWindowController& aux = pages_->openAuxWindow(server_.url("/report"));
    ASSERT_TRUE(
        wait([&] { return std::string(gtk_window_get_title(aux.window())) == "月度报告"; }, 20s));
    GtkWidget* page = GTK_WIDGET(aux.webView());
    GtkWidget* bar = aux.findBar().widget();
    GtkWidget* host = gtk_widget_get_parent(page);
    auto pageHeight = [&] { return std::atoi(js("window.innerHeight", aux.webView()).c_str()); };
    ASSERT_TRUE(wait([&] { return gtk_widget_get_allocated_height(host) > 300; }, 10s));
    const int fullHeight = gtk_widget_get_allocated_height(host);
    ASSERT_TRUE(wait([&] { return pageHeight() == fullHeight; }, 10s)) << pageHeight();

    aux.findBar().perform(FindBar::showFindInterface);
    ASSERT_TRUE(wait([&] { return gtk_widget_get_allocated_height(bar) > 1; }, 10s));
    GtkAllocation barBox{};
    GtkAllocation pageBox{};
    auto settled = [&] {
        gtk_widget_get_allocation(bar, &barBox);
        gtk_widget_get_allocation(page, &pageBox);
        return barBox.y == 0 && barBox.width == gtk_widget_get_allocated_width(host) &&
               pageBox.y == barBox.height && pageBox.height == fullHeight - barBox.height &&
               pageHeight() == fullHeight - barBox.height;
    };
    EXPECT_TRUE(wait(settled, 10s))
        << "bar " << barBox.y << "+" << barBox.height << ", page " << pageBox.y << "+"
        << pageBox.height << " of " << fullHeight << ", inner height " << pageHeight();

    aux.findBar().perform(FindBar::hideFindInterface);
    EXPECT_TRUE(wait(
        [&] {
            gtk_widget_get_allocation(page, &pageBox);
            return pageBox.y == 0 && pageBox.height == fullHeight && pageHeight() == fullHeight;
        },
        10s))
        << "page " << pageBox.y << "+" << pageBox.height << ", inner height " << pageHeight();
}

// In the search field Return steps to the next match and Shift+Return back to
// the one before, as in every find bar.
TEST_F(PageWindowsTest, ReturnAndShiftReturnInTheFindFieldStepBothWays) {
    server_.resources["/three"] = {
        "text/html; charset=utf-8",
        "<!doctype html><title>三</title><p id=a>report</p><p id=b>report</p><p id=c>report</p>",
        ""};
    AuxWindowController& aux = pages_->openAuxWindow(server_.url("/three"));
    ASSERT_TRUE(wait([&] { return std::string(gtk_window_get_title(aux.window())) == "三"; }, 20s));
    FindBar& find = aux.findBar();
    find.perform(FindBar::showFindInterface);
    find.setSearchText("report");
    ASSERT_TRUE(wait([&] { return find.statusText() == "找到 3 处"; }, 15s)) << find.statusText();
    auto selected = [&] {
        return js(
            "(function () { var n = window.getSelection().anchorNode;"
            " return n ? n.parentNode.id || '' : ''; })()",
            aux.webView());
    };
    ASSERT_TRUE(wait([&] { return selected() == "\"a\""; }, 10s)) << selected();
    GtkWidget* top = GTK_WIDGET(aux.window());
    struct Step {
        GdkModifierType state;
        const char* then;
    };
    for (const Step& step : {Step{GdkModifierType(0), "\"b\""}, Step{GDK_SHIFT_MASK, "\"a\""}}) {
        larkspire::testing::sendKey(top, GDK_KEY_PRESS, GDK_KEY_Return, step.state);
        larkspire::testing::sendKey(top, GDK_KEY_RELEASE, GDK_KEY_Return, step.state);
        EXPECT_TRUE(wait([&] { return selected() == step.then; }, 10s))
            << "shift " << (step.state != 0) << ": " << selected();
    }
}

TEST_F(PageWindowsTest, ExtraWindowCascadesFromTheMainWindow) {
    gtk_window_move(window_->window(), 100, 80);
    // The window manager may apply the move late or adjust it, so the position is read back after
    // a pause and not assumed. If it is exactly 100, 80, the extra window belongs at 140, 120.
    wait([] { return false; }, 200ms);
    int mainX = 0, mainY = 0;
    gtk_window_get_position(window_->window(), &mainX, &mainY);
    AuxWindowController& aux = pages_->openAuxWindow(server_.url("/report"));
    int x = 0, y = 0;
    gtk_window_get_position(aux.window(), &x, &y);
    EXPECT_EQ(x, mainX + 40);
    EXPECT_EQ(y, mainY + 40);
}

TEST_F(PageWindowsTest, ContextMenuLosesNavigationItemsAndStraySeparators) {
    struct Case {
        bool keepInspector;
        std::vector<WebKitContextMenuAction> expected;
    };
    // Taking out back, reload, open-in-new-window and download leaves separator, copy, three
    // separators, paste, separator, inspect, separator. Runs must shrink to one separator, and
    // those at the ends must go.
    const std::vector<int> input = {
        -1,  // a leading separator
        WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
        WEBKIT_CONTEXT_MENU_ACTION_COPY,
        -1,
        -1,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
        -1,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        -1,
        WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
        -1,
    };
    // NO_ACTION stands for a separator here. Without the inspector, paste is the last real item,
    // so the separators around the inspector's place disappear as well.
    const Case cases[] = {
        {false,
         {WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,
          WEBKIT_CONTEXT_MENU_ACTION_PASTE}},
        {true,
         {WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,
          WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,
          WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT}},
    };
    for (const Case& c : cases) {
        WebKitContextMenu* menu = webkit_context_menu_new();
        for (int action : input) {
            // Any negative number stands for a separator, as stock actions are not negative. The
            // menu takes over the new item's floating reference.
            webkit_context_menu_append(
                menu, action < 0 ? webkit_context_menu_item_new_separator()
                                 : webkit_context_menu_item_new_from_stock_action(
                                       static_cast<WebKitContextMenuAction>(action)));
        }
        pruneContextMenu(menu, c.keepInspector);
        std::vector<WebKitContextMenuAction> left;
        // The list belongs to the menu, so it is walked but not freed.
        for (GList* it = webkit_context_menu_get_items(menu); it; it = it->next) {
            auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
            left.push_back(webkit_context_menu_item_is_separator(item)
                               ? WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                               : webkit_context_menu_item_get_stock_action(item));
        }
        EXPECT_EQ(left, c.expected) << "keepInspector " << c.keepInspector;
        g_object_unref(menu);
    }
}

TEST(AuxWindowTitleTest, TrimsAndFallsBackToTheProductName) {
    EXPECT_EQ(auxWindowTitle("  报告 \n"), "报告");
    // Blank text is empty once trimmed, so it takes the same fallback as a missing title.
    EXPECT_EQ(auxWindowTitle(" \t\n"), "Larkspire");
    EXPECT_EQ(auxWindowTitle(nullptr), "Larkspire");
}

}  // namespace
}  // namespace larkspire::web
