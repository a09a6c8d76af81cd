// The controller's data, creation, schedule, check, feed fetch, the handling of
// the fetched feed, the status texts and the alert rule.
#include "update_controller/update_controller.h"

#include <unistd.h>

#include <cmath>
#include <ctime>
#include <utility>

#include "core/advanced_config.h"
#include "core/bundle_paths.h"
#include "core/version_strings.h"
#include "platform/main_queue.h"
#include "platform/paths.h"
#include "update/transfer_curl.h"
#include "update/update_log.h"
#include "update/url.h"
#include "update_helper/proc.h"
#include "update_helper/trial_client.h"

namespace larkspire::update_controller {

namespace {

constexpr const char* kDefaultBundleID = "com.quendal.larkspire";

std::chrono::milliseconds millis(double seconds) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
}

class TimerTask final : public ScheduledTask {
  public:
    platform::Timer timer;
};

// The short local date and time of a moment ("2026/12/19 08:30").
std::string shortDateTime(update::Date date) {
    const auto seconds = static_cast<std::time_t>(std::floor(date.secondsSince1970));
    std::tm local{};
    if (!::localtime_r(&seconds, &local))
        return {};
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M", &local);
    return std::string(text, length);
}

// The host as written, empty when the address has none.
std::string hostOf(const std::string& url) {
    const auto parsed = update::parseUrl(url);
    return parsed ? parsed->host : std::string();
}

}  // namespace

UpdateControllerServices UpdateControllerServices::standard(core::AlertPresenter& alerts,
                                                            core::AppShell& shell,
                                                            core::Workspace& workspace) {
    UpdateControllerServices s;
    s.version = core::Brand::fullVersion();
    s.bundle = core::BundlePaths::bundle();
    s.infoPlist = platform::PropertyList::readFile(s.bundle / "Contents" / "Info.plist");
    s.executable = platform::currentExecutable().string();
    s.keys = update::TrustedKey::compiledIn();
    s.launchArgs = UpdateController::launchArgs(core::LaunchOptions::shared());
    s.pid = ::getpid();
    s.alerts = &alerts;
    s.terminate = [&shell] { shell.terminate(); };
    s.revealFile = [&workspace](const std::filesystem::path& file) { workspace.revealFile(file); };
    s.downloadsDirectory = [] { return platform::downloadsDirectory(); };
    s.temporaryDirectory = [] { return platform::privateTemporaryDirectory(); };
    s.runningSigning = [] { return update::CodeCheck::running(); };
    s.copies = [](const std::filesystem::path& bundle) {
        return update_helper::Proc::copies(bundle);
    };
    s.systemVersion = [] { return update::currentSystemVersion(); };
    s.now = [] { return update::Date::now(); };
    s.schedule = [](std::chrono::milliseconds delay, bool repeating,
                    std::function<void()> task) -> std::unique_ptr<ScheduledTask> {
        auto scheduled = std::make_unique<TimerTask>();
        if (repeating)
            scheduled->timer.startRepeating(delay, std::move(task));
        else
            scheduled->timer.startOneShot(delay, std::move(task));
        return scheduled;
    };
    // 30 s to connect and between bytes, an hour in all, no cache, no cookies.
    s.makeTransfer = [] {
        return std::make_shared<update::UpdateTransfer>(
            std::make_shared<update::CurlTransport>(update::CurlTransport::standardOptions()));
    };
    s.prepare = [](const PrepareRequest& r) {
        return update::UpdatePreparer::prepare(r.dmg, r.release, r.app, r.bundleID, r.running,
                                               r.pinnedTeam, r.mountRoot, r.current,
                                               r.localDataVersion, r.os);
    };
    return s;
}

UpdateController::UpdateController(std::filesystem::path dataDir,
                                   std::filesystem::path logDir,
                                   UpdateControllerServices services)
    : dataDir_(std::move(dataDir)),
      logDir_(std::move(logDir)),
      services_(std::move(services)),
      files_(dataDir_,
             services_.bundle.empty() ? std::nullopt
                                      : std::optional<std::filesystem::path>(services_.bundle)),
      keys_(services_.keys),
      bundleID_([this] {
          if (services_.infoPlist) {
              if (auto id = services_.infoPlist->string("CFBundleIdentifier"))
                  return *id;
          }
          return std::string(kDefaultBundleID);
      }()),
      version_(services_.version),
      state_(update::UpdateState::load(files_.dir())),
      settings_(
          update::UpdateSettings::resolve(update::UpdateSettings::Env{},
                                          services_.infoPlist ? &*services_.infoPlist : nullptr)),
      launchedAt_(services_.now ? services_.now() : update::Date::now()),
      queue_(std::make_shared<platform::SerialQueue>(kQueueLabel)) {
    reloadSettings();
    if (services_.observePowerOff) {
        services_.observePowerOff(platform::bindWeak(
            weakFactory_.weakPtr(), [](UpdateController& self) { self.willPowerOff(); }));
    }
}

UpdateController::~UpdateController() {
    alive_->store(false);
}

std::string UpdateController::channelLabel(const std::string& channel) {
    return channel == "beta" ? "测试版" : "正式版";
}

void UpdateController::reloadSettings() {
    const update::UpdateSettings::Env env =
        update::UpdateSettings::readEnv(core::AdvancedConfig::fileIn(dataDir_));
    settings_ =
        update::UpdateSettings::resolve(env, services_.infoPlist ? &*services_.infoPlist : nullptr);
}

update::UpdateTransfer& UpdateController::transfer() {
    if (!transfer_)
        transfer_ = services_.makeTransfer();
    return *transfer_;
}

void UpdateController::backendReady() {
    if (update_helper::UpdateTrialClient::reportHealthy(files_, version_)) {
        selfWatch_.reset();
        watcherCheck_.reset();
    }
    if (!firstReady_)
        return;
    firstReady_ = false;
    if (settings_.note)
        update::UpdateLog::log(*settings_.note);
    if (keys_.empty()) {
        update::UpdateLog::log("这个构建没有更新签名公钥，不检查更新");
        return;
    }
    // Nothing of an update could be handed over through an update folder that
    // is not ours (the refusal is logged there), so nothing is looked for.
    if (!files_.trusted())
        return;
    if (!settings_.autoCheck) {
        update::UpdateLog::log("自动检查已关闭（LARKSPIRE_UPDATE_CHECK=off）");
        return;
    }
    const update::Date now = services_.now();
    // A last check under an hour old, or one in the future, skips the first check.
    if (!state_.lastCheck || now - *state_.lastCheck >= minGap) {
        firstCheck_ = services_.schedule(
            millis(firstCheckDelay), false,
            platform::bindWeak(weakFactory_.weakPtr(),
                               [](UpdateController& self) { self.check(false); }));
    }
    timer_ =
        services_.schedule(millis(interval), true,
                           platform::bindWeak(weakFactory_.weakPtr(),
                                              [](UpdateController& self) { self.check(false); }));
}

void UpdateController::checkForUpdatesMenu() {
    if (installOnQuit_ && prepared_) {
        promptPrepared();
        return;
    }
    check(true);
}

void UpdateController::check(bool manual) {
    using Style = core::AlertSpec::Style;
    if (keys_.empty()) {
        if (manual) {
            alert("这个版本没有开启自动更新",
                  "构建时还没有更新签名公钥，所以不会检查更新。请到发布页面下载新版本，拖进「应用程"
                  "序」替换。",
                  Style::informational);
        }
        return;
    }
    if (auto folder = files_.trusted(); !folder) {
        if (manual) {
            alert(
                "这个数据目录不能自动更新",
                "更新要经过数据目录里的文件夹「desktop-update」，它现在不是只有你能改动的文件夹（" +
                    folder.error().message + "）。请到发布页面下载新版本，拖进「应用程序」替换。",
                Style::informational);
        }
        return;
    }
    if (downloading_) {
        if (manual) {
            alert("正在下载新版本 " + downloading_->description(), "下载并核对完成后会提示你安装。",
                  Style::informational);
        }
        return;
    }
    if (manual && prepared_) {
        promptPrepared();
        return;
    }
    if (checking_) {
        manualPending_ = manualPending_ || manual;
        return;
    }
    checking_ = true;
    manualPending_ = manual;
    reloadSettings();
    update::UpdateLog::log("检查更新（" + channelLabel(settings_.channel) + "渠道）");
    fetchFeed(update::FeedSources::list(settings_.feedURL), {}, settings_.channel);
}

update::FeedFetch::CheckArguments UpdateController::checkArguments(
    const std::string& channel) const {
    std::optional<std::int64_t> highest;
    if (auto it = state_.seq.find(channel); it != state_.seq.end())
        highest = it->second;
    return {keys_, channel, bundleID_, services_.now(), highest};
}

void UpdateController::fetchFeed(std::vector<update::FeedSource> sources,
                                 Attempts attempts,
                                 std::string channel) {
    if (sources.empty()) {
        received(attempts, channel);
        return;
    }
    update::FeedSource source = sources.front();
    sources.erase(sources.begin());
    update::TransferRequest request = update::FeedFetch::feedRequest(source);
    auto weak = weakFactory_.weakPtr();
    transfer().fetch(
        std::move(request), static_cast<std::int64_t>(update::UpdateFeed::maxBytes),
        [weak, source, sources = std::move(sources), attempts = std::move(attempts),
         channel = std::move(channel)](update::TransferResult result) mutable {
            // Only the hop to the main queue happens on the transfer's thread.
            platform::MainQueue::post([weak, source = std::move(source),
                                       sources = std::move(sources), attempts = std::move(attempts),
                                       channel = std::move(channel),
                                       result = std::move(result)]() mutable {
                UpdateController* self = weak.get();
                if (!self)
                    return;
                attempts.push_back({std::move(source), std::move(result)});
                if (sources.empty()) {
                    self->received(attempts, channel);
                    return;
                }
                const update::FeedFetch::Outcome outcome =
                    update::FeedFetch::choose(attempts, self->checkArguments(channel));
                if (std::holds_alternative<update::FeedFetch::Found>(outcome))
                    self->received(attempts, channel);
                else
                    self->fetchFeed(std::move(sources), std::move(attempts), std::move(channel));
            });
        });
}

void UpdateController::failed(const std::string& text, bool manual, update::Date now) {
    state_.lastCheck = now;
    state_.lastResult = "失败：" + text;
    state_.save(files_.dir());
    update::UpdateLog::log("检查失败：" + text);
    if (manual) {
        alert("无法检查更新", text + "\n\n可以稍后再试。不检查更新不影响 Larkspire 的使用。",
              core::AlertSpec::Style::informational);
    }
}

void UpdateController::received(const Attempts& attempts, const std::string& channel) {
    using Style = core::AlertSpec::Style;
    checking_ = false;
    const bool manual = std::exchange(manualPending_, false);
    const update::Date now = services_.now();

    update::FeedFetch::CheckArguments arguments = checkArguments(channel);
    arguments.now = now;
    const update::FeedFetch::Outcome outcome = update::FeedFetch::choose(attempts, arguments);
    if (const auto* text = std::get_if<std::string>(&outcome)) {
        failed(*text, manual, now);
        return;
    }
    const auto& found = std::get<update::FeedFetch::Found>(outcome);
    const update::UpdateFeed& feed = found.feed;
    for (const std::string& note : found.notes)
        update::UpdateLog::log(note);
    if (found.from.label != update::FeedSources::siteLabel) {
        update::UpdateLog::log("更新信息取自" + found.from.label + "（" + hostOf(found.from.url) +
                               "），签名核对通过");
    }
    std::int64_t& seq = state_.seq[channel];
    seq = std::max(seq, feed.seq);
    state_.lastCheck = now;

    const auto current = update::SemVer::parse(version_);
    if (!current) {
        failed("读不出当前版本号 " + version_, manual, now);
        return;
    }
    const update::UpdateDecision decision = update::UpdateDecision::decide(
        feed, *current, update::DataVersionGuard::local(dataDir_), services_.systemVersion());
    const std::string latest = feed.release.version.description();

    switch (decision.offer.kind) {
        case update::UpdateDecision::Offer::Kind::upToDate:
            state_.lastResult = "已是最新（" + latest + "）";
            state_.save(files_.dir());
            if (decision.note)
                update::UpdateLog::log(*decision.note);
            update::UpdateLog::log("已是最新版本（更新信息序号 " + std::to_string(feed.seq) +
                                   "，最新 " + latest + "）");
            if (manual) {
                alert("Larkspire 已是最新版本",
                      "当前版本 " + version_ + "（" + channelLabel(channel) + "渠道）。",
                      Style::informational);
            }
            return;
        case update::UpdateDecision::Offer::Kind::needsNewerMacOS: {
            const update::UpdateRelease& release = *decision.offer.release;
            const std::string version = release.version.description();
            state_.lastResult = version + " 需要系统 " + release.minMacOS;
            state_.save(files_.dir());
            update::UpdateLog::log("新版本 " + version + " 需要系统 " + release.minMacOS +
                                   " 或更高，不提供");
            if (manual) {
                alert("新版本 " + version + " 需要系统 " + release.minMacOS + " 或更高",
                      "升级系统后再更新 Larkspire。", Style::informational);
            }
            return;
        }
        case update::UpdateDecision::Offer::Kind::available: {
            const update::UpdateRelease& release = *decision.offer.release;
            const std::string version = release.version.description();
            state_.lastResult = "有新版本 " + version;
            state_.save(files_.dir());
            const update::OfferPolicy::Action action =
                update::OfferPolicy::action(version, decision.critical, state_, manual);
            switch (action.kind) {
                case update::OfferPolicy::Action::Kind::offer:
                    offer(release, feed, decision, manual);
                    return;
                case update::OfferPolicy::Action::Kind::failedHere:
                    askRetry(release, feed, decision);
                    return;
                case update::OfferPolicy::Action::Kind::quiet:
                    update::UpdateLog::log(
                        "有新版本 " + version + "，但" + action.reason + "：不提示" +
                        (decision.required ? "，也不暂停后台服务" : "") + "（检查更新…仍可安装）");
                    return;
            }
            return;
        }
    }
}

std::string UpdateController::menuTitle() const {
    if (installOnQuit_ && prepared_)
        return "退出时更新到 " + prepared_->release.version.description() + "…";
    return "检查更新…";
}

std::string UpdateController::summary() const {
    if (keys_.empty())
        return "未启用（这个构建没有更新签名公钥）";
    std::string line = channelLabel(settings_.channel) + "渠道 · " +
                       (settings_.autoCheck ? "自动检查" : "自动检查已关闭") + " · 上次检查 " +
                       (state_.lastCheck ? shortDateTime(*state_.lastCheck) : "从未") + "（" +
                       state_.lastResult.value_or("—") + "）· 公钥 " +
                       std::to_string(keys_.size()) + " 把";
    if (prepared_) {
        line += " · 已下载 " + prepared_->release.version.description();
        if (installOnQuit_)
            line += "（退出时更新）";
    }
    const std::optional<update_helper::TrialRecord> trial = files_.readTrial();
    if (trial) {
        if (trial->rollbackFailed.value_or(false)) {
            line += " · " + trial->toVersion + " 没能自动换回 " + trial->fromVersion +
                    "（旧版本在 " + trial->backupPath + "）";
        } else {
            line += " · 正在验证 " + trial->toVersion + "（第 " + std::to_string(trial->launches) +
                    " 次打开）";
        }
    }
    if (!state_.failed.empty()) {
        line += " · 这台电脑上安装失败过：";
        for (std::size_t i = 0; i < state_.failed.size(); ++i)
            line += (i ? "、" : "") + state_.failed[i];
    }
    if (const auto kept = files_.keptSnapshots(trial); !kept.empty()) {
        line += " · 保留的数据库快照 " + std::to_string(kept.size()) +
                " 份（数据目录 desktop-update/snapshots）";
    }
    return line;
}

void UpdateController::alert(const std::string& title,
                             const std::string& text,
                             core::AlertSpec::Style style) {
    present({style, title, text, {"好"}, std::nullopt}, nullptr);
}

void UpdateController::present(const core::AlertSpec& content, std::function<void(int)> answer) {
    if (!services_.alerts)
        return;
    core::AlertPresenter::Answer respond = [answer = std::move(answer)](int response) {
        if (answer)
            answer(response >= core::kFirstButton ? response - core::kFirstButton : -1);
    };
    core::NativeWindow* target = window ? window() : nullptr;
    if (target && services_.acceptsSheet && services_.acceptsSheet(target)) {
        services_.alerts->showSheet(content, target, std::move(respond));
        return;
    }
    if (services_.activate)
        services_.activate();
    services_.alerts->runModal(content, std::move(respond));
}

}  // namespace larkspire::update_controller
