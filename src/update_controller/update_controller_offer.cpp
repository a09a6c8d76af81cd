// From an offered release to the user's choice: the offer, the retry question
// for a version that failed here, the download and its checks, the preparation,
// the install prompt and its answers, and the copy saved into Downloads.
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/main_queue.h"
#include "platform/private_file.h"
#include "platform/remove_tree.h"
#include "platform/unicode.h"
#include "update/download_check.h"
#include "update/update_log.h"
#include "update/url.h"
#include "update_controller/update_controller.h"

namespace larkspire::update_controller {

namespace {

namespace fs = std::filesystem;
using Style = core::AlertSpec::Style;

constexpr const char* kExportOrRetry =
    "\n\n请在「帮助 → 导出诊断信息…」导出后发给发行方。也可以再试一次。";

std::string problemText(const update::DownloadCheck::Problem& problem) {
    return update::UpdatePreparer::message(std::visit(
        [](const auto& error) -> update::UpdatePreparer::Problem { return error; }, problem));
}

void removeQuietly(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
}

}  // namespace

fs::path UpdateController::downloadFolder(const fs::path& temporary,
                                          const update::UpdateRelease& release) {
    return temporary / "Larkspire-update" / release.sha256.substr(0, 16);
}

fs::path UpdateController::imageName(const update::SemVer& version) {
    return "Larkspire-desktop-" + version.description() + ".iso";
}

std::optional<std::string> UpdateController::notesText(const update::UpdateRelease& release) {
    const std::string notes(platform::trimWhiteSpace(release.notes));
    if (notes.empty())
        return std::nullopt;
    if (release.published.empty())
        return notes;
    return "发布于 " + release.published + "\n\n" + notes;
}

void UpdateController::offer(const update::UpdateRelease& release,
                             const update::UpdateFeed& feed,
                             const update::UpdateDecision& decision,
                             bool manual) {
    const std::string version = release.version.description();
    if (decision.required) {
        update::UpdateLog::log(
            "当前版本 " + version_ + " 低于最低支持版本 " +
            (feed.minSupported ? feed.minSupported->description() : std::string()) +
            "：暂停后台服务，要求更新到 " + version);
        if (onRequired) {
            onRequired("需要更新到 " + version + " 才能继续使用（当前版本 " + version_ +
                       " 已停止支持）");
        }
    }
    if (prepared_ && prepared_->release == release) {
        preparedCritical_ = decision.critical;
        preparedRequired_ = decision.required;
        if (decision.required || manual)
            promptPrepared();
        return;
    }
    if (manual) {
        alert("发现新版本 " + version,
              "正在后台下载（约 " + std::to_string(release.size / 1048576) +
                  " MB），下载并核对完成后会提示你安装。",
              Style::informational);
    }
    download(release, feed, decision.critical, decision.required, manual);
}

void UpdateController::askRetry(const update::UpdateRelease& release,
                                const update::UpdateFeed& feed,
                                const update::UpdateDecision& decision) {
    const std::string version = release.version.description();
    core::AlertSpec content{Style::warning,
                            "Larkspire " + version + " 在这台电脑上安装失败过",
                            "上次更新到 " + version + " 后，新版本没能正常启动，已自动换回 " +
                                version_ + "，所以不会再自动提示这个版本。" + kExportOrRetry,
                            {"再试一次", "取消"},
                            std::nullopt};
    present(content,
            platform::bindWeak(weakFactory_.weakPtr(),
                               [release, feed, decision](UpdateController& self, int button) {
                                   if (button != 0)
                                       return;
                                   const std::string text = release.version.description();
                                   std::erase(self.state_.failed, text);
                                   self.state_.save(self.files_.dir());
                                   update::UpdateLog::log("用户选择再试一次 " + text);
                                   self.offer(release, feed, decision, true);
                               }));
}

void UpdateController::download(const update::UpdateRelease& release,
                                const update::UpdateFeed& feed,
                                bool critical,
                                bool required,
                                bool manual) {
    downloading_ = release.version;
    auto weak = weakFactory_.weakPtr();
    // Every way out ends here: back on the main queue, if the controller is still there.
    auto finish = [weak, critical, required, manual](Finished result) {
        platform::MainQueue::post(
            [weak, result = std::move(result), critical, required, manual]() mutable {
                if (UpdateController* self = weak.get())
                    self->finishedDownload(std::move(result), critical, required, manual);
            });
    };

    const auto temporary = services_.temporaryDirectory();
    if (!temporary) {
        finish(update::UpdateError::download(temporary.error().message).message());
        return;
    }
    const fs::path folder = downloadFolder(*temporary, release);
    const fs::path image = folder / imageName(release.version);

    PrepareRequest request{
        .dmg = image,
        .release = release,
        .app = services_.bundle,
        .bundleID = bundleID_,
        .running = {},
        .pinnedTeam = feed.teamID,
        .mountRoot = *temporary / "Larkspire-update" / "mnt",
        .current = update::SemVer::parse(version_),
        .localDataVersion = std::nullopt,
        .os = {},
    };
    const fs::path dataDir = dataDir_;
    // The preparation, on the update queue; it blocks for minutes at most.
    auto prepare =
        [alive = alive_, request, dataDir, finish, runningSigning = services_.runningSigning,
         systemVersion = services_.systemVersion, prepareUpdate = services_.prepare]() mutable {
            if (!alive->load())
                return;
            request.running = runningSigning ? runningSigning() : update::SigningInfo{};
            request.localDataVersion = update::DataVersionGuard::local(dataDir);
            request.os = systemVersion ? systemVersion() : update::currentSystemVersion();
            PrepareResult result = prepareUpdate(request);
            if (result)
                finish(std::move(result).value());
            else
                finish(update::UpdatePreparer::message(result.error()));
        };

    std::weak_ptr<platform::SerialQueue> weakQueue = queue_;
    transfer();  // made here, on the main thread
    std::shared_ptr<update::UpdateTransfer> transferRef = transfer_;
    queue_->post([alive = alive_, release, folder, image, finish, prepare, weakQueue,
                  transferRef]() mutable {
        if (!alive->load())
            return;
        const std::string version = release.version.description();
        if (!update::DownloadCheck::verify(image, release.size, release.sha256)) {
            update::UpdateLog::log(version + " 已经下载过，直接核对");
            prepare();
            return;
        }
        update::UpdateLog::log("下载 " + version + "：" + release.url + "（" +
                               std::to_string(release.size) + " 字节）");
        if (auto made = platform::makePrivateDir(folder); !made) {
            finish(update::UpdateError::download(made.error().message).message());
            return;
        }
        // The completion runs on the transfer's thread: it checks the file and
        // hands on to the update queue, or finishes with the error.
        transferRef->download(
            {release.url}, image, release.size,
            [alive, release, image, finish, prepare,
             weakQueue](update::TransferResult result) mutable {
                if (!alive->load())
                    return;
                if (!result) {
                    const update::TransferFailure& failure = result.error();
                    if (failure.kind == update::TransferFailure::Kind::tooLarge) {
                        removeQuietly(image);
                        finish(update::UpdateError::sizeMismatch(release.size, failure.size)
                                   .message());
                    } else {
                        finish(update::UpdateError::download(failure.text).message());
                    }
                    return;
                }
                const update::TransferResponse& response = result.value();
                const auto finalUrl = response.url ? update::parseUrl(*response.url) : std::nullopt;
                if (response.status != 200 || !finalUrl || finalUrl->scheme != "https") {
                    removeQuietly(image);
                    finish(update::UpdateError::download("服务器返回 " +
                                                         std::to_string(response.status))
                               .message());
                    return;
                }
                if (auto problem =
                        update::DownloadCheck::verify(image, release.size, release.sha256)) {
                    removeQuietly(image);
                    finish(problemText(*problem));
                    return;
                }
                if (auto queue = weakQueue.lock())
                    queue->post(std::move(prepare));
            });
    });
}

void UpdateController::finishedDownload(Finished result,
                                        bool critical,
                                        bool required,
                                        bool manual) {
    const std::optional<update::SemVer> taken = std::exchange(downloading_, std::nullopt);
    const std::string version = taken ? taken->description() : std::string();
    if (!result) {
        const std::string& text = result.error();
        state_.lastResult = (taken ? version + " " : std::string()) + "没有装成：" + text;
        state_.save(files_.dir());
        update::UpdateLog::log("新版本 " + version + " 没有通过核对：" + text);
        if (manual || required)
            alert("无法更新到 " + (taken ? version : std::string("新版本")), text,
                  Style::informational);
        return;
    }
    prepared_ = std::move(result).value();
    preparedCritical_ = critical;
    preparedRequired_ = required;
    update::UpdateLog::log("新版本 " + version + " 已下载并核对（" + prepared_->signing.summary() +
                           "）" +
                           (prepared_->staged ? "；已放到 " + prepared_->staged->filename().string()
                                              : std::string("；这里不能直接替换，提供安装包")));
    installChoiceChanged();
    promptPrepared();
}

void UpdateController::promptPrepared() {
    if (!prepared_)
        return;
    const update::PreparedUpdate shown = *prepared_;
    const std::string version = shown.release.version.description();
    core::AlertSpec content;
    content.style = preparedRequired_ || preparedCritical_ ? Style::warning : Style::informational;
    content.message = "有新版本 Larkspire " + version;
    std::string text = "你现在用的是 " + version_ + "。";
    if (preparedRequired_)
        text += "这个版本已停止支持，后台服务已暂停：更新后即可继续使用。";
    else if (preparedCritical_)
        text += "这是一次重要更新，请尽快安装。";
    content.releaseNotes = notesText(shown.release);
    if (shown.staged) {
        text +=
            "\n\n新版本已下载，签名、SHA-256 和代码签名都已核对。更新时 Larkspire "
            "会退出再打开，你的数据保留在本机；新版本如果没能正常启动，会自动换回 " +
            version_ + "。";
        if (shown.signing.adhoc) {
            text +=
                "\n\n内测版还没有发行方证书签名（只有 ad-hoc 签名）：更新后系统可能会再次询问"
                "文件夹访问权限，点「好」即可。";
        }
        content.buttons.push_back("立即重新启动并更新");
        if (preparedRequired_) {
            content.buttons.push_back("退出");
        } else {
            content.buttons.push_back(installOnQuit_ ? "仍在退出时更新" : "退出时更新");
            if (!preparedCritical_)
                content.buttons.push_back("跳过这个版本");
        }
    } else {
        std::string reason;
        switch (shown.placement.kind()) {
            case update::UpdatePlacement::Kind::translocated:
                reason =
                    "Larkspire 是从「下载」文件夹或安装窗口里直接打开的，系统让它在临时的只读位置"
                    "运行。";
                break;
            case update::UpdatePlacement::Kind::notWritable:
                reason =
                    "Larkspire 所在的位置当前账户不能修改（" + shown.placement.reason() + "）。";
                break;
            case update::UpdatePlacement::Kind::ok:
                break;
        }
        text += "\n\n" + reason +
                "所以没法直接替换。新版安装包已下载并核对，可以存到「下载」：打开后把 Larkspire "
                "拖进「应用程序」替换旧版（需要的话请电脑的管理员来装）。";
        content.buttons.push_back("存到「下载」并打开");
        content.buttons.push_back(preparedRequired_ ? "退出" : "以后再说");
    }
    content.informative = std::move(text);
    // The answer acts as the buttons read when shown, whatever came since.
    present(content,
            platform::bindWeak(weakFactory_.weakPtr(), [shown, required = preparedRequired_](
                                                           UpdateController& self, int button) {
                self.answerPrompt(shown, required, button);
            }));
}

void UpdateController::answerPrompt(const update::PreparedUpdate& shown,
                                    bool required,
                                    int button) {
    const std::string version = shown.release.version.description();
    if (!shown.staged) {
        if (button == 0)
            saveToDownloads(shown);
        else if (button == 1 && required && services_.terminate)
            services_.terminate();
        return;
    }
    if (button == 1 && required) {  // "退出"
        if (services_.terminate)
            services_.terminate();
        return;
    }
    // A prompt left open for an update that was skipped or replaced meanwhile
    // must not choose or skip the one prepared now.
    if (!prepared_ || !(prepared_->release == shown.release) || prepared_->staged != shown.staged)
        return;
    switch (button) {
        case 0:
            if (noOtherCopies())
                installNow();
            return;
        case 1:
            if (noOtherCopies()) {
                installOnQuit_ = true;
                relaunchAfterQuit_ = false;
                update::UpdateLog::log("用户选择退出时更新到 " + version);
                installChoiceChanged();
            }
            return;
        case 2:
            skip(shown);
            return;
        default:
            return;  // ended from code
    }
}

bool UpdateController::noOtherCopies() {
    const std::vector<pid_t> others =
        services_.copies ? services_.copies(services_.bundle) : std::vector<pid_t>{};
    if (others.empty())
        return true;
    std::string pids;
    for (std::size_t i = 0; i < others.size(); ++i)
        pids += (i ? "、" : "") + std::to_string(others[i]);
    update::UpdateLog::log("另一个 Larkspire（PID " + pids + "）正在用这个 App 运行：先不更新");
    platform::MainQueue::post(platform::bindWeak(weakFactory_.weakPtr(), [](UpdateController&
                                                                                self) {
        self.present(
            {Style::warning,
             "另一个 Larkspire 正在用这个 App 运行",
             "它用的是另一个数据目录（用 --data-dir 打开的）。更新要替换这个 App，请先退出那一个 "
             "Larkspire，再更新。",
             {"好"},
             std::nullopt},
            platform::bindWeak(self.weakFactory_.weakPtr(), [](UpdateController& again, int) {
                // A required update leaves nothing else to do: ask again.
                if (!again.preparedRequired_)
                    return;
                platform::MainQueue::post(platform::bindWeak(
                    again.weakFactory_.weakPtr(),
                    [](UpdateController& controller) { controller.promptPrepared(); }));
            }));
    }));
    return false;
}

void UpdateController::installNow() {
    if (!prepared_ || !prepared_->staged)
        return;
    installOnQuit_ = true;
    relaunchAfterQuit_ = true;
    update::UpdateLog::log("用户选择立即重新启动并更新到 " +
                           prepared_->release.version.description());
    installChoiceChanged();
    if (services_.terminate)
        services_.terminate();
}

void UpdateController::skip(const update::PreparedUpdate& update) {
    const std::string version = update.release.version.description();
    state_.skipped = version;
    state_.save(files_.dir());
    prepared_.reset();
    installOnQuit_ = false;
    installChoiceChanged();
    update::UpdateLog::log("用户跳过 " + version);
    if (update.staged) {
        queue_->post([staged = *update.staged] { (void)platform::removeTree(staged); });
    }
}

void UpdateController::saveToDownloads(const update::PreparedUpdate& update) {
    const fs::path folder = services_.downloadsDirectory();
    const std::string version = update.release.version.description();
    fs::path target = folder / update.dmg.filename();
    std::error_code ec;
    for (int i = 1; fs::exists(fs::symlink_status(target, ec)); ++i)
        target = folder / ("Larkspire-desktop-" + version + " (" + std::to_string(i) + ").iso");

    // The copy of a large image runs on the update queue, the outcome back here.
    queue_->post([weak = weakFactory_.weakPtr(), source = update.dmg, target] {
        std::error_code copyError;
        fs::copy_file(source, target, fs::copy_options::none, copyError);
        platform::MainQueue::post([weak, target, copyError] {
            UpdateController* self = weak.get();
            if (!self)
                return;
            if (copyError) {
                // A partial copy goes; a file that appeared meanwhile is not ours.
                if (copyError != std::errc::file_exists)
                    removeQuietly(target);
                self->alert("无法存到「下载」",
                            copyError.message() +
                                "\n\n请检查「下载」文件夹的权限，允许 Larkspire 写入，再试一次。",
                            Style::informational);
                return;
            }
            update::UpdateLog::log("新版安装包已存到「下载」：" + target.filename().string());
            if (self->services_.revealFile)
                self->services_.revealFile(target);
            if (self->services_.openFile) {
                if (auto opened = self->services_.openFile(target); !opened)
                    update::UpdateLog::log("无法打开安装包：" + opened.error().message);
            }
        });
    });
}

void UpdateController::installChoiceChanged() {
    if (services_.holdPowerOff)
        services_.holdPowerOff(installOnQuit_ && prepared_ && prepared_->staged);
}

}  // namespace larkspire::update_controller
