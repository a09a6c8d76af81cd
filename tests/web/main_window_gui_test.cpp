// The main window against small local servers on the display: the cookie is
// in place before the page loads, the route is kept, the splash goes, failed
// loads retry only after network failures, closing hides, zoom is kept.
// The first test pins down which errors WebKitGTK really reports.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fstream>

#include "platform/child_process.h"
#include "platform/json.h"
#include "platform/main_queue.h"
#include "web/defaults_store.h"
#include "web/evaluate_script.h"
#include "web/main_window_controller.h"
#include "web/main_window_logic.h"
#include "web/splash_view.h"

namespace larkspire::web {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Serves one behaviour per port: "page" answers with a small page and records
// each request's path and Cookie header, "close" accepts and closes, "garbage"
// answers with bytes that are no HTTP. Prints {"page": p, …} once listening.
const char* kServer = R"(
import json, socket, sys, threading
record = open(sys.argv[1], 'a', buffering=1)
def serve(sock, mode):
    while True:
        conn, _ = sock.accept()
        if mode == 'close':
            record.write(json.dumps({'path': 'closed', 'cookie': ''}) + '\n')
            conn.close(); continue
        data = b''
        while mode != 'hang' and b'\r\n\r\n' not in data:
            chunk = conn.recv(4096)
            if not chunk: break
            data += chunk
        if mode == 'hang':
            record.write(json.dumps({'path': 'hang', 'cookie': ''}) + '\n')
            held.append(conn); continue
        if mode == 'garbage':
            conn.sendall(b'\x00\x01NOT HTTP AT ALL\r\n\r\n'); conn.close(); continue
        lines = data.decode('latin-1').split('\r\n')
        path = lines[0].split(' ')[1] if lines and ' ' in lines[0] else ''
        cookie = ''
        for line in lines[1:]:
            if line.lower().startswith('cookie:'): cookie = line.split(':', 1)[1].strip()
        record.write(json.dumps({'path': path, 'cookie': cookie}) + '\n')
        body = b'<html><body>page</body></html>'
        conn.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: '
                     + str(len(body)).encode() + b'\r\n\r\n' + body)
        conn.close()
held = []
ports = {}
for mode in ('page', 'close', 'garbage', 'hang'):
    s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(16)
    ports[mode] = s.getsockname()[1]
    threading.Thread(target=serve, args=(s, mode), daemon=True).start()
print(json.dumps(ports), flush=True)
threading.Event().wait()
)";

// Lets the kernel choose a loopback port by binding to port 0, reads the number back and closes
// the socket without ever listening, so a connection to it is refused.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Each test gets its own folder, Python server and settings store. A test sets the plain fields it
// needs, calls make() and then turns the main queue until the window, the request record or the
// log shows what it waits for.
class MainWindowGuiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip leaves SetUp here, but TearDown still runs, which is why it checks whether a
        // server was started.
        if (!platform::environmentValue("DISPLAY"))
            GTEST_SKIP() << "needs a display (xvfb-run)";
        platform::MainQueue::bindToCurrentThread();
        gtk_init(nullptr, nullptr);
        std::string pattern = (fs::temp_directory_path() / "larkspire-window-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        platform::SpawnOptions options;
        options.executable = "/usr/bin/python3";
        // With -c, Python puts the record's path into sys.argv[1], where the script looks for it.
        options.arguments = {"-c", kServer, (root / "requests.jsonl").string()};
        options.environment = {"PATH=/usr/bin:/bin"};
        options.out = platform::Stdio::pipe();
        auto spawned = platform::ChildProcess::spawn(std::move(options));
        ASSERT_TRUE(spawned.ok());
        server = std::move(spawned.value());
        // The script prints its ports once all four sockets listen, so this blocking read also
        // waits until they can take connections. If the script ends early, the loop stops at the
        // end of the pipe and the parse below fails.
        std::string line;
        char c;
        while (::read(server->stdoutPipe().get(), &c, 1) == 1 && c != '\n')
            line += c;
        auto ports = platform::parseJson(line);
        ASSERT_TRUE(ports.has_value()) << line;
        pagePort = static_cast<int>(*platform::jsonInt((*ports)["page"]));
        closePort = static_cast<int>(*platform::jsonInt((*ports)["close"]));
        garbagePort = static_cast<int>(*platform::jsonInt((*ports)["garbage"]));
        hangPort = static_cast<int>(*platform::jsonInt((*ports)["hang"]));
        defaults = std::make_unique<DefaultsStore>(root / "defaults.json");
    }
    void TearDown() override {
        // The controller goes before the server and the folder, because its callbacks read this
        // fixture and its web data lies under the root. The server script waits for ever and has
        // to be killed.
        controller.reset();
        if (server) {
            server->signal(SIGKILL);
            server->waitFor(5s);
        }
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // The time limits are copied into the options here, so a test sets them before the call, while
    // baseURL and running are read through callbacks and may change later. Call controller.reset()
    // before a second make(), or the new controller is built while the old one still exists.
    MainWindowController& make(int port) {
        baseURL = "http://127.0.0.1:" + std::to_string(port) + "/";
        MainWindowOptions options;
        options.dataDir = root / "data";
        options.versionString = "9.8.7";
        options.websiteDataDir = root / "webkit-data";
        options.websiteCacheDir = root / "webkit-cache";
        options.loadTimeout = loadTimeout;
        options.retryUnit = retryUnit;
        // The fixed token of 64 letters is what the cookie checks below look for.
        MainWindowBackend backend{[] { return std::string(64, 'a'); }, [this] { return baseURL; },
                                  [this] { return running; },
                                  [this](const std::string& l) { lines.push_back(l); }};
        controller = std::make_unique<MainWindowController>(options, backend, *defaults);
        return *controller;
    }
    // Reads the server's record afresh on each call, in the order it was written. A line that does
    // not parse is left out, so one still being written is picked up by a later call.
    std::vector<platform::Json> requests() const {
        std::vector<platform::Json> out;
        std::ifstream in(root / "requests.jsonl");
        for (std::string line; std::getline(in, line);) {
            if (auto json = platform::parseJson(line))
                out.push_back(*json);
        }
        return out;
    }
    int failureLines() const {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.rfind("[desktop] 界面载入失败：", 0) == 0;
        }));
    }

    fs::path root;
    std::unique_ptr<platform::ChildProcess> server;
    int pagePort = 0, closePort = 0, garbagePort = 0, hangPort = 0;
    std::unique_ptr<DefaultsStore> defaults;
    std::string baseURL;
    std::chrono::milliseconds loadTimeout{60000};
    std::chrono::milliseconds retryUnit{1000};
    bool running = true;
    std::vector<std::string> lines;
    // Declared last, so it is destroyed before the settings store and the log lines that it was
    // given access to.
    std::unique_ptr<MainWindowController> controller;
};

// What WebKitGTK reports for each network failure, and what it means here.
TEST_F(MainWindowGuiTest, WebKitErrorsMapToTheRetryableKinds) {
    struct Case {
        std::string url;
        std::optional<NetworkFailure> expected;
    };
    // One address for each kind of failure: a port nobody listens on, a server that closes at
    // once, one that answers without HTTP, and a name under .invalid, which is reserved so that it
    // does not resolve.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:" + std::to_string(closedPort()) + "/", NetworkFailure::cannotConnect},
        {"http://127.0.0.1:" + std::to_string(closePort) + "/", NetworkFailure::connectionLost},
        {"http://127.0.0.1:" + std::to_string(garbagePort) + "/",
         NetworkFailure::badServerResponse},
        {"http://larkspire-test.invalid/", NetworkFailure::cannotFindHost},
    };
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    // A new widget has a floating reference; taking it here makes the unref at the end release the
    // view.
    g_object_ref_sink(view);
    struct Seen {
        std::string domain;
        int code = 0;
        bool failed = false;
    } seen;
    g_signal_connect(view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char*, GError* error,
                                    gpointer data) -> gboolean {
                         auto* s = static_cast<Seen*>(data);
                         s->domain = g_quark_to_string(error->domain);
                         s->code = error->code;
                         s->failed = true;
                         // TRUE ends the handling here, so WebKit does not go on to show its own
                         // error page in the view.
                         return TRUE;
                     }),
                     &seen);
    for (const auto& c : cases) {
        // Without the reset the wait below would end at once on the failure of the case before.
        seen = {};
        webkit_web_view_load_uri(view, c.url.c_str());
        ASSERT_TRUE(platform::MainQueue::runUntil([&] { return seen.failed; }, 20s)) << c.url;
        EXPECT_EQ(retryableFailure(seen.domain, seen.code), c.expected)
            << c.url << " failed with " << seen.domain << " " << seen.code;
    }
    // A stopped load reports a cancellation, which never retries.
    seen = {};
    // This server accepts and never answers, so the load is still under way when it is stopped;
    // the half second gives it time to start.
    webkit_web_view_load_uri(view, ("http://127.0.0.1:" + std::to_string(hangPort) + "/").c_str());
    platform::MainQueue::runFor(500ms);
    webkit_web_view_stop_loading(view);
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return seen.failed; }, 5s));
    EXPECT_EQ(retryableFailure(seen.domain, seen.code), std::nullopt) << seen.domain << seen.code;
    g_object_unref(view);
}

TEST_F(MainWindowGuiTest, LoadsWithTheCookieAtTheRouteAndDropsTheSplash) {
    auto& window = make(pagePort);
    window.showWindow();
    EXPECT_EQ(window.splashStatus(), std::optional<std::string>("正在启动…"));
    window.loadApp(std::string("/settings"));
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return !requests().empty(); }, 20s));
    const auto first = requests().front();
    // The route is in the address's fragment, which browsers do not send, so the server sees just
    // "/".
    EXPECT_EQ(first["path"], "/");
    EXPECT_EQ(first["cookie"], "larkspire_token=" + std::string(64, 'a'));
    ASSERT_TRUE(
        platform::MainQueue::runUntil([&] { return !window.splashStatus().has_value(); }, 10s));
    EXPECT_EQ(window.currentRoute(), std::optional<std::string>("/settings"));

    // The token cookie is a session cookie: nothing of it reaches the disk.
    controller.reset();
    platform::MainQueue::runFor(300ms);
    // Joins the contents of the stored files and looks for the token's text in them. The iterator
    // throws if the folder is missing, so the check cannot pass merely because nothing was there
    // to search.
    std::string stored;
    for (const auto& entry : fs::recursive_directory_iterator(root / "webkit-data")) {
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            stored += std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    EXPECT_EQ(stored.find(std::string(64, 'a')), std::string::npos);
}

TEST_F(MainWindowGuiTest, NetworkFailuresRetryWhileTheBackendRuns) {
    auto& window = make(closePort);
    // Counts accepted connections, not loads: the server writes a record each time it accepts,
    // before closing.
    const auto attempts = [this] {
        const auto all = requests();
        return static_cast<int>(std::count_if(
            all.begin(), all.end(), [](const platform::Json& r) { return r["path"] == "closed"; }));
    };
    window.loadApp(std::nullopt);
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return attempts() >= 3; }, 15s)) << attempts();
    EXPECT_GE(failureLines(), 1);

    running = false;
    // A retry that was already on its way may still arrive during this time; after it the count
    // must stand still.
    platform::MainQueue::runFor(1500ms);
    const int before = attempts();
    platform::MainQueue::runFor(2500ms);
    EXPECT_EQ(attempts(), before) << "no retries once the backend is gone";
}

// A restart at "#/settings" whose first load fails lands at "#/settings".
TEST_F(MainWindowGuiTest, ARetryKeepsTheRouteThatWasAskedFor) {
    auto& window = make(closePort);
    window.loadApp(std::string("/settings"));
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return failureLines() >= 1; }, 15s));
    // The next retry asks for the address again and so reaches the page server. The switch waits
    // for a logged failure, so that the load that succeeds is a retry and not the first one.
    baseURL = "http://127.0.0.1:" + std::to_string(pagePort) + "/";  // listening now
    ASSERT_TRUE(platform::MainQueue::runUntil(
        [&] {
            const char* uri = webkit_web_view_get_uri(window.webView());
            // Between two tries the view is not loading either, so the address must also hold the
            // new port. It is null while nothing has been loaded, hence the check before the
            // string is built.
            return !webkit_web_view_is_loading(window.webView()) && uri &&
                   std::string(uri).find(std::to_string(pagePort)) != std::string::npos;
        },
        15s));
    EXPECT_EQ(window.currentRoute(), std::optional<std::string>("/settings"));
}

// A backend that answers with garbage is asked again with the same back-off
// as every retried failure, up to its limit; then the window says the page
// did not load and loads it again on request.
TEST_F(MainWindowGuiTest, RetriesStopAtTheirLimitAndTheWindowOffersToLoadAgain) {
    // Set before make(), which copies it. With 20 ms in place of a second, the waits between tries
    // are short enough for the limit to be reached within 30 seconds.
    retryUnit = 20ms;
    auto& window = make(garbagePort);
    window.loadApp(std::nullopt);
    // A label on the splash's button marks the end of the automatic retries; the splash itself may
    // be gone, so it is checked first.
    ASSERT_TRUE(platform::MainQueue::runUntil(
        [&] { return window.splash() && !window.splash()->actionLabel().empty(); }, 30s))
        << window.splashStatus().value_or("(no splash)");
    EXPECT_EQ(window.splash()->actionLabel(), "重新载入");
    EXPECT_EQ(window.splashStatus().value_or("").rfind("界面没有载入：", 0), 0u)
        << window.splashStatus().value_or("");
    EXPECT_THAT(lines, ::testing::Contains("[desktop] 界面多次载入失败，不再自动重试"));
    EXPECT_EQ(failureLines(), 1) << "one line for the whole streak";

    baseURL = "http://127.0.0.1:" + std::to_string(pagePort) + "/";
    // The click runs the button's handler at once, and by then the address leads to the working
    // server.
    gtk_button_clicked(GTK_BUTTON(window.splash()->actionButton()));
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return !window.splashStatus(); }, 15s))
        << window.splashStatus().value_or("");
    // The garbage server records nothing, so these requests went to the page server; the load made
    // on request must carry the cookie as well.
    const auto all = requests();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back()["cookie"], "larkspire_token=" + std::string(64, 'a'));
}

// The page's "desk-inactive" class follows the window's focus.
TEST_F(MainWindowGuiTest, ThePageKnowsWhenTheWindowLosesAndRegainsTheFocus) {
    auto& window = make(pagePort);
    window.showWindow();
    window.loadApp(std::nullopt);
    // Gives the script's value as JSON text. An empty answer, from a failed or late script, equals
    // neither "true" nor "false", so it cannot pass for a state of the page.
    const auto inactiveClass = [&] {
        return larkspire::testing::evaluateScript(
            window.webView(), "document.documentElement.classList.contains('desk-inactive')");
    };
    ASSERT_TRUE(platform::MainQueue::runUntil(
        [&] { return gtk_window_is_active(window.window()) && inactiveClass() == "false"; }, 15s))
        << inactiveClass();
    // A second top-level window takes the focus away; showWindow() brings it back after that
    // window is gone.
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(other);
    gtk_window_present(GTK_WINDOW(other));
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return inactiveClass() == "true"; }, 10s));
    gtk_widget_destroy(other);
    window.showWindow();
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return inactiveClass() == "false"; }, 10s));
}

TEST_F(MainWindowGuiTest, ALoadWithoutAnswerTimesOutAndIsTriedAgain) {
    // Replaces the fixture's 60 seconds, which would outlast the 15 seconds waited below.
    loadTimeout = 800ms;
    auto& window = make(hangPort);
    const auto attempts = [this] {
        const auto all = requests();
        return static_cast<int>(std::count_if(
            all.begin(), all.end(), [](const platform::Json& r) { return r["path"] == "hang"; }));
    };
    window.loadApp(std::nullopt);
    // A second connection means the first load was given up and tried again, as the server neither
    // answers nor closes.
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return attempts() >= 2; }, 15s)) << attempts();
    EXPECT_THAT(lines, ::testing::Contains("[desktop] 界面载入失败：请求超时。"));
}

TEST_F(MainWindowGuiTest, TheFrameIsKeptUnderItsName) {
    auto& window = make(pagePort);
    window.showWindow();
    platform::MainQueue::runFor(300ms);
    gtk_window_resize(window.window(), 1300, 800);
    // The new size reaches the store some time after the resize, so the store is polled; the
    // pointer is null while no frame is stored.
    ASSERT_TRUE(platform::MainQueue::runUntil(
        [&] {
            const platform::Json* frame = defaults->value(kFrameKey);
            return frame && (*frame)["width"] == 1300 && (*frame)["height"] == 800;
        },
        5s));
    controller.reset();
    auto& again = make(pagePort);
    int width = 0, height = 0;
    // The second window is never shown: its default size must already come from the stored frame.
    gtk_window_get_default_size(again.window(), &width, &height);
    EXPECT_EQ(width, 1300);
    EXPECT_EQ(height, 800);
}

// Each launch puts the window where the last one left it, not a few pixels off
// (what is saved and what is restored must mean the same corner).
TEST_F(MainWindowGuiTest, ThePositionSurvivesTwoLaunchesUnchanged) {
    // The saved corner, or nothing while no frame object is stored; x and y are expected in it as
    // whole numbers.
    const auto savedFrame = [this]() -> std::optional<std::pair<int, int>> {
        const platform::Json* frame = defaults->value(kFrameKey);
        if (!frame || !frame->is_object())
            return std::nullopt;
        return std::pair<int, int>{static_cast<int>(*platform::jsonInt((*frame)["x"])),
                                   static_cast<int>(*platform::jsonInt((*frame)["y"]))};
    };
    auto& first = make(pagePort);
    first.showWindow();
    gtk_window_move(first.window(), 140, 90);
    ASSERT_TRUE(platform::MainQueue::runUntil(
        [&] {
            return savedFrame() == std::pair<int, int>{140, 90};
        },
        10s))
        << (savedFrame()
                ? std::to_string(savedFrame()->first) + "," + std::to_string(savedFrame()->second)
                : "nothing saved");
    // Two launches in a row show up a drift: if each were off by a 30-pixel title bar, y would go
    // from 90 to 120 and then to 150.
    for (int launch = 2; launch <= 3; ++launch) {
        SCOPED_TRACE(launch);
        controller.reset();
        // A new store reads the file, as a fresh process would, so the position must have reached
        // the disk. The old controller is destroyed first because it was given the old store.
        defaults = std::make_unique<DefaultsStore>(root / "defaults.json");
        auto& again = make(pagePort);
        again.showWindow();
        // Shown and placed: the window manager's answer has arrived.
        ASSERT_TRUE(platform::MainQueue::runUntil(
            [&] {
                GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(again.window()));
                return gdk && gdk_window_is_viewable(gdk);
            },
            10s));
        // Starts at values that do not match, and polls because the window manager moves the
        // window in its own time.
        int x = -1, y = -1;
        ASSERT_TRUE(platform::MainQueue::runUntil(
            [&] {
                gtk_window_get_position(again.window(), &x, &y);
                return x == 140 && y == 90;
            },
            5s))
            << x << "," << y;
    }
}

TEST_F(MainWindowGuiTest, ClosingHidesAndZoomIsKept) {
    auto& window = make(pagePort);
    window.showWindow();
    platform::MainQueue::runFor(200ms);
    // The close request is delivered through the main loop, hence the wait before looking.
    gtk_window_close(window.window());
    platform::MainQueue::runFor(200ms);
    EXPECT_FALSE(window.isVisible());
    window.showWindow();
    EXPECT_TRUE(window.isVisible());

    window.setZoom(1.25);
    // One step in from 1.25 is 1.5, and further down 9 is held at the upper limit of 3.0.
    window.zoomIn();
    EXPECT_DOUBLE_EQ(window.zoom(), 1.5);
    window.setZoom(9);
    EXPECT_DOUBLE_EQ(window.zoom(), 3.0);
    window.setZoom(1.1);
    controller.reset();
    auto& again = make(pagePort);
    EXPECT_DOUBLE_EQ(again.zoom(), 1.1);
    // A stored zoom beyond the limit is not cut to 3.0 but dropped for 1.0. The window that still
    // exists here has zoom 1.1 and must not write it back when it goes.
    defaults->setDouble(kZoomKey, 3.5);
    controller.reset();
    EXPECT_DOUBLE_EQ(make(pagePort).zoom(), 1.0);
}

TEST_F(MainWindowGuiTest, SplashComesBackUntilTheNextLoad) {
    auto& window = make(pagePort);
    window.showWindow();
    window.loadApp(std::nullopt);
    ASSERT_TRUE(
        platform::MainQueue::runUntil([&] { return !window.splashStatus().has_value(); }, 20s));
    window.showSplashAgain("正在重新启动后台服务…");
    // The second call finds the splash already up, and its text replaces the first one.
    window.showSplashAgain("后台服务意外停止，正在自动重新启动…");
    EXPECT_EQ(window.splashStatus(),
              std::optional<std::string>("后台服务意外停止，正在自动重新启动…"));
    window.setSplashStatus("正在启动…", true);
    EXPECT_EQ(window.splashStatus(), std::optional<std::string>("正在启动…"));
    window.loadApp(std::nullopt);
    EXPECT_TRUE(
        platform::MainQueue::runUntil([&] { return !window.splashStatus().has_value(); }, 20s));
}

// Drawing a web view whose web process has not painted yet blocks the main
// thread for up to half a second; while the splash hides the page it must not
// be drawn, however often the splash's motion redraws the window.
TEST_F(MainWindowGuiTest, TheHiddenPageIsNotDrawnUntilTheSplashFades) {
    auto& window = make(pagePort);
    struct Draws {
        int window = 0;
        int page = 0;
    } draws;
    // Before the window's own handler: every pass over the window.
    g_signal_connect(window.window(), "draw",
                     G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
                         ++static_cast<Draws*>(data)->window;
                         // FALSE passes the draw on to the window's own handler; TRUE would stop
                         // it there and the window would not be painted.
                         return FALSE;
                     }),
                     &draws);
    // After the web view's own handler: only draws that reached the page.
    g_signal_connect_after(window.webView(), "draw",
                           G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
                               ++static_cast<Draws*>(data)->page;
                               return FALSE;
                           }),
                           &draws);
    window.showWindow();
    // Ten passes over the window give the zero below its meaning: the window was drawn and the
    // page was left out each time.
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return draws.window >= 10; }, 20s));
    EXPECT_EQ(draws.page, 0) << "the page was drawn under the splash";

    window.loadApp(std::nullopt);
    ASSERT_TRUE(
        platform::MainQueue::runUntil([&] { return !window.splashStatus().has_value(); }, 20s));
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return draws.page > 0; }, 10s))
        << "the page was not drawn once the splash went";
}

// The window with its splash comes first; the web view follows on the main
// queue, and what waits for it runs once, then.
TEST_F(MainWindowGuiTest, TheWebViewFollowsTheWindow) {
    auto& window = make(pagePort);
    EXPECT_FALSE(window.hasWebView());
    EXPECT_EQ(window.splashStatus(), std::optional<std::string>("正在启动…"));
    int ran = 0;
    window.afterWebViewBuilt([&] {
        EXPECT_TRUE(window.hasWebView());
        ++ran;
    });
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return window.hasWebView(); }, 20s));
    EXPECT_EQ(ran, 1);
    // Once the web view exists, the callback runs inside the call itself: the count is 2 without
    // another turn of the queue.
    window.afterWebViewBuilt([&] { ++ran; });
    EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace larkspire::web
