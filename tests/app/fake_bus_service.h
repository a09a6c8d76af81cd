// A service of the test's own on the session bus, on a thread of its own: it
// owns a name, answers the methods and properties of one object, records each
// call with the caller's pid, and emits signals on request. The end-to-end
// tests play a desktop's tray host or session manager with it.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace larkspire::app::testing {

// Two threads share this object: the test's, which calls the public methods, and the service's,
// which runs the main loop and all D-Bus callbacks. mutex_ guards started_, owned_ and calls_. The
// connection is created, used and closed on the service thread.
class FakeBusService {
  public:
    struct Call {
        std::string method;
        pid_t pid = 0;          // of the caller
        std::string arguments;  // printed GVariant
    };
    // The reply to a call (a tuple, or nullptr for no value).
    using Reply = std::function<GVariant*(const std::string& method, GVariant* arguments)>;
    using Property = std::function<GVariant*(const std::string& name)>;

    FakeBusService(std::string name,
                   std::string path,
                   std::string introspection,
                   Reply reply,
                   Property property = {})
        : name_(std::move(name)),
          path_(std::move(path)),
          xml_(std::move(introspection)),
          reply_(std::move(reply)),
          property_(std::move(property)) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        // Started in the body because thread_ is declared before mutex_ and ready_; started from
        // its initialiser, run() could use them before they exist.
        thread_ = std::thread([this] { run(); });
        std::unique_lock<std::mutex> lock(mutex_);
        // started_ says that the set-up has ended, not that it worked. Without a bus, or with the
        // name taken, the constructor still returns, so a test should check owned().
        ready_.wait_for(lock, std::chrono::seconds(30), [this] { return started_; });
    }
    ~FakeBusService() {
        g_main_loop_quit(loop_);
        // run() uses the loop and the context until it returns, so the thread is joined before
        // either is released.
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    FakeBusService(const FakeBusService&) = delete;
    FakeBusService& operator=(const FakeBusService&) = delete;

    // The name is ours on the bus.
    bool owned() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return owned_;
    }
    // Returns a copy, so a test can walk through the calls while the service thread records more.
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // Emits a signal from the service's connection (to every listener).
    void emit(const std::string& path,
              const std::string& interface,
              const std::string& member,
              GVariant* arguments) {
        struct Emit {
            FakeBusService* self;
            std::string path, interface, member;
            GVariant* arguments;
        };
        // A fresh GVariant is floating; sinking it gives this request a reference of its own,
        // which lasts until the callback runs and releases it.
        auto* e = new Emit{this, path, interface, member,
                           arguments ? g_variant_ref_sink(arguments) : nullptr};
        // Hands the work to the thread that owns the connection. Called from the test's thread,
        // emit() can return before the signal is sent.
        g_main_context_invoke(
            context_,
            [](gpointer data) -> gboolean {
                auto* e = static_cast<Emit*>(data);
                g_dbus_connection_emit_signal(e->self->connection_, nullptr, e->path.c_str(),
                                              e->interface.c_str(), e->member.c_str(), e->arguments,
                                              nullptr);
                // Pushes the signal out to the bus before the callback ends instead of leaving it
                // in the send queue.
                g_dbus_connection_flush_sync(e->self->connection_, nullptr, nullptr);
                if (e->arguments)
                    g_variant_unref(e->arguments);
                delete e;
                return G_SOURCE_REMOVE;
            },
            e);
    }

  private:
    void run() {
        // GDBus delivers an object's calls to the context that was the thread's default at
        // registration, so this must come before the object is registered; otherwise loop_ would
        // never see them.
        g_main_context_push_thread_default(context_);
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (address) {
            // A private connection, not the shared one from g_bus_get: the service gets a bus
            // identity apart from any other client in this process, and can close it without
            // affecting them.
            connection_ = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            g_free(address);
        }
        if (connection_) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml_.c_str(), nullptr);
            // The third entry, the property setter, is null: properties can be read but not
            // written.
            static const GDBusInterfaceVTable vtable = {
                &FakeBusService::method, &FakeBusService::get, nullptr, {}};
            // Only the first interface of the XML is registered. The object comes before the name
            // request, so whoever sees the name appear finds the object in place.
            if (node && node->interfaces && node->interfaces[0]) {
                g_dbus_connection_register_object(connection_, path_.c_str(), node->interfaces[0],
                                                  &vtable, this, nullptr, nullptr);
            }
            if (node)
                g_dbus_node_info_unref(node);
            // Flag 4 is D-Bus's "do not queue": if another process holds the name, the request is
            // refused at once, the result isn't 1 and owned_ stays false.
            GVariant* answer = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name_.c_str(), 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
            if (answer) {
                guint32 result = 0;
                g_variant_get(answer, "(u)", &result);
                std::lock_guard<std::mutex> lock(mutex_);
                owned_ = result == 1;  // primary owner
                g_variant_unref(answer);
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            started_ = true;
        }
        ready_.notify_all();
        g_main_loop_run(loop_);
        if (connection_) {
            // Closing the connection makes the bus release the name, so a later service can take
            // it.
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        g_main_context_pop_thread_default(context_);
    }

    // Asks the bus itself, since a message carries only the sender's bus name. A failed lookup
    // gives 0.
    pid_t pidOf(const char* sender) {
        GVariant* answer = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        guint32 pid = 0;
        if (answer) {
            g_variant_get(answer, "(u)", &pid);
            g_variant_unref(answer);
        }
        return static_cast<pid_t>(pid);
    }

    static void method(GDBusConnection*,
                       const gchar* sender,
                       const gchar*,
                       const gchar*,
                       const gchar* name,
                       GVariant* arguments,
                       GDBusMethodInvocation* invocation,
                       gpointer data) {
        auto* self = static_cast<FakeBusService*>(data);
        // FALSE leaves out type annotations: a tuple with the unsigned number 5 is recorded as
        // "(5,)", not "(uint32 5,)".
        gchar* printed = g_variant_print(arguments, FALSE);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->calls_.push_back({name, self->pidOf(sender), printed});
        }
        g_free(printed);
        // The call is recorded before it is answered, so a caller that has its reply also finds
        // the call in calls(). The lock is released by now, so the reply function may itself use
        // calls() or owned().
        GVariant* reply = self->reply_ ? self->reply_(name, arguments) : nullptr;
        g_dbus_method_invocation_return_value(invocation, reply);
    }

    static GVariant* get(GDBusConnection*,
                         const gchar*,
                         const gchar*,
                         const gchar*,
                         const gchar* name,
                         GError** error,
                         gpointer data) {
        auto* self = static_cast<FakeBusService*>(data);
        // GDBus expects either a value or an error, so a null from the function, or no function at
        // all, is reported as an unknown property.
        GVariant* value = self->property_ ? self->property_(name) : nullptr;
        if (!value)
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", name);
        return value;
    }

    std::string name_, path_, xml_;
    Reply reply_;
    Property property_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
    bool owned_ = false;
    std::vector<Call> calls_;
};

}  // namespace larkspire::app::testing
