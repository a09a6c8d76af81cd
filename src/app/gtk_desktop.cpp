/*
 * Connects the program to the desktop around it: quit signals, the display connection, the session
 * manager, logind, other running instances, and the programs that open files. The D-Bus watchers
 * follow one pattern: get the bus, subscribe with a raw pointer as user data, and in the
 * destructor unsubscribe before dropping the connection. Their callbacks come through the GLib
 * main loop, so nothing is delivered unless it runs. A missing bus leaves a watcher idle rather
 * than failing the start.
 */
#include "app/gtk_desktop.h"

#include <gdk/gdk.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cerrno>
#include <csignal>

namespace larkspire::app {

namespace {

constexpr const char* kObjectPath = "/com/quendal/larkspire";
constexpr const char* kInterface = "com.quendal.larkspire";
constexpr const char* kMember = "showMainWindow";

// Process 4321 becomes "pid:4321", the argument by which an instance recognises signals meant for
// it.
std::string notificationObjectFor(pid_t pid) {
    return "pid:" + std::to_string(pid);
}

}  // namespace

void installQuitSignals(std::function<void(int signo)> quit) {
    // Never freed: each source stays installed and hands its Source to the handler on every
    // signal.
    struct Source {
        std::shared_ptr<std::function<void(int)>> quit;
        int signo;
    };
    // One shared callback for the three sources, alive for the process.
    auto shared = std::make_shared<std::function<void(int)>>(std::move(quit));
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        // GLib runs the handler from the main loop, not in signal context, so quit may take locks
        // and allocate memory.
        g_unix_signal_add(
            signo,
            [](gpointer data) -> gboolean {
                const auto* source = static_cast<Source*>(data);
                (*source->quit)(source->signo);
                return G_SOURCE_CONTINUE;
            },
            new Source{shared, signo});
    }
}

bool displayConnectionLost() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return true;
    // Stays -1 on a display that is neither X11 nor Wayland, which then counts as connected.
    int fd = -1;
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display))
        fd = ConnectionNumber(gdk_x11_display_get_xdisplay(display));
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display))
        fd = wl_display_get_fd(gdk_wayland_display_get_wl_display(display));
#endif
    if (fd < 0)
        return false;
    // A peek never takes bytes the toolkit has still to read: 0 means the
    // server closed the connection, an error other than "nothing yet" that it broke.
    char byte = 0;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Unread bytes hide a close that lies behind them; a later call sees it once the toolkit has
    // read them.
    if (got > 0)
        return false;
    if (got == 0)
        return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

namespace {
constexpr const char* kSessionManager = "org.gnome.SessionManager";
constexpr const char* kClientPrivate = "org.gnome.SessionManager.ClientPrivate";
// Applies to each of the two calls in facts(), which can therefore block for about 2 s on them.
constexpr int kLogindTimeoutMs = 1000;
}  // namespace

// Registers with the session manager without waiting; the rest of the setup happens in
// registered() when the reply comes. Until then, and without a session bus, no session manager
// signal is received.
SessionEndWatch::SessionEndWatch(DesktopLog log,
                                 std::function<void()> ending,
                                 std::function<void()> quit)
    : log_(std::move(log)), ending_(std::move(ending)), quit_(std::move(quit)) {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_)
        return;
    auto* cancellable = g_cancellable_new();
    cancellable_ = cancellable;
    // Set by the session manager for programs it starts itself, so that it can match the
    // registration to the launch; empty otherwise.
    const char* startup = g_getenv("DESKTOP_AUTOSTART_ID");
    // Only where a session manager runs: no auto-start of one for the call.
    g_dbus_connection_call(bus_, kSessionManager, "/org/gnome/SessionManager", kSessionManager,
                           "RegisterClient",
                           g_variant_new("(ss)", "com.quendal.larkspire", startup ? startup : ""),
                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
                           cancellable, reinterpret_cast<GAsyncReadyCallback>(&registered), this);
}

// Cancelling does not suppress the pending callback: registered() still runs afterwards with an
// error, and must then leave the destroyed object alone.
SessionEndWatch::~SessionEndWatch() {
    if (cancellable_) {
        g_cancellable_cancel(G_CANCELLABLE(cancellable_));
        g_object_unref(cancellable_);
    }
    if (bus_) {
        if (subscription_)
            g_dbus_connection_signal_unsubscribe(bus_, subscription_);
        g_object_unref(bus_);
    }
}

void SessionEndWatch::registered(GObject* source, void* result, void* data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source),
                                                    static_cast<GAsyncResult*>(result), &error);
    if (!reply) {
        // Cancelled at the end, or no session manager: nothing to follow.
        if (error)
            g_error_free(error);
        return;
    }
    // Taken up only after a successful reply, since on cancellation the object may be gone.
    auto* self = static_cast<SessionEndWatch*>(data);
    const char* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    self->clientPath_ = path ? path : "";
    g_variant_unref(reply);
    // Limited to this client's own object path, so signals for other clients are left out.
    self->subscription_ = g_dbus_connection_signal_subscribe(
        self->bus_, kSessionManager, kClientPrivate, nullptr, self->clientPath_.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, reinterpret_cast<GDBusSignalCallback>(&clientSignal), self,
        nullptr);
}

// TRUE agrees to the end of the session, with no reason given. The reply is not awaited.
void SessionEndWatch::respond() {
    g_dbus_connection_call(bus_, kSessionManager, clientPath_.c_str(), kClientPrivate,
                           "EndSessionResponse", g_variant_new("(bs)", TRUE, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

void SessionEndWatch::clientSignal(GDBusConnection*,
                                   const char*,
                                   const char*,
                                   const char*,
                                   const char* member,
                                   void*,
                                   void* data) {
    auto* self = static_cast<SessionEndWatch*>(data);
    const std::string name = member ? member : "";
    if (name == "QueryEndSession" || name == "EndSession") {
        // QueryEndSession is usually followed by EndSession; the flag lets ending_ run for the
        // first of them, while both are answered.
        if (!self->managerEnding_) {
            self->managerEnding_ = true;
            if (self->log_)
                self->log_("[desktop] 会话管理器通知：用户会话即将结束（" + name + "）");
            if (self->ending_)
                self->ending_();
        }
        // Nothing here holds the session up: agree at once.
        self->respond();
        // Comes after the response, so the answer is already queued when quitting starts.
        // QueryEndSession does not quit, as the end is not settled yet.
        if (name == "EndSession" && self->quit_)
            self->quit_();
    } else if (name == "Stop") {
        // Stop asks the client to leave and expects no response.
        if (self->quit_)
            self->quit_();
    }
}

// Gathers what is known at this moment, blocking on the system bus. A step that fails leaves
// sessionClosing at its default.
SessionEndFacts SessionEndWatch::facts() {
    SessionEndFacts facts;
    facts.managerEnding = managerEnding_;
    facts.displayLost = displayConnectionLost();
    GDBusConnection* system = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (!system)
        return facts;
    GVariant* session = g_dbus_connection_call_sync(
        system, "org.freedesktop.login1", "/org/freedesktop/login1",
        "org.freedesktop.login1.Manager", "GetSessionByPID",
        g_variant_new("(u)", static_cast<guint32>(::getpid())), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kLogindTimeoutMs, nullptr, nullptr);
    if (session) {
        const char* path = nullptr;
        g_variant_get(session, "(&o)", &path);
        // path points into session, which therefore has to live until this call is made.
        GVariant* state = g_dbus_connection_call_sync(
            system, "org.freedesktop.login1", path, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.login1.Session", "State"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, kLogindTimeoutMs, nullptr, nullptr);
        if (state) {
            GVariant* value = nullptr;
            // Unpacks the inner variant as a new reference, hence the separate unref.
            g_variant_get(state, "(v)", &value);
            if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                facts.sessionClosing =
                    std::string(g_variant_get_string(value, nullptr)) == "closing";
            if (value)
                g_variant_unref(value);
            g_variant_unref(state);
        }
        g_variant_unref(session);
    }
    g_object_unref(system);
    return facts;
}

ShowMainWindowChannel::ShowMainWindowChannel(DesktopLog log) : log_(std::move(log)) {}

ShowMainWindowChannel::~ShowMainWindowChannel() {
    if (connection_) {
        if (subscription_)
            g_dbus_connection_signal_unsubscribe(connection_, subscription_);
        g_object_unref(connection_);
    }
}

GDBusConnection* ShowMainWindowChannel::bus() {
    // One attempt for the life of the channel: a failure is logged once and later calls get null
    // at once.
    if (triedBus_)
        return connection_;
    triedBus_ = true;
    GError* error = nullptr;
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!connection_) {
        if (log_)
            log_(std::string("[desktop] 无法连接会话总线：") +
                 (error ? error->message : "未知错误"));
        if (error)
            g_error_free(error);
    }
    return connection_;
}

// Asks the instance with process id holder to show its window. The signal is broadcast, and the
// argument picks the receiver: with holder 4321, the instance that called observe() with 4321
// reacts.
void ShowMainWindowChannel::post(pid_t holder) {
    GDBusConnection* connection = bus();
    if (!connection)
        return;
    GError* error = nullptr;
    const std::string object = notificationObjectFor(holder);
    if (!g_dbus_connection_emit_signal(connection, nullptr, kObjectPath, kInterface, kMember,
                                       g_variant_new("(s)", object.c_str()), &error)) {
        if (log_)
            log_(std::string("[desktop] 无法通知正在运行的 Larkspire：") + error->message);
        g_error_free(error);
        return;
    }
    // Emitting just queues the message; a process that exits straight afterwards could lose it
    // without the flush.
    flush();
}

void ShowMainWindowChannel::flush() {
    if (connection_)
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

// Call once per channel, since show_ and subscription_ hold a single registration.
void ShowMainWindowChannel::observe(pid_t me, std::function<void()> show) {
    GDBusConnection* connection = bus();
    if (!connection)
        return;
    // On the heap because the subscription keeps the bare address, which must stay valid until the
    // destructor unsubscribes.
    show_ = std::make_unique<std::function<void()>>(std::move(show));
    const std::string object = notificationObjectFor(me);
    // The argument filter lets through signals for this process id from any sender.
    subscription_ = g_dbus_connection_signal_subscribe(
        connection, nullptr, kInterface, kMember, kObjectPath, object.c_str(),
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
           gpointer data) { (*static_cast<std::function<void()>*>(data))(); },
        show_.get(), nullptr);
}

// The subscription stores this, so the object must not move while it exists. Without a system bus
// it stays silent.
LogindSignal::LogindSignal(const char* member, std::function<void(bool)> onSignal)
    : onSignal_(std::move(onSignal)) {
    connection_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (!connection_)
        return;
    subscription_ = g_dbus_connection_signal_subscribe(
        connection_, "org.freedesktop.login1", "org.freedesktop.login1.Manager", member,
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        reinterpret_cast<GDBusSignalCallback>(&LogindSignal::dispatch), this, nullptr);
}

LogindSignal::~LogindSignal() {
    if (connection_) {
        if (subscription_)
            g_dbus_connection_signal_unsubscribe(connection_, subscription_);
        g_object_unref(connection_);
    }
}

void LogindSignal::dispatch(GDBusConnection*,
                            const char*,
                            const char*,
                            const char*,
                            const char*,
                            void* parameters,
                            void* data) {
    auto* self = static_cast<LogindSignal*>(data);
    auto* variant = static_cast<GVariant*>(parameters);
    // g_variant_get needs the exact type, so a signal with other arguments is dropped first.
    if (!g_variant_is_of_type(variant, G_VARIANT_TYPE("(b)")))
        return;
    gboolean value = FALSE;
    g_variant_get(variant, "(b)", &value);
    if (self->onSignal_)
        self->onSignal_(value != FALSE);
}

SleepObserver::SleepObserver(std::function<void()> willSleep, std::function<void()> didWake)
    : willSleep_(std::move(willSleep)),
      didWake_(std::move(didWake)),
      signal_("PrepareForSleep", [this](bool sleeping) {
          // logind sends true before the sleep and false after the wake.
          if (sleeping) {
              if (willSleep_)
                  willSleep_();
          } else if (didWake_) {
              didWake_();
          }
      }) {}

PowerOffObserver::PowerOffObserver(std::function<void()> willPowerOff)
    : willPowerOff_(std::move(willPowerOff)), signal_("PrepareForShutdown", [this](bool start) {
          // false means the shutdown is not going ahead.
          if (!start)
              return;
          // Runs while the delay lock is still held, which gives the callback time for its work;
          // logind limits how long it waits.
          if (willPowerOff_)
              willPowerOff_();
          release();  // the announcement has arrived: let the shutdown go on
      }) {}

PowerOffObserver::~PowerOffObserver() {
    release();
}

// Can be repeated with the same value: a held lock is kept, and a released one stays released. A
// failed request leaves the lock untaken without a report.
void PowerOffObserver::setHeld(bool held) {
    if (!held) {
        release();
        return;
    }
    if (!signal_.connection() || inhibitor_ >= 0)
        return;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        signal_.connection(), "org.freedesktop.login1", "/org/freedesktop/login1",
        "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "shutdown", "Larkspire", "退出时要交给更新助手安装新版本", "delay"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, nullptr);
    if (reply) {
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        // The reply carries an index into the descriptor list, not a descriptor.
        // g_unix_fd_list_get() duplicates the entry, so inhibitor_ outlives the list freed below
        // and is ours to close.
        if (fds && index >= 0)
            inhibitor_ = g_unix_fd_list_get(fds, index, nullptr);
        g_variant_unref(reply);
    }
    if (fds)
        g_object_unref(fds);
}

void PowerOffObserver::release() {
    // logind ends the inhibitor when its descriptor is closed. Setting -1 keeps a later call from
    // closing a reused number.
    if (inhibitor_ >= 0) {
        ::close(inhibitor_);
        inhibitor_ = -1;
    }
}

platform::Expected<void> openWithDefaultApplication(const std::filesystem::path& file) {
    // Fails for a relative path, as a file URI needs an absolute one.
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    if (!uri)
        return platform::Error{0, "无法打开 " + file.string()};
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (!launched) {
        platform::Error failure{0, error ? error->message : "无法打开 " + file.string()};
        if (error)
            g_error_free(error);
        return failure;
    }
    return {};
}

// Asks the file manager to select the file; without a session bus, or when the call fails, opens
// the containing folder.
void GioWorkspace::revealFile(const std::filesystem::path& file) {
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    if (!uri)
        return;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const std::string folder = file.parent_path().string();
    if (!connection) {
        gchar* folderUri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
        if (folderUri)
            g_app_info_launch_default_for_uri(folderUri, nullptr, nullptr);
        g_free(folderUri);
        g_free(uri);
        return;
    }
    const gchar* uris[] = {uri, nullptr};
    // The callback runs after this function has returned, so it gets its own copy and frees it.
    auto* folderCopy = new std::string(folder);
    g_dbus_connection_call(
        connection, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::string> folder(static_cast<std::string*>(data));
            GError* error = nullptr;
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply) {
                g_variant_unref(reply);
                return;
            }
            g_error_free(error);
            // No file manager on the bus: open the folder instead.
            gchar* folderUri = g_filename_to_uri(folder->c_str(), nullptr, nullptr);
            if (folderUri)
                g_app_info_launch_default_for_uri(folderUri, nullptr, nullptr);
            g_free(folderUri);
        },
        folderCopy);
    // The pending call keeps its own reference to the connection.
    g_object_unref(connection);
    g_free(uri);
}

platform::Expected<void> GioWorkspace::openInTextEditor(const std::filesystem::path& file) {
    GAppInfo* editor = g_app_info_get_default_for_type("text/plain", FALSE);
    if (!editor) {
        GList* recommended = g_app_info_get_recommended_for_type("text/plain");
        // Takes an extra reference, since freeing the list drops those of its entries.
        if (recommended)
            editor = G_APP_INFO(g_object_ref(recommended->data));
        g_list_free_full(recommended, g_object_unref);
    }
    if (!editor)
        return platform::Error{0, "没有可以打开纯文本文件的文本编辑器"};
    GFile* target = g_file_new_for_path(file.c_str());
    GList* files = g_list_append(nullptr, target);
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch(editor, files, nullptr, &error);
    g_list_free(files);
    g_object_unref(target);
    g_object_unref(editor);
    if (!launched) {
        platform::Error failure{0, error ? error->message : "无法启动文本编辑器"};
        if (error)
            g_error_free(error);
        return failure;
    }
    return {};
}

// Notifies even when the text is unchanged; text_ is set first, so a listener reading the model
// sees the new value.
void StateLineModel::setStateText(const std::string& text) {
    text_ = text;
    if (onChange)
        onChange(text);
}

}  // namespace larkspire::app
