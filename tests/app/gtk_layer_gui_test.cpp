// The GTK alert presenter and the session-bus hand-over, on the display.
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/fake_bus_service.h"
#include "app/gtk_alerts.h"
#include "app/gtk_desktop.h"
#include "platform/child_process.h"
#include "platform/main_queue.h"
#include "support/gtk_input.h"

namespace larkspire::app {
namespace {

using namespace std::chrono_literals;

using larkspire::testing::dialogTitled;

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
    core::AlertSpec content(const std::string& message,
                            std::optional<std::size_t> cancel = std::nullopt) {
        return {core::AlertSpec::Style::warning,
                message,
                "details",
                {"重新启动", "继续等待", "查看日志"},
                cancel};
    }
    // Escape on the dialog, as the keyboard sends it.
    static void pressEscape(GtkWidget* dialog) { g_signal_emit_by_name(dialog, "close"); }
    // Turns the main loop until the dialog of that title is mapped.
    bool shows(const char* title) {
        return platform::MainQueue::runUntil(
            [&] {
                GtkWidget* dialog = dialogTitled(title);
                return dialog && gtk_widget_get_mapped(dialog);
            },
            std::chrono::seconds(10));
    }

    GtkWindow* parent = nullptr;
    GtkAlertPresenter presenter;
    // Responses in the order they arrived. Comparing the full list also catches an answer that
    // comes twice.
    std::vector<int> answers;
};

TEST_F(GtkLayerTest, ButtonsAnswerInOrderAndTheFirstIsTheDefault) {
    presenter.runModal(content("modal-order"), [this](int r) { answers.push_back(r); });
    ASSERT_TRUE(shows("modal-order"));
    GtkWidget* dialog = dialogTitled("modal-order");
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), core::kFirstButton);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(first)), "重新启动");
    EXPECT_TRUE(gtk_widget_has_default(first));
    gtk_button_clicked(
        GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), core::kThirdButton)));
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return !answers.empty(); }, 10s));
    EXPECT_THAT(answers, ::testing::ElementsAre(core::kThirdButton));
    EXPECT_EQ(dialogTitled("modal-order"), nullptr);
}

TEST_F(GtkLayerTest, EscapeAnswersOnlyWhereAButtonIsNamedForIt) {
    presenter.runModal(content("no-cancel"), [this](int r) { answers.push_back(r); });
    ASSERT_TRUE(shows("no-cancel"));
    GtkWidget* dialog = dialogTitled("no-cancel");
    ASSERT_NE(dialog, nullptr);
    pressEscape(dialog);
    platform::MainQueue::runFor(50ms);
    EXPECT_TRUE(answers.empty());
    ASSERT_NE(dialogTitled("no-cancel"), nullptr) << "still shown";
    gtk_button_clicked(
        GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), core::kFirstButton)));

    auto sheet =
        presenter.showSheet(content("with-cancel", 1), GtkAlertPresenter::nativeWindow(parent),
                            [this](int r) { answers.push_back(r); });
    ASSERT_TRUE(shows("with-cancel"));
    GtkWidget* sheetDialog = dialogTitled("with-cancel");
    ASSERT_NE(sheetDialog, nullptr);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(sheetDialog)), parent);
    EXPECT_EQ(gtk_window_get_group(GTK_WINDOW(sheetDialog)), gtk_window_get_group(parent));
    EXPECT_NE(gtk_window_get_group(GTK_WINDOW(sheetDialog)), gtk_window_get_group(nullptr))
        << "modal only in its own group";
    pressEscape(sheetDialog);
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return answers.size() >= 2; }, 10s));
    EXPECT_THAT(answers, ::testing::ElementsAre(core::kFirstButton, core::kSecondButton));
    EXPECT_FALSE(sheet->isShown());
}

TEST_F(GtkLayerTest, SheetEndedFromCodeAnswersAbortOnce) {
    auto sheet = presenter.showSheet(content("ended"), GtkAlertPresenter::nativeWindow(parent),
                                     [this](int r) { answers.push_back(r); });
    ASSERT_TRUE(shows("ended"));
    ASSERT_TRUE(sheet->isShown());
    sheet->end();
    sheet->end();
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return !answers.empty(); }, 10s));
    platform::MainQueue::runFor(50ms);  // a second answer would come by now
    EXPECT_THAT(answers, ::testing::ElementsAre(core::kAbortResponse));
    EXPECT_EQ(dialogTitled("ended"), nullptr);
}

TEST_F(GtkLayerTest, ShowMainWindowSignalReachesOnlyTheAddressedProcess) {
    if (!platform::environmentValue("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs a session bus";
    // Both channels log to this one list, so finding it empty at the end covers the sender and the
    // receiver.
    std::vector<std::string> log;
    ShowMainWindowChannel receiver([&](const std::string& l) { log.push_back(l); });
    int mine = 0;
    receiver.observe(::getpid(), [&] { ++mine; });
    ShowMainWindowChannel sender([&](const std::string& l) { log.push_back(l); });
    // The foreign pid is posted first. If the receiver did not compare pids, this signal would be
    // counted as well and the final count would be 2 instead of 1.
    sender.post(::getpid() + 100000);
    sender.post(::getpid());
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return mine > 0; }, 5s));
    // Leaves time for a late or repeated delivery before the count is checked for exactly one.
    platform::MainQueue::runFor(200ms);
    EXPECT_EQ(mine, 1);
    EXPECT_TRUE(log.empty());
}

TEST_F(GtkLayerTest, QuitSignalsRunTheQuitOnTheMainLoop) {
    std::vector<int> quits;
    // The handler pushes to a plain vector, which is sound only because the quit runs from the
    // main loop and not inside the signal handler itself.
    installQuitSignals([&](int signo) { quits.push_back(signo); });
    ::kill(::getpid(), SIGHUP);
    // Each signal is waited for before the next is sent. Different signals pending together have
    // no promised order, and the final comparison depends on the order.
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return quits.size() == 1; }, 5s));
    EXPECT_EQ(quits[0], SIGHUP);
    ::kill(::getpid(), SIGTERM);
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return quits.size() == 2; }, 5s));
    ::kill(::getpid(), SIGINT);
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return quits.size() == 3; }, 5s));
    // Each source tells its own signal: a log-out is told from a Ctrl+C by it.
    EXPECT_EQ(quits, (std::vector<int>{SIGHUP, SIGTERM, SIGINT}));
    // The display of the test is there.
    EXPECT_FALSE(displayConnectionLost());
}

// A stand-in logind on a private bus of its own, which stands in for the system
// bus (tests running beside it cannot take its name). It answers on a thread of
// its own, since the observer calls Inhibit synchronously from the main thread.
// Its Inhibit hands out the write end of a pipe, so the test sees when the
// inhibitor is let go.
class StandInLogind {
  public:
    // Starts the private bus, takes its address, points the system bus variable at it and waits
    // until the service thread has settled. An early return leaves the state at starting, so
    // ready() is false and the test stops there. Must be built before the observer under test,
    // which looks up the system bus when it connects.
    StandInLogind() {
        platform::SpawnOptions options;
        options.executable = "/usr/bin/dbus-daemon";
        // With --nofork the daemon stays this process's child, so the destructor can signal and
        // wait for it. With --print-address it writes its address as a line on its output.
        options.arguments = {"--session", "--nofork", "--nopidfile", "--print-address"};
        options.environment = {"PATH=/usr/bin:/bin"};
        options.out = platform::Stdio::pipe();
        auto daemon = platform::ChildProcess::spawn(std::move(options));
        if (!daemon.ok())
            return;
        daemon_ = std::move(daemon).value();
        std::string address;
        char byte = 0;
        // Reads one byte at a time up to the newline. The daemon keeps its output open while it
        // runs, so reading to the end of the file would block for good.
        while (::read(daemon_->stdoutPipe().get(), &byte, 1) == 1 && byte != '\n')
            address += byte;
        if (address.empty())
            return;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        // Made before the thread starts, so that both the thread and the destructor can use it
        // without a lock.
        context_ = g_main_context_new();
        thread_ = std::thread([this, address] { serve(address); });
        std::unique_lock lock(mutex_);
        // Either outcome, ready or failed, ends the wait; the time limit covers a bus that never
        // answers.
        changed_.wait_for(lock, 5s, [&] { return state_ != State::starting; });
    }
    ~StandInLogind() {
        if (thread_.joinable()) {
            // The loop belongs to the service thread, so the quit is handed to that thread's
            // context and runs there, between two dispatched calls.
            g_main_context_invoke(
                context_,
                +[](gpointer data) -> gboolean {
                    g_main_loop_quit(static_cast<StandInLogind*>(data)->loop_);
                    return G_SOURCE_REMOVE;
                },
                this);
            // Everything below relies on the join: after it no call handler can still be using the
            // context or replacing the held descriptor, so no lock is taken.
            thread_.join();
        }
        if (context_)
            g_main_context_unref(context_);
        if (held_ >= 0)
            ::close(held_);
        if (daemon_) {
            daemon_->signal(SIGTERM);
            daemon_->waitFor(5s);
        }
    }
    StandInLogind(const StandInLogind&) = delete;
    StandInLogind& operator=(const StandInLogind&) = delete;

    bool ready() {
        std::lock_guard lock(mutex_);
        return state_ == State::ready;
    }

    // Broadcasts a login manager signal with one boolean, true for the start of a sleep or
    // shutdown and false for its end. It is called from the test's thread, and the flush makes
    // sure the message has left before the call returns.
    void emit(const char* member, bool value) {
        g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", member,
                                      g_variant_new("(b)", value), nullptr);
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }

    // "what|who|why|mode" of every Inhibit call.
    std::vector<std::string> inhibits() {
        std::lock_guard lock(mutex_);
        return inhibits_;
    }

    // An inhibitor was handed out and its holder still has it open.
    bool inhibitorHeld() {
        // The read end is non-blocking and nothing is ever written to the pipe. While a write end
        // is open, read gives -1 with EAGAIN, so the inhibitor is held; once the last one is
        // closed, read gives 0, the end of the file, and the answer is false.
        std::lock_guard lock(mutex_);
        if (held_ < 0)
            return false;
        char byte = 0;
        const ssize_t got = ::read(held_, &byte, 1);
        return got < 0 && errno == EAGAIN;
    }

  private:
    // Moves once, from starting to one of the other two.
    enum class State { starting, ready, failed };

    // Body of the service thread: connects, publishes both objects, asks for the name and runs the
    // loop until the destructor quits it, then takes everything down in the same thread.
    void serve(const std::string& address) {
        // GDBus delivers method calls and name callbacks to the context that is the thread default
        // when they are registered. Without this they would go to the main context, which is
        // blocked while an observer waits for its Inhibit reply.
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        // A message bus expects a greeting before anything else; the second flag makes GDBus send
        // it, and without it no name could be owned.
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        guint registration = 0;
        guint owner = 0;
        if (connection_) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
                "<node><interface name='org.freedesktop.login1.Manager'>"
                "<method name='Inhibit'><arg type='s' direction='in'/>"
                "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
                "<arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
                "<method name='GetSessionByPID'><arg type='u' direction='in'/>"
                "<arg type='o' direction='out'/></method>"
                "</interface>"
                "<interface name='org.freedesktop.login1.Session'>"
                "<property name='State' type='s' access='read'/>"
                "</interface></node>",
                nullptr);
            // The manager interface has methods and no properties, so only the call handler is
            // filled in. The session's table below is the reverse.
            static const GDBusInterfaceVTable vtable{&StandInLogind::onCall, nullptr, nullptr, {}};
            registration = g_dbus_connection_register_object(connection_, "/org/freedesktop/login1",
                                                             node->interfaces[0], &vtable, this,
                                                             nullptr, nullptr);
            // The caller's session, with its state.
            static const GDBusInterfaceVTable sessionTable{
                nullptr, &StandInLogind::sessionProperty, nullptr, {}};
            sessionRegistration_ =
                g_dbus_connection_register_object(connection_, kSessionPath, node->interfaces[1],
                                                  &sessionTable, this, nullptr, nullptr);
            // Each registration keeps its own reference to the interface it was given, so the
            // parsed tree can go now.
            g_dbus_node_info_unref(node);
            // Asked for after both objects are registered, so a client that sees the name also
            // finds them. The result comes through one of the two callbacks once the loop runs.
            owner = g_bus_own_name_on_connection(
                connection_, "org.freedesktop.login1", G_BUS_NAME_OWNER_FLAGS_NONE,
                +[](GDBusConnection*, const gchar*, gpointer data) {
                    static_cast<StandInLogind*>(data)->settle(State::ready);
                },
                +[](GDBusConnection*, const gchar*, gpointer data) {
                    static_cast<StandInLogind*>(data)->settle(State::failed);
                },
                this, nullptr);
            g_main_loop_run(loop_);
        } else {
            settle(State::failed);
        }
        // Zero is never a valid id here, so it marks a step that was not reached, for example
        // after a failed connection.
        if (owner)
            g_bus_unown_name(owner);
        if (registration)
            g_dbus_connection_unregister_object(connection_, registration);
        if (sessionRegistration_)
            g_dbus_connection_unregister_object(connection_, sessionRegistration_);
        if (connection_)
            g_object_unref(connection_);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
    }

    void settle(State state) {
        std::lock_guard lock(mutex_);
        // The first result stands: losing the name later does not turn a ready service into a
        // failed one.
        if (state_ == State::starting)
            state_ = state;
        changed_.notify_all();
    }

    // Handles both manager methods on the service thread. Each path must answer the invocation
    // exactly once, or the caller waits until its time-out.
    static void onCall(GDBusConnection*,
                       const gchar*,
                       const gchar*,
                       const gchar*,
                       const gchar* method,
                       GVariant* parameters,
                       GDBusMethodInvocation* invocation,
                       gpointer data) {
        auto* self = static_cast<StandInLogind*>(data);
        // Whatever pid is asked about, the answer is the one session object this service
        // publishes.
        if (std::string(method) == "GetSessionByPID") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSessionPath));
            return;
        }
        const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        // The ampersands borrow the strings from the parameters without copying; they are copied
        // when the record is built below.
        g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
        int ends[2];
        // The method is compared first, so no pipe is made for another call. Non-blocking lets the
        // test poll the read end, and close-on-exec keeps child processes from inheriting a write
        // end that would make the inhibitor look held.
        if (std::string(method) != "Inhibit" || ::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.test.Failed", "no");
            return;
        }
        {
            std::lock_guard lock(self->mutex_);
            self->inhibits_.push_back(std::string(what) + "|" + who + "|" + why + "|" + mode);
            // Only the newest inhibitor is tracked, so the read end of an earlier one is closed
            // before it is replaced.
            if (self->held_ >= 0)
                ::close(self->held_);
            self->held_ = ends[0];
        }
        GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the fd
        // The 0 in the reply is an index into the descriptor list and not a descriptor number.
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0),
                                                                fds);
        // The list closes its write end when its last reference goes, and until then the pipe
        // shows no end even if the receiver has closed its own copy.
        g_object_unref(fds);
    }

    // Serves the session's one readable property, so the name asked for need not be looked at. The
    // text is read on every request, so a changed state shows at the next query.
    static GVariant* sessionProperty(GDBusConnection*,
                                     const gchar*,
                                     const gchar*,
                                     const gchar*,
                                     const gchar*,
                                     GError**,
                                     gpointer data) {
        auto* self = static_cast<StandInLogind*>(data);
        std::lock_guard lock(self->mutex_);
        return g_variant_new_string(self->sessionState_.c_str());
    }

  public:
    // What logind says of the caller's session ("active", "closing", …).
    void setSessionState(const std::string& state) {
        std::lock_guard lock(mutex_);
        sessionState_ = state;
    }

  private:
    // Used both to register the session object and to answer GetSessionByPID, so the two cannot
    // disagree.
    static constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_31";
    std::string sessionState_ = "active";
    guint sessionRegistration_ = 0;
    std::unique_ptr<platform::ChildProcess> daemon_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    // Set by the service thread. A test may use it through emit() once ready() has returned true,
    // since the mutex taken there makes the earlier write visible.
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
    // Guards the state, the record of calls, the held read end and the session state, which the
    // test and the service thread both touch.
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::starting;
    std::vector<std::string> inhibits_;
    int held_ = -1;  // read end of the pipe whose write end is the inhibitor
};

TEST_F(GtkLayerTest, SleepAndWakeComeFromLogind) {
    StandInLogind logind;
    ASSERT_TRUE(logind.ready());

    std::vector<std::string> events;
    SleepObserver observer([&] { events.push_back("sleep"); }, [&] { events.push_back("wake"); });
    // A bus passes a signal only to those already subscribed, so the observer gets time to
    // subscribe before the first one is sent.
    platform::MainQueue::runFor(200ms);
    logind.emit("PrepareForSleep", true);
    logind.emit("PrepareForSleep", false);
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return events.size() >= 2; }, 5s));
    EXPECT_THAT(events, ::testing::ElementsAre("sleep", "wake"));
}

TEST_F(GtkLayerTest, PowerOffIsAnnouncedAndAHeldShutdownIsLetGoThen) {
    StandInLogind logind;
    ASSERT_TRUE(logind.ready());

    int announcements = 0;
    PowerOffObserver observer([&] { ++announcements; });
    observer.setHeld(true);
    // Holds right after setHeld because the Inhibit call is synchronous, so the record can be
    // checked without waiting.
    ASSERT_TRUE(observer.held());
    EXPECT_THAT(logind.inhibits(),
                ::testing::ElementsAre("shutdown|Larkspire|退出时要交给更新助手安装新版本|delay"));
    EXPECT_TRUE(logind.inhibitorHeld());
    observer.setHeld(true);  // already held: no second inhibitor
    EXPECT_EQ(logind.inhibits().size(), 1u);

    // The end of a shutdown that did not happen is no announcement.
    logind.emit("PrepareForShutdown", false);
    // Turns the queue long enough for a wrong announcement to show, then checks that the hold was
    // not dropped either.
    platform::MainQueue::runFor(200ms);
    EXPECT_EQ(announcements, 0);
    EXPECT_TRUE(observer.held());

    logind.emit("PrepareForShutdown", true);
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return announcements == 1; }, 5s));
    // Checked without more waiting: the hold must already be gone when the announcement has been
    // made, or the shutdown would be delayed.
    EXPECT_FALSE(observer.held());
    // The stand-in lets go of its copy of the descriptor it sent once GDBus has flushed the reply.
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return !logind.inhibitorHeld(); }, 5s));
}

TEST_F(GtkLayerTest, ALetGoHoldClosesTheInhibitor) {
    StandInLogind logind;
    ASSERT_TRUE(logind.ready());
    PowerOffObserver observer([] {});
    observer.setHeld(true);
    ASSERT_TRUE(logind.inhibitorHeld());
    // Here no shutdown is announced; the inhibitor has to go because the caller let go of it.
    observer.setHeld(false);
    EXPECT_FALSE(observer.held());
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return !logind.inhibitorHeld(); }, 5s));
}

// logind's word on the session: "closing" is the end of the session, and a
// quit then is a log-out; an active session with the display there is not.
TEST_F(GtkLayerTest, SessionEndWatchReadsLogindsSessionState) {
    StandInLogind logind;
    ASSERT_TRUE(logind.ready());
    SessionEndWatch watch([](const std::string&) {}, [] {}, [] {});
    // A snapshot: it does not follow later changes, which is why the facts are read again after
    // the state is set to closing.
    SessionEndFacts facts = watch.facts();
    EXPECT_FALSE(facts.sessionClosing);
    EXPECT_FALSE(facts.displayLost);
    EXPECT_FALSE(endsWithSession(QuitCause::sigterm, facts));
    logind.setSessionState("closing");
    facts = watch.facts();
    EXPECT_TRUE(facts.sessionClosing);
    EXPECT_TRUE(endsWithSession(QuitCause::sigterm, facts));
}

// A GNOME session manager of the test's own: the watch registers as its
// client, takes the end-session query as the end of the session, agrees to
// it, and quits on the end itself.
TEST_F(GtkLayerTest, SessionEndWatchFollowsTheSessionManager) {
    // The fake hands this path out on registration, takes the responses on it and sends the
    // signals from it, so all three must agree.
    const std::string client = "/org/gnome/SessionManager/Client7";
    testing::FakeBusService manager(
        "org.gnome.SessionManager",
        {{"/org/gnome/SessionManager",
          R"(<node><interface name="org.gnome.SessionManager">
               <method name="RegisterClient"><arg type="s" direction="in"/>
                 <arg type="s" direction="in"/><arg type="o" direction="out"/></method>
             </interface></node>)"},
         {client,
          R"(<node><interface name="org.gnome.SessionManager.ClientPrivate">
               <method name="EndSessionResponse"><arg type="b" direction="in"/>
                 <arg type="s" direction="in"/></method>
             </interface></node>)"}},
        [client](const std::string& method, GVariant*) -> GVariant* {
            // RegisterClient answers with the client's path. EndSessionResponse has no out
            // argument, so null stands for an empty reply.
            return method == "RegisterClient" ? g_variant_new("(o)", client.c_str()) : nullptr;
        });
    ASSERT_TRUE(manager.owned());
    std::vector<std::string> lines;
    int endings = 0, quits = 0;
    SessionEndWatch watch([&](const std::string& line) { lines.push_back(line); },
                          [&] { ++endings; }, [&] { ++quits; });
    // Other clients of the test's bus (the accessibility bus launcher) register
    // too: only this process's calls count.
    auto ours = [&](const std::string& method) {
        std::vector<std::string> arguments;
        for (const auto& call : manager.calls()) {
            if (call.pid == ::getpid() && call.method == method)
                arguments.push_back(call.arguments);
        }
        return arguments;
    };
    ASSERT_TRUE(
        platform::MainQueue::runUntil([&] { return !ours("RegisterClient").empty(); }, 10s));
    EXPECT_THAT(ours("RegisterClient"), ::testing::ElementsAre("('com.quendal.larkspire', '')"));
    EXPECT_FALSE(watch.facts().managerEnding);

    // The registration's answer has to arrive before the signals count.
    ASSERT_TRUE(platform::MainQueue::runUntil(
        [&] {
            // Sent again every 50 ms until one is noticed, because a signal that comes before the
            // watch knows its client path is lost. More than one query may therefore arrive, and
            // the count of one below must hold all the same.
            manager.emit(client, "org.gnome.SessionManager.ClientPrivate", "QueryEndSession",
                         g_variant_new("(u)", 0u));
            platform::MainQueue::runFor(50ms);
            return endings > 0;
        },
        10s));
    EXPECT_EQ(endings, 1);
    EXPECT_EQ(quits, 0) << "a query only asks";
    EXPECT_TRUE(watch.facts().managerEnding);
    // Even a quit the user asked for counts as part of the session's end once the manager has
    // begun it.
    EXPECT_TRUE(endsWithSession(QuitCause::user, watch.facts()));
    EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr("QueryEndSession")));
    // Nothing holds the session up: the client agrees.
    ASSERT_TRUE(platform::MainQueue::runUntil(
        [&] {
            const auto responses = ours("EndSessionResponse");
            return !responses.empty() && responses[0] == "(true, '')";
        },
        10s));

    // Unlike the query, this is the end itself: it brings the one quit and no second announcement.
    manager.emit(client, "org.gnome.SessionManager.ClientPrivate", "EndSession",
                 g_variant_new("(u)", 0u));
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return quits == 1; }, 10s));
    EXPECT_EQ(endings, 1) << "the end is announced once";
}

}  // namespace
}  // namespace larkspire::app
