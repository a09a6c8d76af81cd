#include "app/app_delegate.h"

#include <cmath>
#include <cstdio>
#include <sstream>

#include "platform/startup_trace.h"

namespace larkspire::app {

namespace {

// Ordinary stops pass five seconds. The synchronous one in applicationWillTerminate passes one,
// because applicationShouldTerminate has normally stopped the backend by then.
constexpr std::chrono::seconds kStopTimeout{5};
constexpr std::chrono::seconds kFinalStopTimeout{1};
// An excerpt is cut three ways: logTail is asked for 1500, the last 6 non-empty lines are kept,
// and each is cut to 160 characters.
constexpr std::size_t kExcerptBytes = 1500;
constexpr std::size_t kExcerptLines = 6;
constexpr std::size_t kExcerptLineChars = 160;

// The switches in startFailed and showStoppedAlert go by position: 1000 restarts, 1001 falls to
// the default branch and quits, 1002 shows the log, 1003 exports. Reordering the labels means
// changing both switches.
const std::vector<std::string> kSupervisionButtons = {"重新启动", "退出", "查看日志",
                                                      "导出诊断信息…"};

// The first `count` code points of a UTF-8 text (a broken sequence counts as
// one character per byte, so nothing is lost silently).
std::string firstCharacters(const std::string& text, std::size_t count) {
    std::size_t i = 0;
    std::size_t characters = 0;
    while (i < text.size() && characters < count) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        if (lead >= 0xF0) {
            length = 4;
        } else if (lead >= 0xE0) {
            length = 3;
        } else if (lead >= 0xC0) {
            length = 2;
        }
        // A sequence cut off by the end of the text is stepped through byte by byte. With only two
        // bytes left of a three-byte character, length drops to 1 twice and the two bytes count as
        // two characters.
        if (i + length > text.size())
            length = 1;
        i += length;
        ++characters;
    }
    return text.substr(0, i);
}

}  // namespace

// Gives an alert its closing paragraph: the last log lines, else the path of the log, else an
// empty string, which startFailed and showStoppedAlert test before adding a paragraph.
std::string logExcerpt(const std::string& logTail,
                       const std::filesystem::path& logFile,
                       bool logExists) {
    std::vector<std::string> lines;
    std::istringstream stream(logTail);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty())
            lines.push_back(std::move(line));
    }
    // Nine lines give first = 3, so the last six are joined. The comparison comes before the
    // subtraction because the unsigned difference would wrap when there are fewer than six.
    const std::size_t first = lines.size() > kExcerptLines ? lines.size() - kExcerptLines : 0;
    std::string joined;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (!joined.empty())
            joined += '\n';
        joined += firstCharacters(lines[i], kExcerptLineChars);
    }
    if (!joined.empty())
        return "日志末尾：\n" + joined;
    // A launch that failed before the log was made has none to point at.
    if (!logExists)
        return {};
    return "日志：" + logFile.string();
}

// Whole minutes, rounded down but at least 1: 150 seconds are 2.5 minutes and give 2, while 20
// seconds give 1 rather than 0.
long long unresponsiveMinutes(double quietSeconds) {
    const auto minutes = static_cast<long long>(std::trunc(quietSeconds / 60.0));
    return minutes < 1 ? 1 : minutes;
}

// The backend and the health probe are dereferenced here, so both must be set. They are read from
// services_ after the move, which needs services_ to be declared before backend_ and watchdog_.
// The body fills in defaults for now, post, exportDiagnostics and after, so later code can call
// them without a check.
AppDelegate::AppDelegate(AppServices services)
    : services_(std::move(services)),
      backend_(*services_.backend),
      watchdog_(*services_.backend,
                *services_.healthProbe,
                BackendWatchdog::Timing{},
                services_.now ? services_.now : BackendWatchdog::Clock::now) {
    if (!services_.now)
        services_.now = BackendWatchdog::Clock::now;
    if (!services_.post)
        services_.post = [](platform::Task task) { platform::MainQueue::post(std::move(task)); };
    if (!services_.exportDiagnostics) {
        // Until the export is wired in, the alert that asked for it comes back.
        services_.exportDiagnostics = [post = services_.post](std::function<void()> then) {
            if (then)
                post(std::move(then));
        };
    }
    if (!services_.after) {
        services_.after = [](double seconds, platform::Task task) {
            platform::postDelayed(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)),
                                  std::move(task));
        };
    }
}

AppDelegate::~AppDelegate() {
    // Cleared first, so that the watchdog cannot report to a delegate whose members are already
    // being destroyed.
    watchdog_.onUnresponsive = nullptr;
    watchdog_.onRecovered = nullptr;
}

void AppDelegate::log(const std::string& line) {
    backend_.log(line);
}

void AppDelegate::setState(const std::string& text) {
    if (services_.stateLine)
        services_.stateLine->setStateText(text);
}

std::string AppDelegate::excerpt() {
    return logExcerpt(backend_.logTail(kExcerptBytes), backend_.logFile(), backend_.logExists());
}

std::optional<std::string> AppDelegate::currentRoute() const {
    return main_ ? main_->currentRoute() : std::nullopt;
}

// ---- Launch -----------------------------------------------------------------

void AppDelegate::applicationDidFinishLaunching() {
    using Kind = SingleInstance::Decision::Kind;
    // Before the decision: a signal during its wait, a refusal alert or the
    // hand-over then quits in order too.
    if (services_.installSignalHandlers) {
        services_.installSignalHandlers(
            weak([](AppDelegate& self) { self.services_.shell->terminate(); }));
    }
    // Without a takeDataDir service the launch goes on as if the directory had been taken.
    const SingleInstance::Decision decision =
        services_.takeDataDir ? services_.takeDataDir() : SingleInstance::Decision::run();
    switch (decision.kind) {
        // The holder is asked to show its window, and this instance quits before it has made a
        // window of its own.
        case Kind::handOver:
            if (services_.postShowMainWindow)
                services_.postShowMainWindow(decision.holder);
            services_.shell->terminate();
            return;
        case Kind::updating:
            refuse("Larkspire 正在安装更新", "请等一会儿再打开 Larkspire。");
            return;
        case Kind::busy:
            refuse("Larkspire 已在运行",
                   "同一个数据目录已被另一个 Larkspire 使用：" + services_.dataDir.string());
            return;
        case Kind::lockFailed:
            log("[desktop] 无法打开数据目录的锁文件：" + decision.problem);
            refuse("Larkspire 无法锁定数据目录", decision.advice);
            return;
        case Kind::run:
            break;
    }
    if (!decision.problem.empty()) {
        // The data directory cannot be written either; the backend will say so.
        lockProblem_ = decision.problem;
        log("[desktop] 无法打开数据目录的锁文件，在没有单实例保护的情况下运行：" +
            decision.problem);
    }
    continueLaunch();
}

void AppDelegate::refuse(const std::string& message, const std::string& informative) {
    core::AlertSpec content{
        core::AlertSpec::Style::warning, message, informative, {"好"}, std::nullopt};
    services_.alerts->runModal(
        content, weak([](AppDelegate& self, int) { self.services_.shell->terminate(); }));
}

void AppDelegate::continueLaunch() {
    if (services_.observeShowMainWindow) {
        services_.observeShowMainWindow(services_.me,
                                        weak([](AppDelegate& self) { self.showMain(); }));
    }
    if (services_.makeMainWindow) {
        main_ = services_.makeMainWindow(
            weak([](AppDelegate& self) { self.applicationDidBecomeActive(); }));
    }
    if (main_) {
        main_->showWindow();
        platform::traceStartup("main window shown");
    }
    if (services_.makeStatusItem)
        services_.makeStatusItem();

    if (services_.setUpdateLogSink) {
        // The sink may be called from the update code's own queue; Backend::log
        // is thread-safe and the backend object outlives every other.
        core::BackendControl* backend = &backend_;
        services_.setUpdateLogSink([backend](std::string_view line) { backend->log(line); });
    }
    if (services_.makeUpdateController)
        updates_ = services_.makeUpdateController();
    if (updates_) {
        updates_->window = [weakSelf = weakFactory_.weakPtr()]() -> core::NativeWindow* {
            AppDelegate* self = weakSelf.get();
            return self && self->main_ ? self->main_->nativeWindow() : nullptr;
        };
        updates_->onRequired = weak(
            [](AppDelegate& self, const std::string& text) { self.blockForRequiredUpdate(text); });
        if (!updates_->atLaunch())
            return;
    }
    if (quitting_)
        return;

    backend_.setOnLaunched(weak([](AppDelegate& self, pid_t pid) {
        if (self.updates_)
            self.updates_->backendStarted(pid);
    }));
    backend_.setOnUnexpectedExit(
        weak([](AppDelegate& self, int status) { self.backendDied(status); }));
    watchdog_.onUnresponsive =
        weak([](AppDelegate& self, double quiet) { self.backendUnresponsive(quiet); });
    watchdog_.onRecovered = weak([](AppDelegate& self) { self.backendRecovered(); });

    if (services_.observeSleep) {
        services_.observeSleep(weak([](AppDelegate& self) { self.willSleep(); }),
                               weak([](AppDelegate& self) { self.didWake(); }));
    }
    checkPlacement(weak([](AppDelegate& self) { self.finishLaunch(); }));
}

void AppDelegate::checkPlacement(std::function<void()> next) {
    if (services_.isTranslocated && services_.isTranslocated()) {
        if (main_)
            main_->setSplashStatus("请先移到「应用程序」文件夹", false);
        core::AlertSpec content{
            core::AlertSpec::Style::warning,
            "请先把 Larkspire 移到「应用程序」文件夹",
            "Larkspire "
            "现在是从「下载」文件夹或安装窗口里直接打开的，系统会把它放在一个临时的只读位置运行，"
            "内置的后台服务可能无法启动。\n\n请退出，把 Larkspire "
            "拖到「应用程序」文件夹，再从「应用程序」打开。",
            {"退出", "仍然打开"},
            std::nullopt};
        services_.alerts->runModal(content,
                                   weak([next = std::move(next)](AppDelegate& self, int response) {
                                       if (response == core::kFirstButton) {
                                           self.services_.shell->terminate();
                                           return;
                                       }
                                       if (self.quitting_)
                                           return;
                                       if (self.main_)
                                           self.main_->setSplashStatus("正在启动…", true);
                                       self.clearQuarantineThen(next);
                                   }));
        return;
    }
    clearQuarantineThen(next);
}

// next runs in every case. Items that could not be cleared only add to the log line; they do not
// hold up the launch.
void AppDelegate::clearQuarantineThen(const std::function<void()>& next) {
    if (services_.pythonHasQuarantine && services_.pythonHasQuarantine() &&
        services_.clearRuntimeQuarantine) {
        const auto started = services_.now();
        const QuarantineCounts counts = services_.clearRuntimeQuarantine();
        const double seconds = std::chrono::duration<double>(services_.now() - started).count();
        std::string line =
            "[desktop] 已清除内置运行环境的下载隔离标记：" + std::to_string(counts.cleared) + " 项";
        if (counts.failed >= 1)
            line += "，" + std::to_string(counts.failed) + " 项无法清除";
        // The fixed part takes 10 bytes in UTF-8, which leaves 37 for the number beside the
        // terminator.
        char elapsed[48];
        std::snprintf(elapsed, sizeof elapsed, "（%.1f 秒）", seconds);
        log(line + elapsed);
    }
    next();
}

void AppDelegate::finishLaunch() {
    if (quitting_)
        return;
    if (services_.recoverUnfinishedImport)
        services_.recoverUnfinishedImport();
    // The recovery may wait in a nested loop; a quit requested there ends the
    // launch here (the real shell never returns from it).
    if (quitting_)
        return;
    // The first-run import takes over the launch, so the backend is not started here;
    // importSessionEnded(true) is the counterpart that starts it with the same uiRoute. Without a
    // runImport service the launch falls through to a normal start.
    if (services_.offersFirstRunImport && services_.offersFirstRunImport()) {
        if (main_)
            main_->setSplashStatus("欢迎使用 Larkspire", false);
        if (services_.runImport) {
            services_.runImport(true);
            return;
        }
    }
    startBackend(services_.uiRoute);
}

// ---- Reopen, activation, sleep ------------------------------------------------

void AppDelegate::showMain() {
    if (main_)
        main_->showWindow();
    // The flag means that the backend stopped answering while the window was hidden or minimized.
    // The sheet is posted, so it comes up only after this call has finished showing its parent
    // window.
    if (unresponsivePending_)
        services_.post(weak([](AppDelegate& self) { self.reshowUnresponsive(); }));
}

void AppDelegate::applicationDidBecomeActive() {
    if (unresponsivePending_)
        services_.post(weak([](AppDelegate& self) { self.reshowUnresponsive(); }));
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    if (!hasVisibleWindows)
        showMain();
    return true;
}

void AppDelegate::willSleep() {
    log("[desktop] 系统即将睡眠");
    watchdog_.willSleep();
}

void AppDelegate::didWake() {
    watchdog_.didWake();
}

// ---- Quit ---------------------------------------------------------------------

core::TerminationDelegate::Reply AppDelegate::applicationShouldTerminate() {
    if (quitting_)
        return Reply::later;
    quitting_ = true;
    const bool importWasRunning = importRunning_;
    if (importWasRunning && services_.cancelImportForQuit)
        services_.cancelImportForQuit();
    watchdog_.stop();
    setState("Larkspire 正在退出…");
    if (!backend_.isRunning()) {
        if (updates_)
            updates_->willQuit(!importWasRunning);
        return Reply::now;
    }
    core::AppShell* shell = services_.shell;
    backend_.stop(kStopTimeout, [weakSelf = weakFactory_.weakPtr(), shell, importWasRunning] {
        if (AppDelegate* self = weakSelf.get()) {
            if (self->updates_)
                self->updates_->willQuit(!importWasRunning);
        }
        shell->replyToApplicationShouldTerminate(true);
    });
    return Reply::later;
}

void AppDelegate::applicationWillTerminate() {
    // The backend is stopped before the directory is released; the other way round, another
    // instance could take the directory while this backend still uses it.
    backend_.stopSync(kFinalStopTimeout);
    if (services_.releaseDataDir)
        services_.releaseDataDir();
}

// ---- Supervision --------------------------------------------------------------

void AppDelegate::dismissUnresponsive() {
    unresponsivePending_ = false;
    // The member is emptied before end(), because end() answers the sheet's callback with
    // kAbortResponse and that callback resets the member too. The local pointer keeps the sheet
    // alive meanwhile.
    if (auto sheet = std::exchange(unresponsiveAlert_, nullptr)) {
        if (sheet->isShown())
            sheet->end();
    }
}

void AppDelegate::revealLog() {
    if (services_.workspace)
        services_.workspace->revealFile(backend_.logFile());
}

void AppDelegate::startBackend(const std::optional<std::string>& route) {
    if (blockedForUpdate_ || quitting_)
        return;
    setState("Larkspire 正在启动…");
    backend_.start(
        weak([route](AppDelegate& self, const core::BackendControl::StartResult& result) {
            if (!result.ok()) {
                self.watchdog_.stop();
                self.setState("Larkspire 后台未运行");
                self.startFailed(result.errorMessage);
                return;
            }
            self.setState("Larkspire 运行中");
            if (self.main_)
                self.main_->loadApp(route);
            self.watchdog_.start();
            if (self.updates_)
                self.updates_->backendReady();
        }));
}

void AppDelegate::startFailed(const std::string& errorMessage) {
    if (quitting_)
        return;
    if (main_)
        main_->setSplashStatus("启动失败", false);
    const std::string tail = excerpt();
    // A launch can fail before the log is made: then there is no log to show,
    // and the button that would show it is left out.
    const bool withLog = backend_.logExists();
    std::vector<std::string> buttons = kSupervisionButtons;
    if (!withLog)
        buttons.erase(buttons.begin() + (core::kThirdButton - core::kFirstButton));
    core::AlertSpec content{core::AlertSpec::Style::critical, "Larkspire 无法启动",
                            tail.empty() ? errorMessage : errorMessage + "\n\n" + tail,
                            std::move(buttons), std::nullopt};
    services_.alerts->runModal(
        content, weak([errorMessage, withLog](AppDelegate& self, int response) {
            if (!withLog && response == core::kThirdButton)
                response = core::kFourthButton;  // "导出诊断信息…" moved up one place
            switch (response) {
                case core::kFirstButton:
                    self.backoff_.reset();
                    if (self.main_)
                        self.main_->setSplashStatus("正在启动…", true);
                    self.startBackend(std::nullopt);
                    break;
                case core::kThirdButton:
                    self.revealLog();
                    self.services_.post(self.weak(
                        [errorMessage](AppDelegate& me) { me.startFailed(errorMessage); }));
                    break;
                case core::kFourthButton:
                    if (self.services_.exportDiagnostics) {
                        self.services_.exportDiagnostics(self.weak(
                            [errorMessage](AppDelegate& me) { me.startFailed(errorMessage); }));
                    }
                    break;
                default:
                    self.services_.shell->terminate();
                    break;
            }
        }));
}

// A backend that has exited cannot answer, so the watchdog stops and any question about its
// silence is withdrawn, even during a quit. Nothing more happens while the stopped alert is up,
// since the user is already deciding there.
void AppDelegate::backendDied(int /*status*/) {
    watchdog_.stop();
    dismissUnresponsive();
    if (quitting_ || restartAlertShown_)
        return;
    const auto now = services_.now();
    // Either the seconds to wait before the next automatic start, or nothing when the attempts are
    // used up and the user has to decide.
    const std::optional<int> delay = backoff_.next(now);
    if (!delay) {
        setState("Larkspire 后台已停止");
        log("[desktop] 10 分钟内已自动重新启动 " + std::to_string(RestartBackoff::delays.size()) +
            " 次，不再自动重启，请用户决定");
        showStoppedAlert();
        return;
    }
    // Taken before the splash comes up, so that the restarted backend can open the page the user
    // was on.
    const std::optional<std::string> route = currentRoute();
    restarting_ = true;
    setState("Larkspire 后台正在恢复…");
    log("[desktop] " + std::to_string(*delay) + " 秒后自动重新启动后台服务（10 分钟内第 " +
        std::to_string(backoff_.recent(now)) + " 次）");
    if (main_)
        main_->showSplashAgain("后台服务意外停止，正在自动重新启动…");
    services_.after(*delay, weak([route](AppDelegate& self) {
        // Cleared whether or not a start follows, otherwise restartBackend and later reports of
        // silence would stay blocked. The other flags are tested again because a quit, an import
        // or another start may have come during the delay.
        self.restarting_ = false;
        if (!self.quitting_ && !self.importRunning_ && !self.backend_.isRunning())
            self.startBackend(route);
    }));
}

void AppDelegate::showStoppedAlert() {
    if (quitting_ || restartAlertShown_)
        return;
    if (backend_.isRunning())
        return;
    restartAlertShown_ = true;
    const std::string tail = excerpt();
    const std::string times = std::to_string(RestartBackoff::delays.size());
    core::AlertSpec content{
        core::AlertSpec::Style::warning, "Larkspire 后台服务意外停止",
        "10 分钟内已经自动重新启动了 " + times + " 次，仍然停止。你的数据都保存在本机，不会丢失。" +
            "可以再点「重新启动」试试；如果反复出现，请点「导出诊断信息…」，把生成的文件"
            "发给发行方。" +
            (tail.empty() ? std::string() : "\n\n" + tail),
        kSupervisionButtons, std::nullopt};
    const std::optional<std::string> route = currentRoute();
    auto answer = weak([route](AppDelegate& self, int response) {
        self.restartAlertShown_ = false;
        switch (response) {
            case core::kFirstButton:
                self.backoff_.reset();
                if (self.main_)
                    self.main_->showSplashAgain("正在重新启动…");
                self.startBackend(route);
                break;
            case core::kThirdButton:
                self.revealLog();
                self.services_.post(self.weak([](AppDelegate& me) { me.showStoppedAlert(); }));
                break;
            case core::kFourthButton:
                if (self.services_.exportDiagnostics) {
                    self.services_.exportDiagnostics(
                        self.weak([](AppDelegate& me) { me.showStoppedAlert(); }));
                }
                break;
            default:
                self.services_.shell->terminate();
                break;
        }
    });
    if (main_ && main_->isVisible()) {
        services_.alerts->showSheet(content, main_->nativeWindow(), std::move(answer));
    } else {
        services_.alerts->runModal(content, std::move(answer));
    }
}

void AppDelegate::backendUnresponsive(double quietSeconds) {
    if (quitting_ || restarting_ || restartAlertShown_ || unresponsiveAlert_)
        return;
    setState("Larkspire 后台没有响应");
    if (main_ && main_->isVisible() && !main_->isMinimized()) {
        unresponsivePending_ = false;
        core::AlertSpec content{
            core::AlertSpec::Style::warning,
            "Larkspire 后台没有响应",
            "后台服务已经 " + std::to_string(unresponsiveMinutes(quietSeconds)) +
                " 分钟左右没有回应，可能正在处理很重的任务，也可能卡住了。" +
                "你的数据都保存在本机，不会丢失。\n\n「重新启动」会结束现在的后台并重新"
                "启动，正在进行的分析需要重新发起。" +
                "如果经常出现，请点「导出诊断信息…」，把生成的文件发给发行方。",
            {"重新启动", "继续等待", "查看日志", "导出诊断信息…"},
            std::size_t{1}};
        unresponsiveAlert_ = services_.alerts->showSheet(
            content, main_->nativeWindow(), weak([](AppDelegate& self, int response) {
                self.unresponsiveAlert_.reset();
                switch (response) {
                    case core::kFirstButton:
                        self.log("[desktop] 后台没有响应：用户选择重新启动");
                        self.backoff_.reset();
                        self.restartBackend();
                        break;
                    case core::kSecondButton:
                        self.log("[desktop] 后台没有响应：用户选择继续等待");
                        break;
                    case core::kThirdButton:
                        self.revealLog();
                        self.services_.post(
                            self.weak([](AppDelegate& me) { me.reshowUnresponsive(); }));
                        break;
                    case core::kFourthButton:
                        if (self.services_.exportDiagnostics) {
                            self.services_.exportDiagnostics(
                                self.weak([](AppDelegate& me) { me.reshowUnresponsive(); }));
                        }
                        break;
                    default:
                        break;
                }
            }));
        return;
    }
    if (unresponsivePending_)
        return;
    unresponsivePending_ = true;
    if (main_)
        main_->requestAttention();
}

void AppDelegate::reshowUnresponsive() {
    // The call was posted or waited for an export, so the backend may have answered since. The
    // quiet time is worked out anew: if quietSince is 450 seconds ago, the text says 7 minutes.
    if (!watchdog_.unresponsive())
        return;
    backendUnresponsive(
        std::chrono::duration<double>(services_.now() - watchdog_.quietSince()).count());
}

void AppDelegate::backendRecovered() {
    dismissUnresponsive();
    // During a restart the state line belongs to the restart, so a late recovery must not
    // overwrite it.
    if (backend_.isRunning() && !restarting_)
        setState("Larkspire 运行中");
}

void AppDelegate::restartBackend() {
    if (quitting_ || restarting_ || blockedForUpdate_ || importRunning_ || !main_)
        return;
    // Stays set until the stop has finished, which keeps a second request and reports of silence
    // out. The watchdog is stopped before the backend, so this deliberate silence is not taken for
    // a hang.
    restarting_ = true;
    const std::optional<std::string> route = currentRoute();
    watchdog_.stop();
    dismissUnresponsive();
    backoff_.reset();
    setState("Larkspire 正在重新启动…");
    main_->showWindow();
    main_->showSplashAgain("正在重新启动后台服务…");
    log("[desktop] 按用户要求重新启动后台服务");
    backend_.stop(kStopTimeout, weak([route](AppDelegate& self) {
                      self.restarting_ = false;
                      if (!self.quitting_)
                          self.startBackend(route);
                  }));
}

void AppDelegate::blockForRequiredUpdate(const std::string& text) {
    if (blockedForUpdate_)
        return;
    // Stopping the backend now would cut into the import, so the text waits until
    // importSessionEnded picks it up. A later text replaces an earlier one.
    if (importRunning_) {
        requiredUpdateAfterImport_ = text;
        return;
    }
    // Set before the stop, so a restart timer that is still pending finds startBackend closed.
    blockedForUpdate_ = true;
    watchdog_.stop();
    dismissUnresponsive();
    setState("Larkspire 需要更新");
    if (main_)
        main_->showSplashAgain(text);
    backend_.stop(kStopTimeout, weak([](AppDelegate& self) {
                      self.log("[desktop] 后台服务已暂停：当前版本已停止支持，等待更新");
                  }));
}

void AppDelegate::stopBackendForImport(std::function<void()> done) {
    watchdog_.stop();
    dismissUnresponsive();
    setState("Larkspire 正在切换数据…");
    if (main_)
        main_->showSplashAgain("正在切换到导入的数据…");
    log("[desktop] 导入终端版数据：停止后台服务以切换数据");
    // done is passed on as it is, not wrapped in weak, so the caller must see to it that whatever
    // it captures outlives the stop.
    backend_.stop(kStopTimeout, std::move(done));
}

void AppDelegate::startBackendForImport(std::function<void(bool started)> done) {
    setState("Larkspire 正在启动…");
    if (main_)
        main_->showSplashAgain("正在启动…");
    backend_.start(weak([done = std::move(done)](AppDelegate& self,
                                                 const core::BackendControl::StartResult& result) {
        if (!result.ok()) {
            self.log("[desktop] 导入终端版数据：后台服务没有启动（" + result.errorMessage + "）");
            self.setState("Larkspire 后台未运行");
            done(false);
            return;
        }
        self.backoff_.reset();
        self.setState("Larkspire 运行中");
        if (self.main_)
            self.main_->loadApp(std::nullopt);
        self.watchdog_.start();
        if (self.updates_)
            self.updates_->backendReady();
        done(true);
    }));
}

void AppDelegate::importSessionEnded(bool firstRun) {
    // Cleared before the held-back update is handled; otherwise blockForRequiredUpdate would only
    // put the text off again.
    importRunning_ = false;
    if (auto text = std::exchange(requiredUpdateAfterImport_, std::nullopt)) {
        blockForRequiredUpdate(*text);
        return;
    }
    // After a successful import startBackendForImport has already started the backend, so there is
    // nothing left to do.
    if (quitting_ || backend_.isRunning())
        return;
    if (main_)
        main_->setSplashStatus("正在启动…", true);
    // A first-run import interrupted the launch before uiRoute was used, so it is used now; a
    // later import returns to the current page.
    startBackend(firstRun ? services_.uiRoute : currentRoute());
}

}  // namespace larkspire::app
