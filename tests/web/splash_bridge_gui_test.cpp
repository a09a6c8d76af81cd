// The splash's status clock and fade, and the bridge's handling of the
// module's user messages (versions, shapes, senders), on GTK widgets.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/main_queue.h"
#include "web/motion.h"
#include "web/splash_view.h"
#include "web/web_bridge.h"
#include "web/web_extension/desktop_message_protocol.h"

namespace larkspire::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Tests the splash view and the web bridge directly, without loading a page. The splash tests pass
// future times to tick() in place of waiting, while the fade runs on the real main loop. The
// bridge tests build the variants that the web module would send, hand them to receiveUserMessage
// and then look at what reached the command, region and log callbacks. A true result there means
// the message was taken, not that its command ran.
class SplashViewTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        gtk_init(nullptr, nullptr);
        platform::MainQueue::bindToCurrentThread();
    }
};

TEST_F(SplashViewTest, HintsReplaceAHintedStatusAfterTenAndFortySeconds) {
    SplashView splash;
    EXPECT_EQ(splash.statusText(), "正在启动…");
    // Nobody set a status: the hints count from construction.
    splash.tick(Clock::now() + 11s);
    EXPECT_EQ(splash.statusText(), kSlowHint);

    // Taken just before setStatus, so the status's own start is a moment later. The 200 ms over
    // the ten seconds, and 41 in place of 40, leave room for that difference.
    const auto set = Clock::now();
    splash.setStatus("正在载入界面…", true);
    // One second short of the first threshold, so the status must still stand. This also shows
    // that setStatus restarted the count, since the 11-second tick had already brought up the
    // hint.
    splash.tick(set + 9s);
    EXPECT_EQ(splash.statusText(), "正在载入界面…");
    splash.tick(set + 10s + 200ms);
    EXPECT_EQ(splash.statusText(), kSlowHint);
    splash.tick(set + 41s);
    EXPECT_EQ(splash.statusText(), kVerySlowHint);

    // Without hints the text stays, and replaces a hint already shown.
    splash.setStatus("正在切换到导入的数据…", false);
    EXPECT_EQ(splash.statusText(), "正在切换到导入的数据…");
    // Ten minutes is far past both thresholds, so an unchanged text shows that the false flag
    // turns the hints off.
    splash.tick(set + 600s);
    EXPECT_EQ(splash.statusText(), "正在切换到导入的数据…");
}

TEST_F(SplashViewTest, DismissFadesThenRunsTheCompletionAfterHiding) {
    GtkWidget* window = gtk_offscreen_window_new();
    auto splash = std::make_unique<SplashView>();
    gtk_container_add(GTK_CONTAINER(window), splash->widget());
    gtk_widget_show_all(window);
    EXPECT_TRUE(splash->isGliding());

    bool done = false;
    bool hiddenWhenDone = false;
    const auto start = Clock::now();
    // The duration is in seconds. The completion refers to the local splash, which therefore has
    // to live until done is set.
    splash->dismiss(1.0, [&] {
        done = true;
        // Visibility is sampled inside the completion, because checking it afterwards would not
        // show which came first.
        hiddenWhenDone = !gtk_widget_get_visible(splash->widget());
    });
    EXPECT_FALSE(splash->isGliding()) << "the bar stops with the fade";
    // Some frame of the fade shows the splash partly faded before it is done
    // (waiting for it rather than sampling at a fixed time: frames come late on
    // a busy machine).
    ASSERT_TRUE(platform::MainQueue::runUntil(
        [&] { return done || gtk_widget_get_opacity(splash->widget()) < 1.0; }, 5s));
    // The wait above also ends when done is set. This check tells a partly faded frame from a fade
    // that was skipped or already over.
    EXPECT_FALSE(done);
    const double midway = gtk_widget_get_opacity(splash->widget());
    EXPECT_GT(midway, 0.0);
    EXPECT_LT(midway, 1.0);
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return done; }, 5s));
    EXPECT_TRUE(hiddenWhenDone);
    // start was taken before dismiss, so a full fade cannot measure less than the requested
    // second.
    EXPECT_GE(Clock::now() - start, 1000ms);
    splash.reset();
    gtk_widget_destroy(window);
}

// ---- The module's messages ----------------------------------------------------------

class BridgeMessageTest : public ::testing::Test {
  protected:
    // The first hook gives port 8123, which the page addresses in the tests below match, so the
    // port is not what gets a post refused.
    BridgeMessageTest()
        : bridge_(WebBridge::Hooks{[] { return 8123; },
                                   [this](const std::string& line) { log_.push_back(line); },
                                   [](const std::string&) {}}) {
        bridge_.onCommand = [this](const std::string& command) { commands_.push_back(command); };
        bridge_.onRegions = [this](const Regions& regions) { regions_.push_back(regions); };
    }

    // As the module sends it; the view is none, so it is never the main one.
    bool post(unsigned version, bool mainFrame, const char* uri, const char* body) {
        // ref_sink turns the floating variant into one this helper owns, so it stays valid through
        // the call and is released exactly once afterwards.
        GVariant* parameters = g_variant_ref_sink(g_variant_new(
            DesktopMessageProtocol::postSignature, version, mainFrame ? TRUE : FALSE, uri, body));
        const bool handled =
            bridge_.receiveUserMessage(nullptr, DesktopMessageProtocol::post, parameters);
        g_variant_unref(parameters);
        return handled;
    }

    WebBridge bridge_;
    std::vector<std::string> log_;
    std::vector<std::string> commands_;
    std::vector<Regions> regions_;
};

TEST_F(BridgeMessageTest, NoViewButTheMainOneIsEverAccepted) {
    // The version is current, the frame is the main one and the address has the bridge's port. The
    // null view is the one thing wrong, and it is enough to stop the command.
    EXPECT_TRUE(post(DesktopMessageProtocol::version, true, "http://127.0.0.1:8123/",
                     R"({"type":"openConfig"})"));
    EXPECT_TRUE(commands_.empty());
    EXPECT_TRUE(log_.empty()) << "refused posts leave no trace";
}

TEST_F(BridgeMessageTest, AStaleModuleIsLoggedOnceAndRefused) {
    EXPECT_TRUE(post(DesktopMessageProtocol::version + 1, true, "http://127.0.0.1:8123/",
                     R"({"type":"openConfig"})"));
    // The hello carries the same wrong version as the post before it, yet the log must still hold
    // a single line.
    GVariant* hello = g_variant_ref_sink(
        g_variant_new(DesktopMessageProtocol::helloSignature, DesktopMessageProtocol::version + 1));
    EXPECT_TRUE(bridge_.receiveUserMessage(nullptr, DesktopMessageProtocol::hello, hello));
    g_variant_unref(hello);
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_NE(log_[0].find("版本不符"), std::string::npos) << log_[0];
    EXPECT_TRUE(commands_.empty());
}

TEST_F(BridgeMessageTest, MessagesOfOtherNamesAndShapesAreLeftAlone) {
    // This tuple has a version and a body but lacks the frame flag and the address. It is still
    // taken as handled because the name is the bridge's own; under another name the same variant
    // is left to others.
    GVariant* wrongShape = g_variant_ref_sink(
        g_variant_new("(us)", DesktopMessageProtocol::version, R"({"type":"openConfig"})"));
    EXPECT_TRUE(bridge_.receiveUserMessage(nullptr, DesktopMessageProtocol::post, wrongShape));
    EXPECT_FALSE(bridge_.receiveUserMessage(nullptr, "other.message", wrongShape));
    g_variant_unref(wrongShape);
    GVariant* notATuple = g_variant_ref_sink(g_variant_new_string("openConfig"));
    EXPECT_TRUE(bridge_.receiveUserMessage(nullptr, DesktopMessageProtocol::post, notATuple));
    g_variant_unref(notATuple);
    // A message may arrive with no parameters at all, so null must be handled without being read.
    EXPECT_TRUE(bridge_.receiveUserMessage(nullptr, DesktopMessageProtocol::post, nullptr));
    EXPECT_TRUE(commands_.empty());
    EXPECT_TRUE(regions_.empty());
    // The three malformed posts share one log line between them, in keeping with the once-only
    // warning for stale modules.
    EXPECT_EQ(log_.size(), 1u) << "a message without a version counts as a stale module";
}

}  // namespace
}  // namespace larkspire::web
