// The main window with its page bridge, scripts, chrome and find bar in a
// real WebKitGTK view, against pages served on 127.0.0.1 by the test itself:
// a page at the "backend's" port with a cross-origin frame (the same server
// under "localhost") and a frame from a second server on another port.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/main_queue.h"
#include "web/defaults_store.h"
#include "web/evaluate_script.h"
#include "web/main_window_controller.h"
#include "web/web_shell.h"

namespace larkspire::web {
namespace {

using namespace std::chrono_literals;

// The search entry inside a find bar's widget tree.
GtkWidget* findSearchEntry(GtkWidget* widget) {
    if (GTK_IS_SEARCH_ENTRY(widget))
        return widget;
    if (!GTK_IS_CONTAINER(widget))
        return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* child = children; child && !found; child = child->next)
        found = findSearchEntry(GTK_WIDGET(child->data));
    g_list_free(children);
    return found;
}

// The tests rely on these numbers. The sidebar's 220 px and the top bar's 58 px come back as the
// chrome's anchor, and the button at 100, 10 with a side of 20 as a hole. The word 研究 stands in
// the text three times, which the find test counts. Both frames raise framesLoaded, so 2 means the
// page is complete. PageServer fills in the {PORT} and {OTHER} marks.
const char* kMainPage = R"(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>fixture</title>
<style>
  body { margin: 0; font: 14px sans-serif; }
  .sidebar { position: fixed; left: 0; top: 0; bottom: 0; width: 220px; background: #e8eefc; }
  .main { margin-left: 220px; }
  .topbar { height: 58px; display: flex; align-items: center; background: #fff; }
  #tool { position: fixed; left: 100px; top: 10px; width: 20px; height: 20px; padding: 0; border: 0; }
  iframe { width: 120px; height: 40px; }
</style></head>
<body><nav class="sidebar"><div class="brand">Larkspire</div></nav>
<main class="main"><header class="topbar"><h1>概览</h1><button id="tool">t</button></header>
<p>研究报告：本周研究了三家公司。研究结束。</p>
<a id="outside" href="http://localhost:{OTHER}/outside">外部网站</a>
<a id="dead" href="http://127.0.0.2:{PORT}/gone">不可达</a>
<a id="mail" href="mailto:research@example.com">邮件</a>
<a id="custom" href="larkspire-test:open">自定义协议</a>
<iframe id="cross" src="http://localhost:{PORT}/frame"></iframe>
<iframe id="other" src="http://127.0.0.1:{OTHER}/frame"></iframe>
</main>
<script>
  window.pageMousedowns = 0;
  document.addEventListener('mousedown', function () { window.pageMousedowns++; });
  window.framesLoaded = 0;
  window.framesWithHandler = 0;
  window.addEventListener('message', function (e) { if (e.data.frameHasHandler) window.framesWithHandler++; });
  Array.prototype.forEach.call(document.querySelectorAll('iframe'), function (f) {
    f.addEventListener('load', function () { window.framesLoaded++; });
  });
</script></body></html>)";

// Posts from inside a frame: to its own handler, and to the parent's.
const char* kFramePage = R"(<!doctype html><meta charset="utf-8"><script>
  function post(type) { try { window.webkit.messageHandlers.desktop.postMessage({ type: type }); } catch (e) {} }
  post('restartBackend');
  parent.postMessage({ frameHasHandler: !!(window.webkit && window.webkit.messageHandlers.desktop) }, '*');
  try { parent.webkit.messageHandlers.desktop.postMessage({ type: 'importData' }); } catch (e) {}
  setTimeout(function () { post('revealLog'); }, 30);
</script><p>frame</p>)";

// Serves the texts in pages by their path. The marks are filled in for each request, so a test may
// change a page and reload it. Requests are answered from the main loop of the test's own thread:
// a test that waits for a page has to keep that loop running.
class PageServer {
  public:
    PageServer() {
        server_ = soup_server_new(nullptr, nullptr);
        // Without a path the handler takes all requests. It gets this object's address, so the
        // server object must not move while it listens.
        soup_server_add_handler(server_, nullptr, &PageServer::handle, this, nullptr);
        GError* error = nullptr;
        // Port 0 lets the system pick a free one, so the two servers and parallel runs do not
        // collide. EXPECT is used because the ASSERT macros cannot stand in a constructor.
        EXPECT_TRUE(soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error));
        // There is one listener, so the first address carries the port. The list and the addresses
        // in it belong to the caller.
        GSList* uris = soup_server_get_uris(server_);
        port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~PageServer() {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
    int port() const { return port_; }
    // What {OTHER} turns into. It must be set before a page with that mark is requested.
    int otherPort = 0;
    std::map<std::string, std::string> pages;

  private:
    static void handle(SoupServer*,
                       SoupServerMessage* message,
                       const char* path,
                       GHashTable*,
                       gpointer data) {
        auto* self = static_cast<PageServer*>(data);
        auto page = self->pages.find(path);
        if (page == self->pages.end()) {
            soup_server_message_set_status(message, 404, nullptr);
            return;
        }
        // A copy, so the marks stay in the stored page for the next request.
        std::string body = page->second;
        for (auto [mark, value] : {std::pair{std::string("{PORT}"), self->port_},
                                   std::pair{std::string("{OTHER}"), self->otherPort}}) {
            // The search starts from the front each time and still ends, since the digits put in
            // cannot form a new mark.
            for (auto at = body.find(mark); at != std::string::npos; at = body.find(mark))
                body.replace(at, mark.size(), std::to_string(value));
        }
        soup_server_message_set_status(message, 200, nullptr);
        // The body is a local that is gone before the answer is sent, so libsoup has to copy it.
        soup_server_message_set_response(message, "text/html; charset=utf-8", SOUP_MEMORY_COPY,
                                         body.data(), body.size());
    }
    SoupServer* server_ = nullptr;
    int port_ = 0;
};

// Gives each test a folder, two servers and a loaded main window of its own. Instead of acting on
// the desktop, the window's callbacks write into commands_, opened_ and log_, and the tests read
// the outcome there, in the page through js() or in the chrome's model.
class WebShellTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Ends the process when no display can be opened, so these tests need one.
        gtk_init(nullptr, nullptr);
        platform::MainQueue::bindToCurrentThread();
    }

    void SetUp() override {
        char pattern[] = "/tmp/larkspire-web-shell-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        root_ = pattern;
        app_.pages["/"] = kMainPage;
        app_.pages["/frame"] = kFramePage;
        // Both servers have taken their ports in their constructors, so the mark can be filled
        // before the first request.
        app_.otherPort = other_.port();
        other_.pages["/frame"] = kFramePage;
        other_.pages["/outside"] = "<p>outside</p>";

        defaults_ = std::make_unique<DefaultsStore>(root_ / "defaults.json");
        MainWindowOptions options;
        options.dataDir = root_ / "data";
        // The quote checks that the text is escaped on its way into the page's script.
        options.versionString = "9.8\"7";
        // Inside the test's folder, so stored data from another run cannot leak in and all of it
        // is deleted at the end.
        options.websiteDataDir = root_ / "webkit-data";
        options.websiteCacheDir = root_ / "webkit-cache";
        options.logFile = root_ / "logs" / "backend.log";
        options.webModuleFolder = std::filesystem::path(LARKSPIRE_BUILD_DIR) / "web-extensions";
        MainWindowBackend backend{
            [] { return std::string(64, 'a'); },
            [this] { return "http://127.0.0.1:" + std::to_string(app_.port()) + "/"; },
            [] { return true; },
            [this](const std::string& line) { log_.push_back(line); },
        };
        window_ = std::make_unique<MainWindowController>(options, backend, *defaults_);
        // Takes the place of the command handler, so commands are recorded and not carried out.
        window_->shell().bridge().onCommand = [this](const std::string& c) {
            commands_.push_back(c);
        };
        // Replaces the real hand-over, so no browser or mail program starts during the tests.
        window_->shell().bridge().setOpenWithSystem(
            [this](const std::string& uri) { opened_.push_back(uri); });
        window_->showWindow();
        window_->loadApp(std::string("/home"));
        // The script gives an empty text while there is no page to ask, so the wait also covers
        // the time before the first load. If it fails, the test's body is skipped but TearDown
        // still runs.
        ASSERT_TRUE(waitFor([&] { return js("window.framesLoaded") == "2"; }, 20s))
            << "the fixture page did not load";
    }

    void TearDown() override {
        // The window goes first, while all that its callbacks use still exists. The three
        // recording vectors are declared after it and would otherwise be destroyed before it.
        window_.reset();
        // The web process may still be writing its data store while it ends.
        std::error_code error;
        // Up to 50 attempts with 100 ms between them, about 5 s in all. The loop runs during the
        // pauses, and the error code keeps a failed attempt from throwing.
        for (int attempt = 0; attempt < 50; ++attempt) {
            std::filesystem::remove_all(root_, error);
            if (!std::filesystem::exists(root_))
                break;
            platform::MainQueue::runFor(100ms);
        }
        EXPECT_FALSE(std::filesystem::exists(root_)) << error.message();
    }

    WebKitWebView* view() const { return window_->webView(); }

    // Waits while the main queue runs. A plain sleep would block the thread on which the view's
    // answers and the servers' requests arrive.
    static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        return platform::MainQueue::runUntil(done, timeout);
    }

    // The JSON of the script's value in the view ("" when it failed).
    std::string js(const std::string& script, WebKitWebView* in = nullptr) {
        // Because the result is JSON, a number comes back bare and a string in quotes: 2 against
        // "38px" with its quotes.
        return larkspire::testing::evaluateScript(in ? in : view(), script);
    }

    // Sends a left click at a point in the view's coordinates. The events go straight to the
    // widget, so neither a real pointer nor the focus plays a part.
    void press(double x, double y) {
        GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(view()));
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
            GdkEvent* event = gdk_event_new(type);
            // Freeing the event drops a reference to its window, so the event needs one of its
            // own.
            event->button.window = GDK_WINDOW(g_object_ref(target));
            event->button.x = x;
            event->button.y = y;
            event->button.button = 1;
            event->button.time = GDK_CURRENT_TIME;
            // The state is the one just before the event: the button is not yet down at the press
            // and still down at the release.
            event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
            gdk_event_set_device(event, gdk_seat_get_pointer(seat));
            gtk_widget_event(GTK_WIDGET(view()), event);
            gdk_event_free(event);
        }
    }

    // Where a widget's origin lies in another's coordinates.
    static std::pair<int, int> placeIn(GtkWidget* widget, GtkWidget* reference) {
        // GTK leaves both values alone when the widgets have no common ancestor, so -1 shows that
        // there was no answer.
        int x = -1, y = -1;
        gtk_widget_translate_coordinates(widget, reference, 0, 0, &x, &y);
        return {x, y};
    }

    bool logged(const std::string& part) const {
        for (const std::string& line : log_) {
            if (line.find(part) != std::string::npos)
                return true;
        }
        return false;
    }

    std::filesystem::path root_;
    PageServer app_;
    PageServer other_;
    // Handed to the window by reference, so it has to outlive it.
    std::unique_ptr<DefaultsStore> defaults_;
    std::unique_ptr<MainWindowController> window_;
    std::vector<std::string> commands_;
    std::vector<std::string> opened_;
    std::vector<std::string> log_;
};

TEST_F(WebShellTest, PageObjectIsFrozenAndCarriesTheShellsTexts) {
    EXPECT_EQ(js("window.LarkspireDesktop.version"), "\"9.8\\\"7\"");
    EXPECT_EQ(js("Object.isFrozen(window.LarkspireDesktop)"), "true");
    // A write to a frozen object is ignored in sloppy code and throws in strict code. The try
    // allows for both, and the value read back settles it.
    EXPECT_EQ(js("(function () { try { window.LarkspireDesktop.version = 'x'; } catch (e) {}"
                 " return window.LarkspireDesktop.version; })()"),
              "\"9.8\\\"7\"");
    EXPECT_EQ(js("window.LarkspireDesktop.configName"), "\"larkspire.env\"");
    EXPECT_EQ(js("typeof window.LarkspireDesktop.importData"), "\"function\"");
    EXPECT_EQ(js("document.documentElement.classList.contains('lk-desktop')"), "true");
    EXPECT_EQ(js("document.documentElement.classList.contains('desk-vibrant')"), "false");
    // The fixture gives the sidebar no padding, so 38px shows that the shell's own style sheet is
    // in force.
    EXPECT_EQ(js("getComputedStyle(document.querySelector('.sidebar')).paddingTop"), "\"38px\"");
    EXPECT_EQ(js("!!document.getElementById('larkspire-desktop-style')"), "true");
}

// The main page posts five messages and three may arrive: one type is unknown, and the bare string
// is no object. The frames post command names too, so an exact list of three shows that theirs
// were refused.
TEST_F(WebShellTest, OnlyTheMainFrameOfTheMainWindowSendsCommands) {
    // The frames posted on load (and 30 ms later); the main page posts now.
    js("window.webkit.messageHandlers.desktop.postMessage({ type: 'revealData' });"
       "window.LarkspireDesktop.openConfig();"
       "window.webkit.messageHandlers.desktop.postMessage({ type: 'nonsense' });"
       "window.webkit.messageHandlers.desktop.postMessage('revealLog');"
       "window.LarkspireDesktop.revealConfig(); true");
    ASSERT_TRUE(waitFor([&] { return commands_.size() >= 3; }, 15s));
    // A message that must not come cannot be waited for, so the loop gets time to deliver late
    // ones before the count.
    platform::MainQueue::runFor(500ms);
    EXPECT_EQ(commands_, (std::vector<std::string>{"revealData", "openConfig", "revealConfig"}));
    // Without this the test would also pass if the frames had no handler to post to.
    EXPECT_EQ(js("window.framesWithHandler"), "2") << "both frames did post";

    // An extra window on the same page and process: its posts are refused.
    WebKitWebView* extra = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(view()));
    // A new widget starts with a floating reference. Sinking it makes the test the owner, which
    // the unref at the end settles.
    g_object_ref_sink(extra);
    // Attached before the load, so the page's scripts and handler are there from the start and the
    // refusal is the bridge's doing.
    window_->shell().bridge().attachView(extra);
    webkit_web_view_load_uri(extra,
                             ("http://127.0.0.1:" + std::to_string(app_.port()) + "/").c_str());
    ASSERT_TRUE(waitFor([&] { return js("window.framesLoaded", extra) == "2"; }, 10s));
    js("window.LarkspireDesktop.restartBackend(); true", extra);
    platform::MainQueue::runFor(500ms);
    EXPECT_EQ(commands_.size(), 3u);
    window_->shell().bridge().detachView(extra);
    g_object_unref(extra);
}

TEST_F(WebShellTest, RegionsReachTheChromeAndDragAreasKeepPressesFromThePage) {
    TitleBarChrome& chrome = window_->shell().chrome();
    // The page reports its areas in its own time after the load, so the first look has to wait.
    // Once 220 is there, the rest of the same report can be read at once.
    ASSERT_TRUE(waitFor([&] { return chrome.model().anchorLeft() == 220; }, 15s));
    EXPECT_EQ(chrome.model().anchorTop(), 58);
    EXPECT_EQ(chrome.model().firstRowHeight(), 58);
    const auto holes = chrome.model().holeRects(1);
    // The button's box widened by 3 px on each side: 100 - 3 = 97, 10 - 3 = 7, 20 + 6 = 26.
    EXPECT_NE(std::find(holes.begin(), holes.end(), Rect{97, 7, 26, 26}), holes.end());
    EXPECT_TRUE(chrome.model().isDragPoint(400, 20, 1, false));
    EXPECT_TRUE(chrome.model().isDragPoint(150, 20, 1, false)) << "the sidebar's button strip";
    EXPECT_FALSE(chrome.model().isDragPoint(100, 20, 1, false)) << "the tool button's hole";

    press(400, 20);  // the top bar
    platform::MainQueue::runFor(400ms);
    EXPECT_EQ(js("window.pageMousedowns"), "0");
    press(400, 300);  // the page's body
    // Exactly 1 also proves that the press on the bar did not reach the page late.
    ASSERT_TRUE(waitFor([&] { return js("window.pageMousedowns") == "1"; }, 15s));

    // The setup wizard covers the window: one strip drags.
    js("var w = document.createElement('div'); w.id = 'setup-wizard';"
       "w.style.cssText = 'position:fixed;inset:0;background:#fff';"
       "document.body.appendChild(w); true");
    ASSERT_TRUE(waitFor([&] { return chrome.model().anchorLeft() == 0; }, 15s));
    EXPECT_EQ(chrome.model().anchorTop(), 38);
    // The strip is 38 px high and its lower edge is not part of it: 37 drags, 38 does not.
    EXPECT_TRUE(chrome.model().isDragPoint(900, 37, 1, false));
    EXPECT_FALSE(chrome.model().isDragPoint(900, 38, 1, false));
}

TEST_F(WebShellTest, RegionReporterPostsOnlyChangesAtMostOncePerFrame) {
    std::vector<Regions> reports;
    TitleBarChrome& chrome = window_->shell().chrome();
    // Takes the place of the shell's own receiver, so it must pass the regions on or the chrome
    // would keep its old ones.
    window_->shell().bridge().onRegions = [&](const Regions& regions) {
        reports.push_back(regions);
        chrome.updateDragRegions(regions);
    };
    // A real change of height, because the reports of the first load came before the receiver was
    // swapped.
    js("document.querySelector('.topbar').style.height = '60px'; true");
    ASSERT_TRUE(waitFor([&] { return !reports.empty() && reports.back().row == 60; }, 15s));
    const std::size_t settled = reports.size();

    // Nothing moved: nothing is posted, however often the page asks.
    js("window.dispatchEvent(new Event('resize')); window.dispatchEvent(new Event('resize'));"
       "window.dispatchEvent(new Event('load')); true");
    platform::MainQueue::runFor(400ms);
    EXPECT_EQ(reports.size(), settled);

    // Two changes within one frame: one message with the last state.
    js("var t = document.querySelector('.topbar'); t.style.height = '64px';"
       "window.dispatchEvent(new Event('resize')); t.style.height = '70px'; true");
    ASSERT_TRUE(waitFor([&] { return reports.size() > settled; }, 15s));
    platform::MainQueue::runFor(300ms);
    // The height of 64 px was overwritten before the next frame, so it must not show up as a
    // message of its own.
    EXPECT_EQ(reports.size(), settled + 1);
    EXPECT_EQ(reports.back().row, 70);
    EXPECT_EQ(reports.back().topbarBottom, 70);

    // Full screen: no drag areas, no holes, no first row.
    js("document.documentElement.classList.add('desk-fullscreen'); true");
    // Nothing here sends a resize event: the changed class alone must lead to a report.
    ASSERT_TRUE(waitFor([&] { return reports.back().row == 0; }, 15s));
    EXPECT_TRUE(reports.back().drag.empty());
    EXPECT_TRUE(reports.back().holes.empty());
    EXPECT_EQ(chrome.model().firstRowHeight(), 58) << "a row of 0 means the default row";
}

TEST_F(WebShellTest, FullScreenHidesTheButtonsAndStopsDrags) {
    TitleBarChrome& chrome = window_->shell().chrome();
    ASSERT_TRUE(waitFor([&] { return chrome.model().anchorLeft() == 220; }, 15s));
    // Plays the window manager's message that the window's state has changed. The window itself
    // keeps its size, so the same point lies on the top bar before and after.
    auto announce = [&](bool fullScreen) {
        GdkEvent* event = gdk_event_new(GDK_WINDOW_STATE);
        event->window_state.window =
            GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window_->window()))));
        event->window_state.changed_mask = GDK_WINDOW_STATE_FULLSCREEN;
        event->window_state.new_window_state =
            fullScreen ? GDK_WINDOW_STATE_FULLSCREEN : static_cast<GdkWindowState>(0);
        gtk_widget_event(GTK_WIDGET(window_->window()), event);
        gdk_event_free(event);
    };
    announce(true);
    // No wait is needed: gtk_widget_event runs the handlers before it returns.
    EXPECT_TRUE(chrome.isFullScreen());
    EXPECT_FALSE(gtk_widget_get_visible(chrome.buttonsWidget()));
    press(400, 20);
    ASSERT_TRUE(waitFor([&] { return js("window.pageMousedowns") == "1"; }, 15s))
        << "in full screen the top bar is the page's";
    announce(false);
    EXPECT_TRUE(gtk_widget_get_visible(chrome.buttonsWidget()));
    // The page reports its drag areas again once it has left full screen.
    ASSERT_TRUE(waitFor(
        [&] { return chrome.model().isDragPoint(400, 20, 1.0, chrome.isFullScreen()); }, 15s));
    press(400, 20);
    platform::MainQueue::runFor(400ms);
    // Still the one press from full screen, so the second was caught as a drag again.
    EXPECT_EQ(js("window.pageMousedowns"), "1");
}

// Four crashes have to fall within a minute. On a very slow machine the first reload would have
// expired by the fourth crash, and the page would be loaded once more.
TEST_F(WebShellTest, CrashedPagesReloadAtMostThreeTimesAMinute) {
    for (int crash = 1; crash <= 4; ++crash) {
        webkit_web_view_terminate_web_process(view());
        if (crash <= 3) {
            // The counter lives in the page and is lost with its process, so reaching 2 again
            // takes a complete new load.
            ASSERT_TRUE(waitFor([&] { return js("window.framesLoaded") == "2"; }, 20s))
                << "no reload after crash " << crash;
        } else {
            ASSERT_TRUE(waitFor([&] { return logged("不再自动重新载入"); }, 10s));
        }
    }
    std::size_t reloads = 0;
    // Compares the whole line, so the message about stopping is not counted as a reload.
    for (const std::string& line : log_)
        reloads += line == "[desktop] 页面进程意外结束，重新载入" ? 1 : 0;
    EXPECT_EQ(reloads, 3u);
    platform::MainQueue::runFor(500ms);
    // The empty text means that the script could not run at all.
    EXPECT_EQ(js("window.framesLoaded"), "") << "the page stays gone after the fourth crash";
}

TEST_F(WebShellTest, LinksFollowTheNavigationPolicy) {
    // Several hand-overs in a row here; their pace is the next test's.
    window_->shell().bridge().setSystemOpenInterval(0ms);
    // Kept to show later that the main view stayed where it was.
    const std::string app = webkit_web_view_get_uri(view());
    // The second server really answers here, so the link gets as far as its response before it is
    // handed over.
    const std::string outside = "http://localhost:" + std::to_string(other_.port()) + "/outside";
    js("document.getElementById('outside').click(); true");
    ASSERT_TRUE(waitFor([&] { return !opened_.empty(); }, 10s));
    EXPECT_EQ(opened_, (std::vector<std::string>{outside}));
    EXPECT_EQ(webkit_web_view_get_uri(view()), app);

    // Fails before any response: still the system's.
    opened_.clear();
    js("document.getElementById('dead').click(); true");
    ASSERT_TRUE(waitFor([&] { return !opened_.empty(); }, 10s));
    EXPECT_EQ(opened_, (std::vector<std::string>{"http://127.0.0.2:" + std::to_string(app_.port()) +
                                                 "/gone"}));
    EXPECT_FALSE(logged("界面载入失败")) << "an outside address is no failed load of the page";

    opened_.clear();
    js("document.getElementById('mail').click(); document.getElementById('custom').click(); true");
    // The custom scheme opens nothing, so its log line is the sign that both clicks have been
    // dealt with.
    ASSERT_TRUE(waitFor([&] { return logged("larkspire-test"); }, 15s));
    platform::MainQueue::runFor(300ms);
    EXPECT_EQ(opened_, (std::vector<std::string>{"mailto:research@example.com"}));
    EXPECT_EQ(webkit_web_view_get_uri(view()), app);
}

// A script that runs on its own (a timer long after any click) hands nothing
// to the system, and a burst of hand-overs yields one.
TEST_F(WebShellTest, OnlyWhatTheUserDidReachesTheSystemAndAtMostOnceASecond) {
    const auto refusals = [&] { return window_->shell().bridge().refusedSystemOpens(); };
    // Script evaluation counts as the user's act, as a click does; a timer
    // that fires more than a second later no longer carries it.
    js("setTimeout(function () { window.open('https://example.com/by-timer'); "
       "document.getElementById('mail').click(); }, 1200); true");
    // Two refusals, one for window.open and one for the mail link.
    ASSERT_TRUE(waitFor([&] { return refusals() >= 2; }, 15s));
    EXPECT_TRUE(opened_.empty()) << opened_.front();

    // The pace itself is the gate's own test (on a fake clock); here a loaded
    // machine may take more than a second over the burst, so the pause is long.
    window_->shell().bridge().setSystemOpenInterval(std::chrono::minutes(1));
    js("for (var i = 0; i < 5; ++i) window.open('https://example.com/burst/' + i); true");
    // The burst opens five addresses: the first goes out and four are refused, which makes 6 with
    // the two from the timer.
    ASSERT_TRUE(waitFor([&] { return refusals() >= 6; }, 15s));
    EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.com/burst/0"}));
    EXPECT_LE(std::count_if(log_.begin(), log_.end(),
                            [](const std::string& line) {
                                // True for lines that begin with this text. Two are allowed, one
                                // for the timer's refusals and one for the burst's.
                                return line.rfind("[desktop] 没有用系统打开链接", 0) == 0;
                            }),
              2)
        << "a burst of refusals is logged once, not once per attempt";
}

TEST_F(WebShellTest, WindowOpenOfAnAppRouteShowsItInTheMainWindow) {
    js("window.open('http://127.0.0.1:" + std::to_string(app_.port()) + "/#/settings'); true");
    // The route changes the fragment in the page that is already loaded, so the address's hash is
    // enough to see it.
    ASSERT_TRUE(waitFor([&] { return js("location.hash") == "\"#/settings\""; }, 15s));
    EXPECT_EQ(js("window.larkspireRouteRequested"), "\"#/settings\"");
    js("window.open('https://example.com/report'); true");
    ASSERT_TRUE(waitFor([&] { return !opened_.empty(); }, 15s));
    // One entry: the app's route before it was not handed over as well.
    EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.com/report"}));
}

TEST_F(WebShellTest, ControlFFindsTextAndCountsMatches) {
    FindBar& find = window_->shell().findBar();
    EXPECT_FALSE(find.isVisible());
    GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
    key->key.window =
        GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window_->window()))));
    key->key.keyval = GDK_KEY_f;
    key->key.state = GDK_CONTROL_MASK;
    key->key.time = GDK_CURRENT_TIME;
    gtk_widget_event(GTK_WIDGET(window_->window()), key);
    gdk_event_free(key);
    EXPECT_TRUE(find.isVisible());

    find.setSearchText("研究");
    ASSERT_TRUE(waitFor([&] { return find.matchCount() == 3; }, 15s)) << find.matchCount();
    EXPECT_EQ(find.statusText(), "找到 3 处");
    find.setSearchText("没有这段文字");
    ASSERT_TRUE(waitFor([&] { return find.statusText() == "没有找到"; }, 15s));

    // Emptied and typed again, as a user does in the entry, the text is searched again.
    GtkWidget* entry = findSearchEntry(find.widget());
    ASSERT_NE(entry, nullptr);
    find.setSearchText("研究");
    ASSERT_TRUE(waitFor([&] { return find.statusText() == "找到 3 处"; }, 15s));
    gtk_entry_set_text(GTK_ENTRY(entry), "");
    ASSERT_TRUE(waitFor([&] { return find.statusText().empty(); }, 15s)) << find.statusText();
    gtk_entry_set_text(GTK_ENTRY(entry), "研究");
    ASSERT_TRUE(waitFor([&] { return find.statusText() == "找到 3 处"; }, 15s))
        << find.statusText();

    // Under the page's top bar, right of its sidebar.
    find.setSearchText("研究");
    platform::MainQueue::runFor(200ms);
    const auto [x, y] = placeIn(find.widget(), GTK_WIDGET(view()));
    EXPECT_EQ(x, 220);
    EXPECT_EQ(y, 58);
    // As wide as the window right of the sidebar, not just wide enough for its controls.
    EXPECT_EQ(gtk_widget_get_allocated_width(find.widget()),
              gtk_widget_get_allocated_width(GTK_WIDGET(view())) - 220);

    // Stepping through the matches keeps their total.
    ASSERT_TRUE(waitFor([&] { return find.matchCount() == 3; }, 15s)) << find.matchCount();
    for (int step : {FindBar::nextMatch, FindBar::nextMatch, FindBar::previousMatch}) {
        const int before = find.answersSeen();
        find.perform(step);
        ASSERT_TRUE(waitFor([&] { return find.answersSeen() > before; }, 10s)) << step;
        EXPECT_EQ(find.statusText(), "找到 3 处") << step;
    }

    // A new page is searched afresh.
    app_.pages["/"] = "<p>研究</p><script>window.framesLoaded = 2;</script>";
    webkit_web_view_reload(view());
    ASSERT_TRUE(waitFor([&] { return find.matchCount() == 1; }, 10s)) << find.matchCount();

    find.perform(FindBar::hideFindInterface);
    EXPECT_FALSE(find.isVisible());

    // A window whose menu carries the keys leaves them to it.
    window_->shell().setFindKeys(false);
    GdkEvent* again = gdk_event_new(GDK_KEY_PRESS);
    again->key.window =
        GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window_->window()))));
    again->key.keyval = GDK_KEY_f;
    again->key.state = GDK_CONTROL_MASK;
    again->key.time = GDK_CURRENT_TIME;
    gtk_widget_event(GTK_WIDGET(window_->window()), again);
    gdk_event_free(again);
    EXPECT_FALSE(find.isVisible());
}

TEST_F(WebShellTest, SplashFadesAfterTheLoadAndTheChromeShows) {
    // No status means no splash; otherwise the text it shows goes into the failure message.
    ASSERT_TRUE(waitFor([&] { return !window_->splashStatus(); }, 15s))
        << "the splash stayed: " << window_->splashStatus().value_or("");
    GtkWidget* buttons = window_->shell().chrome().buttonsWidget();
    EXPECT_TRUE(gtk_widget_get_visible(buttons));
    const auto [x, y] = placeIn(buttons, GTK_WIDGET(view()));
    EXPECT_EQ(x, 20);
    EXPECT_EQ(y, 23);

    // A picture of the window for the record.
    platform::MainQueue::runFor(300ms);
    GtkWidget* top = GTK_WIDGET(window_->window());
    cairo_surface_t* shot =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, gtk_widget_get_allocated_width(top),
                                   gtk_widget_get_allocated_height(top));
    cairo_t* cr = cairo_create(shot);
    // Draws the widgets into the picture directly, so nothing that covers the window on the screen
    // gets in.
    gtk_widget_draw(top, cr);
    cairo_destroy(cr);
    const auto folder = std::filesystem::path(LARKSPIRE_BUILD_DIR) / "test-artifacts";
    std::filesystem::create_directories(folder);
    EXPECT_EQ(cairo_surface_write_to_png(shot, (folder / "web-main-window.png").c_str()),
              CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(shot);

    // A splash put up again covers the page and keeps the buttons in front.
    window_->showSplashAgain("正在重新启动后台服务…");
    EXPECT_EQ(window_->splashStatus(), "正在重新启动后台服务…");
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(buttons)));
    // The container draws its children in order, so the last one lies on top. The list is freed
    // afterwards, but the widgets in it stay the container's.
    EXPECT_EQ(g_list_last(children)->data, buttons);
    g_list_free(children);
}

}  // namespace
}  // namespace larkspire::web
