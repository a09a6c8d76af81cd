// The main window on the assembled Larkspire.app: the stand-in backend runs
// from the bundle, the page bridge's module is the bundle's, and the window
// shows the stand-in's page with its splash, commands, frames and find bar.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/backend.h"
#include "core/bundle_paths.h"
#include "platform/main_queue.h"
#include "web/defaults_store.h"
#include "web/evaluate_script.h"
#include "web/main_window_controller.h"
#include "web/web_shell.h"

namespace larkspire::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StandInPageTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        gtk_init(nullptr, nullptr);
        platform::MainQueue::bindToCurrentThread();
    }

    void SetUp() override {
        char pattern[] = "/tmp/larkspire-standin-page-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        root_ = pattern;
        core::BundlePaths::overrideBundle(fs::path(LARKSPIRE_BUILD_DIR) / "Larkspire.app");
        ASSERT_TRUE(fs::exists(core::BundlePaths::boot())) << "assemble the bundle first";
        core::LaunchOptions options;
        options.dataDir = root_ / "data";
        options.logDir = root_ / "logs";
        fs::create_directories(options.dataDir);
        // A slow start: the service listens only after a while.
        std::ofstream(options.dataDir / "larkspire-standin.json") << R"({"start_delay": 1.5})";
        core::BackendTiming timing;
        timing.startTimeout = 60s;
        timing.pollInterval = 50ms;
        backend_ = std::make_unique<core::Backend>(options, timing);

        defaults_ = std::make_unique<DefaultsStore>(root_ / "defaults.json");
        MainWindowOptions windowOptions;
        windowOptions.dataDir = options.dataDir;
        windowOptions.versionString = "9.8.7";
        windowOptions.websiteDataDir = root_ / "webkit-data";
        windowOptions.websiteCacheDir = root_ / "webkit-cache";
        windowOptions.logFile = backend_->logFile();
        // The bundle's own module (the default folder of the running app).
        windowOptions.webModuleFolder = bundledModuleFolder();
        MainWindowBackend windowBackend{
            [this] { return backend_->token(); },
            [this] { return backend_->baseURL(); },
            [this] { return backend_->isRunning(); },
            [this](const std::string& line) {
                log_.push_back(line);
                backend_->log(line);
            },
        };
        window_ = std::make_unique<MainWindowController>(windowOptions, windowBackend, *defaults_);
        window_->shell().bridge().onCommand = [this](const std::string& c) {
            commands_.push_back(c);
        };
        window_->shell().bridge().setOpenWithSystem(
            [this](const std::string& uri) { opened_.push_back(uri); });
        window_->showWindow();
    }

    void TearDown() override {
        // The window's callbacks use the backend, so the window must go first. The backend may be
        // null if SetUp stopped early.
        window_.reset();
        if (backend_)
            backend_->stopSync(1s);
        // Gives work still queued on the main loop a chance to run before the folder disappears.
        platform::MainQueue::runFor(50ms);
        // The error code form does not throw, so a file that cannot be removed does not fail the
        // test.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Starts the backend and shows its page at the route.
    void startAndLoad(const std::string& route) {
        std::optional<bool> started;
        backend_->start([&](const core::Backend::StartResult& result) { started = result.ok(); });
        ASSERT_EQ(window_->splashStatus(), "正在启动…") << "the splash covers the slow start";
        ASSERT_TRUE(platform::MainQueue::runUntil([&] { return started.has_value(); }, 60s));
        ASSERT_TRUE(*started);
        window_->loadApp(route);
        ASSERT_TRUE(waitFor(
            [&] { return js("!!document.querySelector('.view:not([hidden])')") == "true"; }, 20s));
        ASSERT_TRUE(waitFor([&] { return !webkit_web_view_is_loading(window_->webView()); }, 20s));
    }

    static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        return platform::MainQueue::runUntil(done, limit);
    }

    std::string js(const std::string& script) {
        return larkspire::testing::evaluateScript(window_->webView(), script);
    }

    fs::path root_;
    std::unique_ptr<core::Backend> backend_;
    std::unique_ptr<DefaultsStore> defaults_;
    std::unique_ptr<MainWindowController> window_;
    std::vector<std::string> commands_;
    std::vector<std::string> opened_;
    std::vector<std::string> log_;
};

TEST_F(StandInPageTest, PageCommandsReachTheAppAndTheTestFramesDoNot) {
    startAndLoad("/settings");
    // An empty status means the splash is gone.
    ASSERT_TRUE(waitFor([&] { return !window_->splashStatus(); }, 15s)) << "the splash stayed";
    EXPECT_EQ(js("document.querySelector('[data-command=\"revealData\"]').disabled"), "false");
    // The selector names the view as well as the command, so the click lands on the settings
    // view's button.
    js("document.querySelector('.view[data-view=\"/settings\"] [data-command=\"revealData\"]')"
       ".click(); true");
    ASSERT_TRUE(waitFor([&] { return !commands_.empty(); }, 15s));
    EXPECT_EQ(commands_, (std::vector<std::string>{"revealData"}));
    // This is the versionString given in SetUp, so it shows that the window's options reach the
    // page.
    EXPECT_EQ(js("window.LarkspireDesktop.version"), "\"9.8.7\"");

    // The test mode: a frame of another origin posts on load and 50 ms later.
    js("location.search = '?lk-frame-test=1'; true");
    ASSERT_TRUE(waitFor([&] { return js("window.lkTestFrameLoaded === true") == "true"; }, 20s));
    ASSERT_TRUE(waitFor([&] { return js("window.lkTestFrameHandler === true") == "true"; }, 15s))
        << "the frame had a handler to post to";
    // Ten times the frame's 50 ms delay, so both of its posts have been sent before the next
    // click.
    platform::MainQueue::runFor(500ms);
    js("document.querySelector('.view[data-view=\"/settings\"] [data-command=\"openConfig\"]')"
       ".click(); true");
    ASSERT_TRUE(waitFor([&] { return commands_.size() >= 2; }, 15s));
    platform::MainQueue::runFor(300ms);
    // openConfig was clicked after the frame had posted. If a frame post had got through, it would
    // stand between these two entries or after them.
    EXPECT_EQ(commands_, (std::vector<std::string>{"revealData", "openConfig"}));

    // The marked area of the top bar is a hole in its drag area.
    TitleBarChrome& chrome = window_->shell().chrome();
    ASSERT_TRUE(waitFor(
        [&] {
            // The element and its hole arrive separately, so both are awaited before any point is
            // tested.
            return js("!!document.getElementById('lk-test-no-drag')") == "true" &&
                   chrome.model().holeRects(1).size() >= 2;
        },
        5s));
    // Takes the middle of the marked box: with left 600 and width 80, x is 640. The array comes
    // back as JSON text, which sscanf splits into two numbers.
    const std::string box =
        js("(function () { var r = document.getElementById('lk-test-no-drag')"
           ".getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()");
    double x = 0, y = 0;
    ASSERT_EQ(std::sscanf(box.c_str(), "[%lf,%lf]", &x, &y), 2) << box;
    EXPECT_FALSE(chrome.model().isDragPoint(x, y, chrome.zoom(), false));
    // The counterpart check: a point in the bar away from the hole must still drag, or a bar that
    // never drags would pass.
    EXPECT_TRUE(
        chrome.model().isDragPoint(chrome.model().anchorLeft() + 300, 5, chrome.zoom(), false));

    // An outside link goes to the system and the page stays.
    const std::string page = webkit_web_view_get_uri(window_->webView());
    js("document.getElementById('lk-test-outside').click(); true");
    ASSERT_TRUE(waitFor([&] { return !opened_.empty(); }, 20s));
    // The .invalid domain is reserved and never resolves, so the address cannot reach a real site.
    EXPECT_EQ(opened_, (std::vector<std::string>{"https://larkspire-outside.invalid/research"}));
    EXPECT_EQ(webkit_web_view_get_uri(window_->webView()), page);
}

TEST_F(StandInPageTest, FindBarCountsMatchesOfTheStandInPage) {
    startAndLoad("/help");
    FindBar& find = window_->shell().findBar();
    find.perform(FindBar::showFindInterface);
    // Counts in the page's own text, so the test does not depend on a fixed number. match() gives
    // null when nothing is found, which the empty array turns into 0.
    const std::string expected = js("(document.body.innerText.match(/设置/g) || []).length");
    // With no match in the text, the comparison below could pass without any search having run.
    ASSERT_NE(expected, "0");
    find.setSearchText("设置");
    EXPECT_TRUE(waitFor([&] { return std::to_string(find.matchCount()) == expected; }, 15s))
        << find.matchCount() << " matches, " << expected << " in the text";
    EXPECT_EQ(find.statusText(), "找到 " + expected + " 处");
    // Next and Previous step through the matches; the count stays their total.
    for (int step : {FindBar::nextMatch, FindBar::nextMatch, FindBar::previousMatch}) {
        // Stepping leaves the status text unchanged, so the text cannot show that a step was
        // answered. The counter is read first and must then rise.
        const int before = find.answersSeen();
        find.perform(step);
        ASSERT_TRUE(waitFor([&] { return find.answersSeen() > before; }, 10s)) << step;
        EXPECT_EQ(find.statusText(), "找到 " + expected + " 处") << step;
    }

    // A picture of the window with the stand-in's page.
    find.perform(FindBar::hideFindInterface);
    ASSERT_TRUE(waitFor([&] { return !window_->splashStatus(); }, 15s));
    // Leaves time for the bar to close and the page to be painted before the picture is taken.
    platform::MainQueue::runFor(500ms);
    GtkWidget* top = GTK_WIDGET(window_->window());
    cairo_surface_t* shot =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, gtk_widget_get_allocated_width(top),
                                   gtk_widget_get_allocated_height(top));
    cairo_t* cr = cairo_create(shot);
    // Draws the widget tree into the test's own surface, so other windows on the screen do not get
    // into the picture.
    gtk_widget_draw(top, cr);
    cairo_destroy(cr);
    // Kept under the build folder, because TearDown deletes root_ with everything in it.
    const auto folder = fs::path(LARKSPIRE_BUILD_DIR) / "test-artifacts";
    fs::create_directories(folder);
    // EXPECT lets the test go on after a failed write, so the surface is still released.
    EXPECT_EQ(cairo_surface_write_to_png(shot, (folder / "standin-main-window.png").c_str()),
              CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(shot);
}

}  // namespace
}  // namespace larkspire::web
