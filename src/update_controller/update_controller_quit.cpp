// The two ends of a run: the rolled-back notice, the trial verdict and the
// clean-up at launch; the backend's process and the power-off announcement
// while running; the install plan and the update helper at quit.
#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "core/app_placement.h"
#include "platform/main_queue.h"
#include "platform/remove_tree.h"
#include "update/text.h"
#include "update/update_log.h"
#include "update/update_placement.h"
#include "update_controller/update_controller.h"
#include "update_helper/helper_launcher.h"
#include "update_helper/rollback_policy.h"
#include "update_helper/trial_client.h"
#include "update_helper/update_launch.h"

namespace larkspire::update_controller {

namespace {

namespace fs = std::filesystem;
using update_helper::UpdateTrialClient::AtLaunch;
namespace TrialClient = update_helper::UpdateTrialClient;

// A record's deadline as whole seconds, the fraction dropped; values outside
// what a trial record is meant to hold are clamped.
std::int64_t wholeSeconds(double seconds) {
    if (std::isnan(seconds))
        return 0;
    constexpr double top = 9.2e18;  // below the largest 64-bit integer
    return static_cast<std::int64_t>(std::clamp(std::trunc(seconds), -top, top));
}

// How often a running new version looks whether the helper watching its trial
// is still there.
constexpr std::chrono::milliseconds kWatcherCheck{5000};

// The self-watch timer's delay: deadline + 1 s, within what a main-loop timer
// can wait (an early fire finds the trial not yet overdue and does nothing).
std::chrono::milliseconds watchDelay(double deadline) {
    constexpr double longest = 2147483.0;  // seconds in 2^31 ms
    double seconds = std::isnan(deadline) ? 1 : deadline + 1;
    seconds = std::clamp(seconds, 0.0, longest);
    return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// What the notice shows of each text of a record, in characters: a giant
// reason must not stall the window that lays it out.
constexpr std::size_t kShownReason = 400;
constexpr std::size_t kShownVersion = 40;
constexpr std::size_t kShownPath = 300;

}  // namespace

std::vector<std::string> UpdateController::launchArgs(const core::LaunchOptions& options) {
    return core::updateLaunchArgs(options.dataDir, options.logDir, options.customDataDir);
}

bool UpdateController::atLaunch() {
    if (auto record = TrialClient::takeRolledBack(files_)) {
        notice_ = services_.schedule(
            std::chrono::milliseconds(800), false,
            platform::bindWeak(weakFactory_.weakPtr(), [record = *record](UpdateController& self) {
                self.showRolledBack(record);
            }));
    }

    const AtLaunch verdict = update_helper::UpdateLaunch::verdict()
                                 ? *update_helper::UpdateLaunch::verdict()
                                 : TrialClient::atLaunch(files_, version_, services_.pid);
    switch (verdict.kind) {
        case AtLaunch::Kind::rollbackNow:
            if (requestRollback(verdict.reason))
                return false;
            break;
        case AtLaunch::Kind::none:
            break;
        case AtLaunch::Kind::watching:
            update::UpdateLog::log("正在验证新版本 " + version_ +
                                   (verdict.selfWatch
                                        ? "（" + std::to_string(wholeSeconds(verdict.deadline)) +
                                              " 秒内后台服务要就绪）"
                                        : std::string("（更新助手在看护）")));
            if (verdict.selfWatch) {
                watchTrialSelf(verdict.deadline);
            } else {
                watcherCheck_ = services_.schedule(
                    kWatcherCheck, true,
                    platform::bindWeak(weakFactory_.weakPtr(),
                                       [deadline = verdict.deadline](UpdateController& self) {
                                           self.checkWatcher(deadline);
                                       }));
            }
            break;
    }

    // A rollback finished during the verdict leaves its notice for this launch.
    if (!notice_) {
        if (auto record = TrialClient::takeRolledBack(files_)) {
            notice_ = services_.schedule(
                std::chrono::milliseconds(800), false,
                platform::bindWeak(
                    weakFactory_.weakPtr(),
                    [record = *record](UpdateController& self) { self.showRolledBack(record); }));
        }
    }

    // What earlier updates left beside this bundle and in the update folder.
    queue_->post([files = files_, bundle = services_.bundle, now = services_.now()] {
        update_helper::UpdateLaunch::cleanUp(files, bundle, now);
    });
    return true;
}

void UpdateController::watchTrialSelf(double deadline) {
    const double elapsed = services_.now().secondsSince1970 - launchedAt_.secondsSince1970;
    selfWatch_ = services_.schedule(
        watchDelay(deadline - std::max(0.0, elapsed)), false,
        platform::bindWeak(weakFactory_.weakPtr(), [](UpdateController& self) {
            const auto reason = TrialClient::overdue(self.files_, self.version_, self.launchedAt_,
                                                     self.services_.now());
            if (reason)
                self.requestRollback(*reason);
        }));
}

void UpdateController::checkWatcher(double deadline) {
    switch (TrialClient::checkWatcher(files_, version_)) {
        case TrialClient::Watcher::watching:
            return;
        case TrialClient::Watcher::over:
            watcherCheck_.reset();
            return;
        case TrialClient::Watcher::gone: {
            watcherCheck_.reset();
            const double elapsed = services_.now().secondsSince1970 - launchedAt_.secondsSince1970;
            update::UpdateLog::log("看护新版本的更新助手不在了：由 Larkspire 自己看护（" +
                                   std::to_string(wholeSeconds(std::max(0.0, deadline - elapsed))) +
                                   " 秒内后台服务要就绪）");
            watchTrialSelf(deadline);
            return;
        }
    }
}

void UpdateController::showRolledBack(const update_helper::RolledBack& record) {
    update_helper::RolledBack rb = record;
    rb.reason = update::shownText(rb.reason, kShownReason);
    rb.fromVersion = update::shownText(rb.fromVersion, kShownVersion);
    rb.toVersion = update::shownText(rb.toVersion, kShownVersion);
    if (rb.snapshotPath)
        rb.snapshotPath = update::shownText(*rb.snapshotPath, kShownPath);
    if (rb.previousApp)
        rb.previousApp = update::shownText(*rb.previousApp, kShownPath);
    std::string title;
    std::string text = "原因：" + rb.reason + "。\n\n";
    if (rb.notInstalled.value_or(false)) {
        title = "没有更新到 " + rb.toVersion + "，仍在使用 " + rb.fromVersion;
        text += "新版本在安装前的核对中没有通过，旧版本和数据都没有动。";
    } else {
        if (!rb.appRestored.value_or(true)) {
            title = "更新到 " + rb.toVersion + " 未成功，也没能自动换回 " + rb.fromVersion;
            if (rb.previousApp)
                text += "旧版本 " + rb.fromVersion + " 保留在「" + *rb.previousApp + "」。";
            text += "请从发布页面重新下载 " + rb.fromVersion + "，拖进「应用程序」替换。";
        } else {
            title = "更新到 " + rb.toVersion + " 未成功，已恢复到 " + rb.fromVersion;
        }
        if (rb.dataRestored) {
            text += "数据库也已恢复到更新前的状态。";
        } else {
            text += "数据库没能自动恢复，数据保持新版本留下的样子；更新前的数据库快照保留在「" +
                    rb.snapshotPath.value_or("数据目录的 desktop-update/snapshots") +
                    "」，请不要删除它。";
        }
    }
    text +=
        "\n\n这个版本不会再自动提示（「Larkspire → "
        "检查更新…」仍可再试）。如果需要帮助，请在「帮助 → 导出诊断信息…」导出后发给发行方。";
    present({core::AlertSpec::Style::warning, title, text, {"好"}, std::nullopt}, nullptr);
}

bool UpdateController::requestRollback(const std::string& reason) {
    if (!TrialClient::requestRollback(files_, version_, reason, services_.bundle.string(),
                                      services_.executable, services_.launchArgs,
                                      logDir_ / "update.log")) {
        return false;
    }
    if (services_.abortModal)
        services_.abortModal();
    if (services_.terminate)
        services_.terminate();
    return true;
}

void UpdateController::backendStarted(pid_t pid) {
    TrialClient::noteBackend(files_, pid, version_);
}

void UpdateController::willPowerOff() {
    poweringOff_ = true;
}

void UpdateController::willQuit(bool install) {
    timer_.reset();
    selfWatch_.reset();
    watcherCheck_.reset();
    firstCheck_.reset();
    TrialClient::noteQuit(files_, version_);
    // Whatever happens below, nothing is left to hand over after this.
    struct ReleaseHold {
        const std::function<void(bool)>& hold;
        ~ReleaseHold() {
            if (hold)
                hold(false);
        }
    } releaseHold{services_.holdPowerOff};

    if (!installOnQuit_ || !prepared_ || !prepared_->staged)
        return;
    if (!install) {
        update::UpdateLog::log("退出时正在导入终端版数据：这次不安装，下次打开 Larkspire 时再提示");
        return;
    }
    if (poweringOff_) {
        update::UpdateLog::log("系统正在关机或注销：这次不安装，下次打开 Larkspire 时再提示");
        return;
    }

    const fs::path log = logDir_ / "update.log";
    update_helper::InstallPlan plan;
    plan.appPath = services_.bundle.string();
    plan.stagedPath = prepared_->staged->string();
    plan.fromVersion = version_;
    plan.toVersion = prepared_->release.version.description();
    plan.appPID = static_cast<std::int32_t>(services_.pid);
    plan.relaunch = relaunchAfterQuit_;
    plan.deadline = update_helper::RollbackPolicy::deadline;
    plan.launchArgs = services_.launchArgs;
    plan.logPath = log.string();
    plan.pinnedTeam = prepared_->pinnedTeam;
    if (!prepared_->release.minMacOS.empty())
        plan.minMacOS = prepared_->release.minMacOS;
    if (!files_.write(plan, files_.plan())) {
        update::UpdateLog::log("无法写入安装计划，这次不安装");
        return;
    }

    auto helper =
        update_helper::HelperLauncher::spawn(services_.executable, "install", dataDir_, log);
    if (!helper) {
        update::UpdateLog::log(helper.error().message());
        return;
    }
    update::UpdateLog::log("更新助手（PID " + std::to_string(helper.value()) +
                           "）将在 Larkspire 退出后安装 " + plan.toVersion + "（日志 " +
                           core::tildePath(log) + "）");
}

}  // namespace larkspire::update_controller
