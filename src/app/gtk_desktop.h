// The desktop services of the application on GLib/GIO: quit signals, the
// show-main-window signal on the session bus, sleep and wake from logind on
// the system bus, and the workspace (file manager, default text editor).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "app/session_end.h"
#include "core/app_ui.h"

// NOLINTBEGIN(bugprone-reserved-identifier): the C libraries' own struct tags
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GObject GObject;
// NOLINTEND(bugprone-reserved-identifier)

namespace larkspire::app {

using DesktopLog = std::function<void(const std::string& line)>;

// SIGTERM, SIGINT and SIGHUP run quit on the main loop, with the signal.
void installQuitSignals(std::function<void(int signo)> quit);

// Whether the connection to the display is gone (its peer closed it), asked of
// the connection's socket without reading from it.
bool displayConnectionLost();

// The end of the user's session as far as this process can see it: it
// registers as a client of the GNOME session manager (its end-session query
// and end), and asks logind, on demand, for the state of its session.
// `ending` runs once the session manager says the session ends; `quit` when
// it asks the client to go.
class SessionEndWatch {
  public:
    SessionEndWatch(DesktopLog log, std::function<void()> ending, std::function<void()> quit);
    SessionEndWatch(const SessionEndWatch&) = delete;
    SessionEndWatch& operator=(const SessionEndWatch&) = delete;
    ~SessionEndWatch();

    // What is known now, logind's session state and the display included.
    SessionEndFacts facts();

  private:
    static void registered(GObject* source, void* result, void* self);
    static void clientSignal(GDBusConnection*,
                             const char*,
                             const char*,
                             const char*,
                             const char* member,
                             void* parameters,
                             void* self);
    void respond();

    DesktopLog log_;
    std::function<void()> ending_;
    std::function<void()> quit_;
    GDBusConnection* bus_ = nullptr;
    std::string clientPath_;
    unsigned subscription_ = 0;
    bool managerEnding_ = false;
    void* cancellable_ = nullptr;
};

// The session-bus signal com.quendal.larkspire.showMainWindow("pid:N").
class ShowMainWindowChannel {
  public:
    explicit ShowMainWindowChannel(DesktopLog log);
    ShowMainWindowChannel(const ShowMainWindowChannel&) = delete;
    ShowMainWindowChannel& operator=(const ShowMainWindowChannel&) = delete;
    ~ShowMainWindowChannel();

    // Emits the signal for the holder and flushes it before returning.
    void post(pid_t holder);
    // Runs show for every signal addressed to me.
    void observe(pid_t me, std::function<void()> show);
    // Flushes what is queued (before the process ends).
    void flush();

  private:
    GDBusConnection* bus();

    DesktopLog log_;
    GDBusConnection* connection_ = nullptr;
    bool triedBus_ = false;
    unsigned subscription_ = 0;
    std::unique_ptr<std::function<void()>> show_;
};

// A boolean signal of logind's manager (PrepareForSleep, PrepareForShutdown) on
// the system bus; without a system bus it never arrives.
class LogindSignal {
  public:
    LogindSignal(const char* member, std::function<void(bool)> onSignal);
    LogindSignal(const LogindSignal&) = delete;
    LogindSignal& operator=(const LogindSignal&) = delete;
    ~LogindSignal();

    // The system bus, or null when there is none.
    GDBusConnection* connection() const { return connection_; }

  private:
    static void dispatch(GDBusConnection*,
                         const char*,
                         const char*,
                         const char*,
                         const char*,
                         void* parameters,
                         void* self);

    std::function<void(bool)> onSignal_;
    GDBusConnection* connection_ = nullptr;
    unsigned subscription_ = 0;
};

// logind's PrepareForSleep: true before the system sleeps, false after it woke.
class SleepObserver {
  public:
    SleepObserver(std::function<void()> willSleep, std::function<void()> didWake);

  private:
    std::function<void()> willSleep_;
    std::function<void()> didWake_;
    LogindSignal signal_;
};

// logind's PrepareForShutdown (shutdown, restart, log-out). While held, a delay
// inhibitor lets the announcement arrive before the session ends the process;
// it is released once the announcement came.
class PowerOffObserver {
  public:
    explicit PowerOffObserver(std::function<void()> willPowerOff);
    PowerOffObserver(const PowerOffObserver&) = delete;
    PowerOffObserver& operator=(const PowerOffObserver&) = delete;
    ~PowerOffObserver();

    void setHeld(bool held);
    bool held() const { return inhibitor_ >= 0; }

  private:
    void release();

    std::function<void()> willPowerOff_;
    int inhibitor_ = -1;
    LogindSignal signal_;
};

// Opens the file with the desktop's default application for its type.
platform::Expected<void> openWithDefaultApplication(const std::filesystem::path& file);

class GioWorkspace final : public core::Workspace {
  public:
    explicit GioWorkspace(DesktopLog log) : log_(std::move(log)) {}
    void revealFile(const std::filesystem::path& file) override;
    platform::Expected<void> openInTextEditor(const std::filesystem::path& file) override;

  private:
    DesktopLog log_;
};

// The state line: kept for the status-bar item, which shows it.
class StateLineModel final : public core::StateLine {
  public:
    void setStateText(const std::string& text) override;
    std::string stateText() const override { return text_; }
    std::function<void(const std::string&)> onChange;

  private:
    std::string text_;
};

}  // namespace larkspire::app
