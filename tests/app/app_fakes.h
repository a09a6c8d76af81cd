// Recording fakes of the delegate's screen, desktop and backend interfaces.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/backend_watchdog.h"
#include "core/alerts.h"
#include "core/app_ui.h"
#include "core/backend_control.h"
#include "core/update_controller_port.h"

namespace larkspire::app::testing {

class FakeBackend final : public core::BackendControl {
  public:
    void start(std::function<void(StartResult)> completion) override {
        ++starts;
        // A start while already running completes at once with the current port and leaves
        // pendingStart alone.
        if (running) {
            completion({port, {}});
            return;
        }
        pendingStart = std::move(completion);
    }
    // Answers the pending start: a launched, ready child or a failure.
    void becomeReady(pid_t pid = 4242) {
        running = true;
        childPid = pid;
        // The launch callback comes before the start's completion, so an observer learns the pid
        // before anyone hears that the backend is ready.
        if (onLaunched)
            onLaunched(pid);
        // Emptying the slot before the call lets the completion start again: its new pendingStart
        // is not wiped afterwards. With no start pending, nothing is called.
        if (auto c = std::exchange(pendingStart, nullptr))
            c({port, {}});
    }
    void failStart(const std::string& message) {
        if (auto c = std::exchange(pendingStart, nullptr))
            c({std::nullopt, message});
    }
    // Simulates a child that ends by itself. The state is cleared first, so a callback that
    // restarts at once gets a pending start instead of the already-running answer.
    void die(int status = 1) {
        running = false;
        childPid.reset();
        if (onUnexpectedExit)
            onUnexpectedExit(status);
    }
    void stop(std::chrono::milliseconds timeout, std::function<void()> completion) override {
        stopTimeouts.push_back(timeout);
        // Stopping drops a pending start without ever calling its completion. The backend still
        // counts as running until finishStop().
        pendingStart = nullptr;
        pendingStop = std::move(completion);
    }
    // Ends a pending stop.
    void finishStop() {
        running = false;
        childPid.reset();
        if (auto c = std::exchange(pendingStop, nullptr))
            c();
    }
    void stopSync(std::chrono::milliseconds timeout) override {
        syncStops.push_back(timeout);
        running = false;
    }
    bool isRunning() const override { return running; }
    std::optional<pid_t> pid() const override { return childPid; }
    void setOnLaunched(std::function<void(pid_t)> c) override { onLaunched = std::move(c); }
    void setOnUnexpectedExit(std::function<void(int)> c) override {
        onUnexpectedExit = std::move(c);
    }
    void log(std::string_view line) override { lines.emplace_back(line); }
    std::string logTail(std::size_t) override { return tail; }
    std::filesystem::path logFile() const override { return "/logs/backend.log"; }
    bool logExists() const override { return logCreated; }
    void rotateLogIfNeeded() override { ++rotations; }
    std::optional<platform::HttpRequest> healthRequest(
        std::chrono::milliseconds timeout) const override {
        if (port < 1)
            return std::nullopt;
        return platform::HttpRequest{
            "http://127.0.0.1:" + std::to_string(port) + "/api/health", {}, timeout};
    }
    bool isHealthy(const platform::HttpResponse& r) const override { return r.status == 200; }

    // Compares whole lines, so a part of a logged line does not match.
    bool hasLine(const std::string& line) const {
        for (const auto& l : lines)
            if (l == line)
                return true;
        return false;
    }

    int port = 50123;
    bool running = false;
    std::optional<pid_t> childPid;
    int starts = 0;
    int rotations = 0;
    std::string tail;
    bool logCreated = true;
    std::function<void(StartResult)> pendingStart;
    std::function<void()> pendingStop;
    std::vector<std::chrono::milliseconds> stopTimeouts;
    std::vector<std::chrono::milliseconds> syncStops;
    std::function<void(pid_t)> onLaunched;
    std::function<void(int)> onUnexpectedExit;
    std::vector<std::string> lines;
};

// Health requests that the test answers one by one.
class FakeProbe final : public HealthProbe {
  public:
    // Requests and completions are queued in the same order, but requests keeps the answered ones
    // too, so its size is the total number sent.
    void send(const platform::HttpRequest& request,
              std::function<void(platform::HttpResponse)> completion) override {
        requests.push_back(request);
        pending.push_back(std::move(completion));
    }
    // Answers the oldest request: 200 when healthy, a transport error otherwise.
    void answer(bool healthy) {
        // Needs an unanswered request, since front() on an empty deque is undefined. The
        // completion leaves the queue before it runs, so it may send the next request itself.
        auto c = std::move(pending.front());
        pending.pop_front();
        platform::HttpResponse r;
        if (healthy) {
            r.status = 200;
        } else {
            r.transportError = "timed out";
        }
        c(r);
    }
    std::vector<platform::HttpRequest> requests;
    std::deque<std::function<void(platform::HttpResponse)>> pending;
};

struct ShownAlert {
    core::AlertSpec content;
    bool sheet = false;
    core::AlertPresenter::Answer answer;
    bool answered = false;
    bool endedFromCode = false;
};

class FakeSheet final : public core::SheetHandle {
  public:
    explicit FakeSheet(std::shared_ptr<ShownAlert> alert) : alert_(std::move(alert)) {}
    bool isShown() const override { return !alert_->answered; }
    void end() override {
        if (alert_->answered)
            return;
        alert_->answered = true;
        alert_->endedFromCode = true;
        alert_->answer(core::kAbortResponse);
    }

  private:
    std::shared_ptr<ShownAlert> alert_;
};

class FakeAlerts final : public core::AlertPresenter {
  public:
    void runModal(const core::AlertSpec& content, Answer answer) override {
        shown.push_back(
            std::make_shared<ShownAlert>(ShownAlert{content, false, std::move(answer)}));
    }
    std::shared_ptr<core::SheetHandle> showSheet(const core::AlertSpec& content,
                                                 core::NativeWindow*,
                                                 Answer answer) override {
        auto alert = std::make_shared<ShownAlert>(ShownAlert{content, true, std::move(answer)});
        shown.push_back(alert);
        return std::make_shared<FakeSheet>(alert);
    }
    // The alert on screen (the last one not yet answered).
    std::shared_ptr<ShownAlert> current() const {
        for (auto it = shown.rbegin(); it != shown.rend(); ++it)
            if (!(*it)->answered)
                return *it;
        return nullptr;
    }
    void click(int response) {
        auto alert = current();
        alert->answered = true;
        alert->answer(response);
    }
    std::vector<std::shared_ptr<ShownAlert>> shown;
};

class FakeMainWindow final : public core::MainWindowUi {
  public:
    struct Record {
        std::vector<std::string> events;
        bool visible = false;
        bool minimized = false;
        std::optional<std::string> route;
        std::optional<std::string> splash;
        int attentionRequests = 0;
    };
    explicit FakeMainWindow(std::shared_ptr<Record> record) : r(std::move(record)) {}
    void showWindow() override {
        r->visible = true;
        r->events.push_back("show");
    }
    bool isVisible() const override { return r->visible; }
    bool isMinimized() const override { return r->minimized; }
    core::NativeWindow* nativeWindow() override {
        return reinterpret_cast<core::NativeWindow*>(r.get());
    }
    void requestAttention() override { ++r->attentionRequests; }
    void loadApp(const std::optional<std::string>& route) override {
        r->events.push_back("load:" + route.value_or(""));
        r->splash.reset();
    }
    std::optional<std::string> currentRoute() const override { return r->route; }
    void setSplashStatus(const std::string& s, bool slow) override {
        r->events.push_back("splash:" + s + (slow ? "+slow" : ""));
        if (r->splash)
            r->splash = s;
    }
    void showSplashAgain(const std::string& s) override {
        r->events.push_back("again:" + s);
        r->splash = s;
    }
    std::optional<std::string> splashStatus() const override { return r->splash; }
    std::shared_ptr<Record> r;
};

class FakeStateLine final : public core::StateLine {
  public:
    void setStateText(const std::string& text) override { texts.push_back(text); }
    std::string stateText() const override { return texts.empty() ? "" : texts.back(); }
    std::vector<std::string> texts;
};

class FakeWorkspace final : public core::Workspace {
  public:
    void revealFile(const std::filesystem::path& file) override { revealed.push_back(file); }
    platform::Expected<void> openInTextEditor(const std::filesystem::path& file) override {
        // Recorded before the error is considered, so a failed attempt shows up in opened as well.
        opened.push_back(file);
        if (openError)
            return platform::Error{0, *openError};
        return {};
    }
    std::vector<std::filesystem::path> revealed;
    std::vector<std::filesystem::path> opened;
    std::optional<std::string> openError;
};

class RecordingUpdateController final : public core::UpdateController {
  public:
    explicit RecordingUpdateController(std::vector<std::string>* calls) : calls_(calls) {}
    bool atLaunch() override {
        calls_->push_back("atLaunch");
        return atLaunchAnswer;
    }
    void backendStarted(pid_t pid) override {
        calls_->push_back("backendStarted:" + std::to_string(pid));
    }
    void backendReady() override { calls_->push_back("backendReady"); }
    void willQuit(bool install) override {
        calls_->push_back(std::string("willQuit:") + (install ? "true" : "false"));
    }
    std::string summary() const override { return "summary"; }
    std::string menuTitle() const override { return "检查更新…"; }
    bool canCheck() const override { return true; }
    void checkForUpdatesMenu() override { calls_->push_back("checkForUpdatesMenu"); }
    bool atLaunchAnswer = true;

  private:
    // Not owned: the test's vector must outlive the controller. Calls land in it in order, with
    // arguments in the text, such as "willQuit:true".
    std::vector<std::string>* calls_;
};

}  // namespace larkspire::app::testing
