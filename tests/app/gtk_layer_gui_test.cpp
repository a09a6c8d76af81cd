// The GTK alert presenter and the session-bus hand-over, on the display.
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <array>

#include "app/gtk_alerts.h"
#include "app/gtk_desktop.h"
#include "platform/child_process.h"
#include "platform/main_queue.h"

namespace larkspire::app {
namespace {

using namespace std::chrono_literals;

GtkWidget* dialogTitled(const std::string& title) {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (GTK_IS_DIALOG(window) && gtk_window_get_title(window) &&
            title == gtk_window_get_title(window)) {
            found = GTK_WIDGET(window);
        }
    }
    g_list_free(windows);
    return found;
}

class GtkLayerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!platform::environmentValue("DISPLAY"))
            GTEST_SKIP() << "needs a display (xvfb-run)";
        platform::MainQueue::bindToCurrentThread();
        gtk_init(nullptr, nullptr);
        parent = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_widget_show(GTK_WIDGET(parent));
    }
    void TearDown() override {
        if (parent)
            gtk_widget_destroy(GTK_WIDGET(parent));
    }
    AlertSpec content(const std::string& message,
                      std::optional<std::size_t> cancel = std::nullopt) {
        return {AlertSpec::Style::warning,
                message,
                "details",
                {"重新启动", "继续等待", "查看日志"},
                cancel};
    }
    // Escape on the dialog, as the keyboard sends it.
    static void pressEscape(GtkWidget* dialog) { g_signal_emit_by_name(dialog, "close"); }

    GtkWindow* parent = nullptr;
    GtkAlertPresenter presenter;
    std::vector<int> answers;
};

TEST_F(GtkLayerTest, ButtonsAnswerInOrderAndTheFirstIsTheDefault) {
    presenter.runModal(content("modal-order"), [this](int r) { answers.push_back(r); });
    platform::MainQueue::runFor(100ms);
    GtkWidget* dialog = dialogTitled("modal-order");
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), kFirstButton);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(first)), "重新启动");
    EXPECT_TRUE(gtk_widget_has_default(first));
    gtk_button_clicked(
        GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), kThirdButton)));
    platform::MainQueue::runFor(50ms);
    EXPECT_THAT(answers, ::testing::ElementsAre(kThirdButton));
    EXPECT_EQ(dialogTitled("modal-order"), nullptr);
}

TEST_F(GtkLayerTest, EscapeAnswersOnlyWhereAButtonIsNamedForIt) {
    presenter.runModal(content("no-cancel"), [this](int r) { answers.push_back(r); });
    platform::MainQueue::runFor(100ms);
    GtkWidget* dialog = dialogTitled("no-cancel");
    ASSERT_NE(dialog, nullptr);
    pressEscape(dialog);
    platform::MainQueue::runFor(50ms);
    EXPECT_TRUE(answers.empty());
    ASSERT_NE(dialogTitled("no-cancel"), nullptr) << "still shown";
    gtk_button_clicked(
        GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), kFirstButton)));

    auto sheet =
        presenter.showSheet(content("with-cancel", 1), GtkAlertPresenter::nativeWindow(parent),
                            [this](int r) { answers.push_back(r); });
    platform::MainQueue::runFor(100ms);
    GtkWidget* sheetDialog = dialogTitled("with-cancel");
    ASSERT_NE(sheetDialog, nullptr);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(sheetDialog)), parent);
    EXPECT_EQ(gtk_window_get_group(GTK_WINDOW(sheetDialog)), gtk_window_get_group(parent));
    EXPECT_NE(gtk_window_get_group(GTK_WINDOW(sheetDialog)), gtk_window_get_group(nullptr))
        << "modal only in its own group";
    pressEscape(sheetDialog);
    platform::MainQueue::runFor(50ms);
    EXPECT_THAT(answers, ::testing::ElementsAre(kFirstButton, kSecondButton));
    EXPECT_FALSE(sheet->isShown());
}

TEST_F(GtkLayerTest, SheetEndedFromCodeAnswersAbortOnce) {
    auto sheet = presenter.showSheet(content("ended"), GtkAlertPresenter::nativeWindow(parent),
                                     [this](int r) { answers.push_back(r); });
    platform::MainQueue::runFor(100ms);
    ASSERT_TRUE(sheet->isShown());
    sheet->end();
    sheet->end();
    platform::MainQueue::runFor(50ms);
    EXPECT_THAT(answers, ::testing::ElementsAre(kAbortResponse));
    EXPECT_EQ(dialogTitled("ended"), nullptr);
}

TEST_F(GtkLayerTest, ShowMainWindowSignalReachesOnlyTheAddressedProcess) {
    if (!platform::environmentValue("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs a session bus";
    std::vector<std::string> log;
    ShowMainWindowChannel receiver([&](const std::string& l) { log.push_back(l); });
    int mine = 0;
    receiver.observe(::getpid(), [&] { ++mine; });
    ShowMainWindowChannel sender([&](const std::string& l) { log.push_back(l); });
    sender.post(::getpid() + 100000);
    sender.post(::getpid());
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return mine > 0; }, 5s));
    platform::MainQueue::runFor(200ms);
    EXPECT_EQ(mine, 1);
    EXPECT_TRUE(log.empty());
}

TEST_F(GtkLayerTest, QuitSignalsRunTheQuitOnTheMainLoop) {
    int quits = 0;
    installQuitSignals([&] { ++quits; });
    ::kill(::getpid(), SIGHUP);
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return quits == 1; }, 5s));
    ::kill(::getpid(), SIGTERM);
    ::kill(::getpid(), SIGINT);
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return quits == 3; }, 5s));
}

TEST_F(GtkLayerTest, SleepAndWakeComeFromLogind) {
    // A stand-in logind on a bus of its own: the session bus, named as the system bus.
    const auto address = platform::environmentValue("DBUS_SESSION_BUS_ADDRESS");
    if (!address)
        GTEST_SKIP() << "needs a session bus";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address->c_str(), 1);
    GError* error = nullptr;
    GDBusConnection* logind = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(logind, nullptr) << (error ? error->message : "");
    bool owned = false;
    const guint owner = g_bus_own_name_on_connection(
        logind, "org.freedesktop.login1", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer data) { *static_cast<bool*>(data) = true; },
        nullptr, &owned, nullptr);
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return owned; }, 5s));

    std::vector<std::string> events;
    SleepObserver observer([&] { events.push_back("sleep"); }, [&] { events.push_back("wake"); });
    platform::MainQueue::runFor(200ms);
    for (const gboolean sleeping : std::array<gboolean, 2>{TRUE, FALSE}) {
        g_dbus_connection_emit_signal(logind, nullptr, "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "PrepareForSleep",
                                      g_variant_new("(b)", sleeping), nullptr);
    }
    g_dbus_connection_flush_sync(logind, nullptr, nullptr);
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return events.size() >= 2; }, 5s));
    EXPECT_THAT(events, ::testing::ElementsAre("sleep", "wake"));
    g_bus_unown_name(owner);
    g_object_unref(logind);
}

}  // namespace
}  // namespace larkspire::app
