// What the page bridge decides, without a display: which addresses are the
// backend's own page, which page messages are accepted and what they carry,
// and the navigation-action, navigation-response and new-window policies.
// The GTK layer (web_bridge.cpp) only gathers the facts and carries out the
// decisions.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspire::web {

// The parts of an absolute URL, as written (no case folding, no resolving).
struct URLParts {
    std::string scheme;
    std::string host;
    std::optional<int> port;  // only when written explicitly
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};
// Nothing when the text is not an absolute URL or its port is not a number
// from 0 to 65535.
std::optional<URLParts> parseURL(std::string_view url);
std::string lowercased(std::string_view text);

// The backend's own page: scheme "http" exactly, host "127.0.0.1" (the one
// address the backend listens on and the token cookie is set for), an
// explicit port equal to the backend's (which must be > 0).
bool isAppURL(const std::optional<std::string>& url, int backendPort);
// An app URL whose path is empty, "/" or "/index.html".
bool isAppRoute(const std::optional<std::string>& url, int backendPort);
// The port of a base URL such as "http://127.0.0.1:8123/"; 0 without one.
int portOf(std::string_view baseURL);

// ---- Page messages ----------------------------------------------------------

inline constexpr std::array<std::string_view, 6> kPageCommands{
    "openConfig", "revealConfig", "revealData", "revealLog", "restartBackend", "importData"};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
};

struct Regions {
    std::vector<Rect> drag;
    std::vector<Rect> holes;
    double row = 0;
    double mainLeft = 0;
    double topbarBottom = 0;
    bool operator==(const Regions&) const = default;
};

// Who posted a message, as the web-process module reports it for the view
// that received it.
struct MessageSender {
    bool mainFrame = false;
    bool fromMainWebView = false;
    std::string frameURL;
};

struct PageMessage {
    enum class Kind { dropped, command, regions, hello, ignored };
    Kind kind = Kind::dropped;
    std::string command;  // for Kind::command
    Regions regions;      // for Kind::regions
};

// The acceptance test, in order: main frame, the main window's own view, an
// app URL, a JSON object body with a string "type". Dropped messages are
// those that fail it; "hello" and unknown types pass it but do nothing.
PageMessage acceptPageMessage(const MessageSender& sender,
                              std::string_view bodyJSON,
                              int backendPort);

// ---- Navigation --------------------------------------------------------------

struct NavigationActionFacts {
    std::optional<std::string> url;
    bool linkClicked = false;
    bool formSubmission = false;
    std::string method = "GET";
    // Started by the user (a click or a key), not by a script on its own.
    bool userGesture = false;
};

enum class ActionDecision {
    allow,
    // An outside http(s) address: the action carries no target frame, so the
    // main-frame case is decided when its response arrives (or its load fails).
    allowUntilResponse,
    cancel,
    cancelAndOpenWithSystem,
    // A link with a scheme the desktop does not hand to other programs.
    cancelUnsupportedScheme,
};

// For the navigation actions of every web view (not new-window requests).
ActionDecision navigationActionDecision(const NavigationActionFacts& action, int backendPort);

struct ResponseFacts {
    std::optional<std::string> url;
    bool mainFrameMainResource = false;
    bool mainWebView = false;
    std::optional<std::string> contentDisposition;
    bool canShowMimeType = true;
};

enum class ResponseDecision { allow, download, ignoreAndOpenWithSystem, ignoreAndOpenAuxWindow };

ResponseDecision navigationResponseDecision(const ResponseFacts& response, int backendPort);

struct NewWindowDecision {
    enum class Kind { showRoute, openWithSystem, auxWindow };
    Kind kind = Kind::auxWindow;
    std::string route;  // for showRoute: "#" and the fragment, or "#/home"
};

// For window.open and links with a target.
NewWindowDecision newWindowDecision(const std::optional<std::string>& url, int backendPort);

// ---- Hand-over to the system -------------------------------------------------

// Outside addresses go to the system's browser or mail program only for what
// the user did (a click or a key; the action of a new window or a navigation
// says so), and at most once per interval, so that neither the page nor an
// outside sub-frame can open other programs on its own or in a flood.
class SystemOpenGate {
  public:
    using Clock = std::chrono::steady_clock;

    explicit SystemOpenGate(std::chrono::milliseconds interval = std::chrono::seconds(1))
        : interval_(interval) {}
    // True when this address may be handed over now (and counts it).
    bool allow(bool userGesture, Clock::time_point now);

  private:
    std::chrono::milliseconds interval_;
    std::optional<Clock::time_point> last_;
};

// ---- Crash reloads, load retries and load-failure logging ------------------------

// When the main page is loaded again after a network failure: 1, 1, 2, 4, 8,
// 16, 30 and 30 seconds after the failures of a streak, then no more; the
// window then says that the page could not be loaded and offers to load it
// again. Every retried kind of failure shares it, so a backend that answers
// with garbage is not asked again every second without end.
class LoadRetrySchedule {
  public:
    static constexpr std::array<int, 8> delays{1, 1, 2, 4, 8, 16, 30, 30};  // seconds

    // The delay before the next attempt, or nothing once the limit is reached.
    std::optional<std::chrono::seconds> next();
    // A load succeeded, or someone asked for a fresh one.
    void reset() { failures_ = 0; }
    int failures() const { return failures_; }

  private:
    int failures_ = 0;
};

// Reloads a crashed page at most `limit` times within `window`; then stops and
// logs once. The next load started after the stop starts afresh.
class CrashReloadLimiter {
  public:
    enum class Action { reload, stopAndLog, stop };
    using Clock = std::chrono::steady_clock;

    explicit CrashReloadLimiter(int limit = 3,
                                std::chrono::seconds window = std::chrono::seconds(60))
        : limit_(limit), window_(window) {}
    Action onCrash(Clock::time_point now);
    void onLoadStarted();

  private:
    int limit_;
    std::chrono::seconds window_;
    std::deque<Clock::time_point> reloads_;
    bool stopped_ = false;
};

// A streak of failed loads is logged by its first failure and its recovery.
class FailureStreak {
  public:
    // True when this failure starts a streak (log it).
    bool onFailure();
    // True when a streak ends here (log the recovery).
    bool onSuccess();

  private:
    bool failing_ = false;
};

}  // namespace larkspire::web
