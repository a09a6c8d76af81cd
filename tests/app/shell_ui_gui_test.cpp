// The GTK main menu, the About window and the status-bar item on a display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/about_window.h"
#include "app/gtk_main_menu.h"
#include "app/status_item.h"
#include "platform/main_queue.h"
#include "support/gtk_input.h"

namespace larkspire::app {
namespace {

using namespace std::chrono_literals;

// Drives the main menu, the About window and the status item through real GTK widgets, synthetic
// key events and D-Bus calls, then checks the visible widgets and the callbacks that ran. Menu
// tests share a fixture: the menu reads a state struct through one handler and reports chosen
// actions through the other, so a test changes the struct and compares the recorded actions. The
// tray test plays the watcher's part on the session bus. Results that arrive through events are
// awaited with this helper, and each test that waits first binds the main queue to its thread.
bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return platform::MainQueue::runUntil(done, timeout);
}

using larkspire::testing::clipboardText;
using larkspire::testing::menuItemLabelled;
using larkspire::testing::sendKey;

// Holds one menu attached to one main window with a text entry as its content. Tests steer the
// menu by writing state_ and read what it asked for from performed_.
class MainMenuGuiTest : public ::testing::Test {
  protected:
    // Runs once, before the first test of the suite. GTK must be initialised before a widget is
    // made, and the queue must be bound before SetUp waits on it.
    static void SetUpTestSuite() {
        gtk_init(nullptr, nullptr);
        platform::MainQueue::bindToCurrentThread();
    }

    void SetUp() override {
        // The starting state lets reload and restart work, while a zoom of exactly 1 leaves "实际大小"
        // with nothing to do.
        state_.running = true;
        state_.hasMainWindow = true;
        state_.pageZoom = 1;
        // Both handlers capture this, so a later change to state_ is seen at the next query
        // without building a new menu.
        menu_ = std::make_unique<GtkMainMenu>(MenuHandlers{
            [this] { return state_; },
            [this](MenuAction action, int tag) {
                performed_.push_back({action, tag});
            },
        });
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        entry_ = gtk_entry_new();
        gtk_container_add(GTK_CONTAINER(window_), entry_);
        gtk_widget_show_all(window_);
        // Attached after the entry is in place, because the menu puts its bar and the existing
        // content under one parent. The flag true marks the main window, whose bar starts hidden;
        // extra windows pass false.
        menu_->attach(GTK_WINDOW(window_), true);
        gtk_window_present(GTK_WINDOW(window_));
        // Gives the window up to 5 s to be mapped before a test sends it keys.
        wait([this] { return gtk_widget_get_mapped(window_) != FALSE; }, 5s);
    }

    void TearDown() override {
        // The menu goes first, while the window it is attached to still exists.
        menu_.reset();
        gtk_widget_destroy(window_);
    }

    // Asks the window's accelerator groups directly instead of sending a key event, so focus and
    // the hidden bar play no part in finding the accelerator. True means that some accelerator
    // handled the key.
    bool accel(guint key, GdkModifierType mods) {
        return gtk_accel_groups_activate(G_OBJECT(window_), key, mods) != FALSE;
    }

    MenuState state_;
    std::unique_ptr<GtkMainMenu> menu_;
    GtkWidget* window_ = nullptr;
    // A child of window_, destroyed along with it, so TearDown needs no call for it.
    GtkWidget* entry_ = nullptr;
    // Action and tag in the order of the calls; a refused action leaves no entry.
    std::vector<std::pair<MenuAction, int>> performed_;
};

TEST_F(MainMenuGuiTest, AltAndF10RevealTheHiddenBarAndItHidesAfterUse) {
    GtkWidget* bar = menu_->menuBar(GTK_WINDOW(window_));
    ASSERT_NE(bar, nullptr);
    EXPECT_FALSE(gtk_widget_get_visible(bar)) << "the page fills the main window";
    // A GtkWindow holds a single child, so bar and entry can share the window only through a
    // common container.
    EXPECT_EQ(gtk_widget_get_parent(entry_), gtk_widget_get_parent(bar))
        << "the content stays in the window below the bar";

    sendKey(window_, GDK_KEY_PRESS, GDK_KEY_Alt_L, GdkModifierType(0));
    // The state of a key event describes the modifiers just before it, so the release of Alt still
    // carries the Alt mask while the press carries none.
    sendKey(window_, GDK_KEY_RELEASE, GDK_KEY_Alt_L, GDK_MOD1_MASK);
    EXPECT_TRUE(gtk_widget_get_visible(bar));
    // Stands in for the user choosing an item or leaving the menu: ending the menu session is what
    // hides the bar again.
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(bar));
    EXPECT_FALSE(gtk_widget_get_visible(bar));

    // Alt used as a modifier reveals nothing.
    sendKey(window_, GDK_KEY_PRESS, GDK_KEY_Alt_L, GdkModifierType(0));
    // The x between press and release turns the tap into a chord. Without it this sequence is the
    // same as the one above that reveals the bar.
    sendKey(window_, GDK_KEY_PRESS, GDK_KEY_x, GDK_MOD1_MASK);
    sendKey(window_, GDK_KEY_RELEASE, GDK_KEY_Alt_L, GDK_MOD1_MASK);
    EXPECT_FALSE(gtk_widget_get_visible(bar));

    // F10 works on the press alone; no release is sent.
    sendKey(window_, GDK_KEY_PRESS, GDK_KEY_F10, GdkModifierType(0));
    EXPECT_TRUE(gtk_widget_get_visible(bar));
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(bar));
    EXPECT_FALSE(gtk_widget_get_visible(bar));
}

TEST_F(MainMenuGuiTest, AcceleratorsWorkWhileTheBarIsHiddenAndValidateFirst) {
    // Two keys lead to zoom in, since on many layouts the plus sign needs Shift and the unshifted
    // key sends equal. Each adds its own zoomIn entry.
    EXPECT_TRUE(accel(GDK_KEY_equal, GDK_CONTROL_MASK));
    EXPECT_TRUE(accel(GDK_KEY_plus, GDK_CONTROL_MASK));
    EXPECT_TRUE(accel(GDK_KEY_r, GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK)));
    EXPECT_TRUE(accel(GDK_KEY_F11, GdkModifierType(0)));
    // At zoom 1 "实际大小" is disabled: its key does nothing.
    accel(GDK_KEY_0, GDK_CONTROL_MASK);
    // No refresh() follows this change, so the key must be validated against the state at the
    // moment it is pressed. The single actualSize entry expected below comes from the second
    // press, at 1.1.
    state_.pageZoom = 1.1;
    accel(GDK_KEY_0, GDK_CONTROL_MASK);
    // Without a running backend the restart key does nothing.
    state_.running = false;
    accel(GDK_KEY_r, GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK));
    // Seven presses, five entries: Ctrl+0 at zoom 1 and the restart key after the backend stopped
    // are missing. Comparing the whole vector also checks the order and that nothing ran twice.
    const std::vector<std::pair<MenuAction, int>> expected = {
        {MenuAction::zoomIn, 0},         {MenuAction::zoomIn, 0},
        {MenuAction::restartBackend, 0}, {MenuAction::toggleMainFullScreen, 0},
        {MenuAction::actualSize, 0},
    };
    EXPECT_EQ(performed_, expected);
}

TEST_F(MainMenuGuiTest, ItemsFollowTheStateOnRefresh) {
    GtkWidget* bar = menu_->menuBar(GTK_WINDOW(window_));
    // Found by its label before the state changes. The same widget is relabelled later, so a
    // search for the old text would then fail.
    GtkWidget* fullScreen = menuItemLabelled(bar, "进入全屏");
    GtkWidget* reload = menuItemLabelled(bar, "重新载入");
    ASSERT_NE(fullScreen, nullptr);
    ASSERT_NE(reload, nullptr);
    EXPECT_TRUE(gtk_widget_get_sensitive(reload));
    state_.fullScreen = true;
    state_.running = false;
    // One refresh has to carry both changes to the existing widgets: the new label and the
    // greyed-out reload item.
    menu_->refresh();
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(fullScreen)), "退出全屏");
    EXPECT_FALSE(gtk_widget_get_sensitive(reload));
    // These labels belong to the macOS application menu; a null result means that the GTK bar has
    // no such item.
    EXPECT_EQ(menuItemLabelled(bar, "服务"), nullptr);
    EXPECT_EQ(menuItemLabelled(bar, "隐藏其他"), nullptr);
}

TEST_F(MainMenuGuiTest, EditKeysActOnTheFocusedEntry) {
    gtk_entry_set_text(GTK_ENTRY(entry_), "研究报告");
    gtk_widget_grab_focus(entry_);
    // Offsets count characters, not bytes: 0 to 2 selects "研究", although it takes six bytes in
    // UTF-8.
    gtk_editable_select_region(GTK_EDITABLE(entry_), 0, 2);
    EXPECT_TRUE(accel(GDK_KEY_c, GDK_CONTROL_MASK));
    EXPECT_EQ(clipboardText(), "研究");
    EXPECT_TRUE(accel(GDK_KEY_a, GDK_CONTROL_MASK));
    // Starts from -1, which is no valid selection bound, so values left unwritten cannot pass the
    // checks.
    int start = -1, end = -1;
    gtk_editable_get_selection_bounds(GTK_EDITABLE(entry_), &start, &end);
    EXPECT_EQ(start, 0);
    // Four characters, so the selection reaches the end of "研究报告".
    EXPECT_EQ(end, 4);
    EXPECT_TRUE(performed_.empty()) << "edit items are not the application's";
}

// A web view is not a GtkEditable, so copying takes another route than in the entry test: the key
// must end in WebKit's own editing command, whose result arrives later from the web process.
TEST_F(MainMenuGuiTest, CopyReachesTheWebViewsEditingCommand) {
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(other), view);
    gtk_widget_show_all(other);
    // The same menu object now serves a second window, attached as an extra one.
    menu_->attach(GTK_WINDOW(other), false);
    bool loaded = false;
    // The plus sign turns the captureless lambda into a plain function pointer, as G_CALLBACK
    // needs. The flag travels as user data and outlives the view, which is destroyed at the end of
    // the test.
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                         if (event == WEBKIT_LOAD_FINISHED)
                             *static_cast<bool*>(done) = true;
                     }),
                     &loaded);
    // Loading returns at once and finishes through events. Selecting before the finished signal
    // could find no text.
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<p id=p>持仓明细</p>", "http://127.0.0.1/");
    ASSERT_TRUE(wait([&] { return loaded; }, 20s));
    gtk_widget_grab_focus(view);
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view),
                                            WEBKIT_EDITING_COMMAND_SELECT_ALL);
    // Puts a known other text on the clipboard, so a match below must come from this copy. The -1
    // tells GTK to measure the string itself.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "before", -1);
    ASSERT_TRUE(gtk_accel_groups_activate(G_OBJECT(other), GDK_KEY_c, GDK_CONTROL_MASK));
    // The accelerator returns before WebKit has filled the clipboard, so the content is polled.
    EXPECT_TRUE(wait([] { return clipboardText() == "持仓明细"; }, 10s)) << clipboardText();
    EXPECT_NE(menu_->menuBar(GTK_WINDOW(other)), nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(menu_->menuBar(GTK_WINDOW(other))))
        << "extra windows show their bar";
    // The menu outlives this window, so it must let go of it before the window is destroyed.
    menu_->detach(GTK_WINDOW(other));
    gtk_widget_destroy(other);
}

TEST(AboutWindowGuiTest, ContentSizeLinkAndEscape) {
    gtk_init(nullptr, nullptr);
    platform::MainQueue::bindToCurrentThread();
    // An empty build number drops the brackets as well, leaving no empty pair behind.
    EXPECT_EQ(aboutVersionLine("1.2.0", ""), "版本 1.2.0");
    EXPECT_EQ(aboutVersionLine("1.2.0", "45"), "版本 1.2.0（45）");
    // Short content still gets 320, the same bound that is checked on the real window below; 300.5
    // gives a whole number of pixels, 377.
    EXPECT_EQ(aboutWindowHeight(100), 320);
    EXPECT_EQ(aboutWindowHeight(300.5), 377);

    AboutWindowController about("数据目录：~/R", "/home/u/R");
    int manual = 0;
    gtk_button_clicked(GTK_BUTTON(about.manualLink()));
    // Set after construction and after a first click, so the button must look the callback up when
    // it is clicked.
    about.onManual = [&] { ++manual; };
    gtk_button_clicked(GTK_BUTTON(about.manualLink()));
    EXPECT_EQ(manual, 1) << "nothing while onManual is absent, then once";

    about.showWindow();
    ASSERT_TRUE(
        wait([&] { return gtk_widget_get_mapped(GTK_WIDGET(about.window())) != FALSE; }, 5s));
    // The size is read from the request on the window's single child, which does not depend on how
    // a window manager sizes the window.
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(about.window()));
    int width = 0, height = 0;
    gtk_widget_get_size_request(content, &width, &height);
    EXPECT_EQ(width, 380);
    EXPECT_GE(height, 320);
    // Escape hides the window without destroying it: the same pointer is used right after, and
    // showWindow() brings it back.
    sendKey(GTK_WIDGET(about.window()), GDK_KEY_PRESS, GDK_KEY_Escape, GdkModifierType(0));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(about.window())));
    // Moves the hidden window into a corner, so a show that kept the old position would be
    // noticed.
    gtk_window_move(about.window(), 3, 5);
    about.showWindow();
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(about.window()))) << "the same window again";
    int x = 0, y = 0;
    gtk_window_get_position(about.window(), &x, &y);
    EXPECT_NE(std::make_pair(x, y), std::make_pair(3, 5)) << "centred again when shown";
    // Ctrl+period is a second key for closing, handled like Escape.
    sendKey(GTK_WIDGET(about.window()), GDK_KEY_PRESS, GDK_KEY_period, GDK_CONTROL_MASK);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(about.window())));
}

// Nothing here waits for events or for a watcher on the bus: the entry list and the GTK menu must
// be right as soon as the calls return.
TEST(StatusItemGuiTest, WithoutATrayHostTheMenuStillFollowsTheState) {
    gtk_init(nullptr, nullptr);
    bool running = false;
    StatusItemController item("数据目录：~/R", [&] { return running; });
    EXPECT_EQ(item.title(), "Larkspire\n数据目录：~/R");
    // Asserted, not merely expected, because the lines below index the list. Entry 4 is the
    // restart item, as its activation further down shows.
    ASSERT_EQ(item.entries().size(), 7u);
    EXPECT_EQ(item.entries()[0].title, "Larkspire 正在启动…");
    EXPECT_FALSE(item.entries()[4].enabled);

    // The flag changes before setStateText() is called, so the update that follows can already
    // read the new value through the callback.
    running = true;
    item.setStateText("Larkspire 运行中");
    EXPECT_EQ(item.stateText(), "Larkspire 运行中");
    EXPECT_TRUE(item.entries()[4].enabled);
    // The list belongs to the caller but the widgets in it do not, hence g_list_free() at the end
    // and no unref. Positions match those in entries().
    GList* children = gtk_container_get_children(GTK_CONTAINER(item.menu()));
    ASSERT_EQ(g_list_length(children), 7u);
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(g_list_nth_data(children, 0))),
                 "Larkspire 运行中");
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(g_list_nth_data(children, 4))));
    int restarts = 0;
    item.onRestart = [&] { ++restarts; };
    gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(children, 4)));
    EXPECT_EQ(restarts, 1);
    g_list_free(children);
}

}  // namespace
}  // namespace larkspire::app

namespace larkspire::app {
namespace {

// A minimal StatusNotifierWatcher on the test's session bus: it records the
// items that register, as a tray host's watcher would.
class StatusWatcher {
  public:
    // Without a session bus it stops early with connection_ null and the other members at zero,
    // which the test reports and the destructor copes with.
    StatusWatcher() {
        // GLib shares one session connection per process, so an item that registers over it from
        // here has this connection's unique name as its sender.
        connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!connection_)
            return;
        static const char* kXml =
            "<node><interface name='org.kde.StatusNotifierWatcher'>"
            "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
            "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
            "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
            "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
            "<property name='ProtocolVersion' type='i' access='read'/>"
            "</interface></node>";
        info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
               const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
               gpointer data) {
                auto* self = static_cast<StatusWatcher*>(data);
                if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
                    const gchar* service = nullptr;
                    // "&s" borrows the string from the parameters; the pair stored next makes its
                    // own copy, which stays valid after the call.
                    g_variant_get(parameters, "(&s)", &service);
                    self->registered.push_back({sender, service});
                }
                // Answers every method, RegisterStatusNotifierHost included. A call without a
                // reply would keep its sender waiting until it timed out.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
               GError**, gpointer) -> GVariant* {
                // Claims that a host is present, so an item that asks finds a tray, although
                // nothing here draws one.
                if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
                    return g_variant_new_boolean(TRUE);
                if (g_strcmp0(property, "ProtocolVersion") == 0)
                    return g_variant_new_int32(0);
                // What remains of the declared properties is the item list, answered as an empty
                // string array to match its type "as".
                return g_variant_new_strv(nullptr, 0);
            },
            nullptr,
            {}};
        // The object is exported before the name is requested, so a client that reacts to the name
        // finds the object in place.
        object_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                                    info_->interfaces[0], &vtable, this, nullptr,
                                                    nullptr);
        // Owning a name is asynchronous: the callback sets owned once the main loop runs, so
        // callers must wait for it.
        owner_ = g_bus_own_name_on_connection(
            connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer data) {
                static_cast<StatusWatcher*>(data)->owned = true;
            },
            nullptr, this, nullptr);
    }
    // Undoes the constructor in reverse, skipping what was never made. Both registrations hold a
    // pointer to this object and must end before it does.
    ~StatusWatcher() {
        if (owner_)
            g_bus_unown_name(owner_);
        if (object_)
            g_dbus_connection_unregister_object(connection_, object_);
        if (info_)
            g_dbus_node_info_unref(info_);
        if (connection_)
            g_object_unref(connection_);
    }
    // Borrowed: the reference stays with the watcher.
    GDBusConnection* connection() const { return connection_; }

    bool owned = false;
    std::vector<std::pair<std::string, std::string>> registered;  // sender, service

  private:
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    guint object_ = 0;
    guint owner_ = 0;
};

TEST(StatusItemGuiTest, RegistersWithATrayWatcherAndCarriesTheTooltipTitle) {
    gtk_init(nullptr, nullptr);
    platform::MainQueue::bindToCurrentThread();
    StatusWatcher watcher;
    ASSERT_NE(watcher.connection(), nullptr) << "needs a session bus (dbus-run-session)";
    // The name must be owned before the item is made, so that the item finds a watcher at its
    // first attempt.
    ASSERT_TRUE(wait([&] { return watcher.owned; }, 5s));

    StatusItemController item(std::nullopt, [] { return false; });
    // Other programs on the same bus (the application under other tests)
    // may register too: take this process's item.
    const std::string self = g_dbus_connection_get_unique_name(watcher.connection());
    // Searches afresh on each call, since a new registration can reallocate the vector and
    // invalidate an older iterator.
    auto mine = [&] {
        return std::find_if(watcher.registered.begin(), watcher.registered.end(),
                            [&](const auto& entry) { return entry.first == self; });
    };
    ASSERT_TRUE(wait([&] { return mine() != watcher.registered.end(); }, 10s))
        << "the item never registered with the watcher";
    // Copies the pair, so later registrations that grow the vector cannot disturb it.
    const auto [sender, service] = *mine();
    // An item may register with an object path or with a bus name. A text starting with "/" is
    // used as the path; anything else, an empty one included, falls back to the fixed path.
    const std::string path = service.empty() || service[0] != '/'
                                 ? "/org/ayatana/NotificationItem/com_quendal_larkspire"
                                 : service;
    // The item is served on this thread's connection: ask asynchronously.
    struct Reply {
        bool done = false;
        GVariant* value = nullptr;
    } reply;
    g_dbus_connection_call(
        watcher.connection(), sender.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* r = static_cast<Reply*>(data);
            // Gives the caller a reference to the reply, or null when the call failed, which the
            // assertion below turns into a message.
            r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            r->done = true;
        },
        &reply);
    // The reply struct lives on this stack. The call itself gives up after 5 s, so its callback
    // has run well before this wait of 10 s ends.
    ASSERT_TRUE(wait([&] { return reply.done; }, 10s));
    ASSERT_NE(reply.value, nullptr) << "no item at " << path << " (service " << service << ")";
    GVariant* inner = nullptr;
    // Unpacking "v" yields a new reference, so the inner value and the reply are each released.
    g_variant_get(reply.value, "(v)", &inner);
    EXPECT_STREQ(g_variant_get_string(inner, nullptr), "Larkspire");
    g_variant_unref(inner);
    g_variant_unref(reply.value);
}

}  // namespace
}  // namespace larkspire::app
