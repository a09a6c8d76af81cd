#include "app/shell_commands.h"

#include <system_error>

#include "app/app_delegate.h"
#include "core/advanced_config.h"
#include "core/import_paths.h"
#include "import/import_text.h"
#include "platform/json.h"
#include "platform/private_file.h"

namespace larkspire::app {

ShellCommands::ShellCommands(ShellCommandServices services) : services_(std::move(services)) {}

ShellCommands::~ShellCommands() = default;

void ShellCommands::log(const std::string& line) const {
    if (services_.log)
        services_.log(line);
}

void ShellCommands::handle(const std::string& command) {
    if (command == "openConfig" || command == "revealConfig") {
        if (!services_.workspace || !services_.alerts)
            return;
        const auto file = core::AdvancedConfig::fileIn(services_.dataDir);
        if (command == "openConfig")
            core::AdvancedConfig::open(file, services_.configTemplate, *services_.workspace,
                                       *services_.alerts);
        else
            core::AdvancedConfig::reveal(file, services_.configTemplate, *services_.workspace,
                                         *services_.alerts);
    } else if (command == "revealData") {
        if (services_.workspace)
            services_.workspace->revealFile(services_.dataDir);
    } else if (command == "revealLog") {
        std::error_code error;
        const bool exists = std::filesystem::exists(services_.logFile, error);
        if (services_.workspace)
            services_.workspace->revealFile(exists ? services_.logFile : services_.logDir);
    } else if (command == "restartBackend") {
        if (services_.delegate)
            services_.delegate->restartBackend();
    } else if (command == "importData") {
        runImport(false);
    }
}

// ---- Import -----------------------------------------------------------------

void ShellCommands::runImport(bool firstRun) {
    AppDelegate* delegate = services_.delegate;
    if (!delegate || importer_ || delegate->quitting() || delegate->restarting() ||
        delegate->blockedForUpdate() || !delegate->mainWindow() || !services_.makeImport)
        return;
    auto weakSelf = weakFactory_.weakPtr();
    import::ImportCoordinator::Hooks hooks;
    hooks.backendRunning = [running = services_.backendRunning] { return running && running(); };
    hooks.backendPort = [running = services_.backendRunning,
                         port = services_.backendPort]() -> std::optional<int> {
        if (!running || !running() || !port)
            return std::nullopt;
        return port();
    };
    hooks.stopBackend = [weakSelf](std::function<void()> done) {
        if (ShellCommands* self = weakSelf.get())
            self->services_.delegate->stopBackendForImport(std::move(done));
    };
    hooks.startBackend = [weakSelf](std::function<void(bool)> done) {
        if (ShellCommands* self = weakSelf.get())
            self->services_.delegate->startBackendForImport(std::move(done));
    };
    hooks.window = [weakSelf]() -> core::NativeWindow* {
        ShellCommands* self = weakSelf.get();
        core::MainWindowUi* main = self ? self->services_.delegate->mainWindow() : nullptr;
        return main ? main->nativeWindow() : nullptr;
    };
    hooks.showRoute = [weakSelf](const std::string& route) {
        ShellCommands* self = weakSelf.get();
        MainWindowCommands* main =
            self && self->services_.mainWindow ? self->services_.mainWindow() : nullptr;
        if (main)
            main->showRoute(route);
    };
    hooks.log = [log = services_.log](const std::string& line) {
        if (log)
            log(line);
    };
    importer_ = services_.makeImport(firstRun, std::move(hooks));
    if (!importer_)
        return;
    delegate->importStarted();
    importer_->start([weakSelf, firstRun] {
        ShellCommands* self = weakSelf.get();
        if (!self)
            return;
        // The coordinator reports its end from inside its own call chain:
        // release it afterwards.
        if (auto finished = std::move(self->importer_))
            platform::MainQueue::post(
                [finished = std::shared_ptr<ImportSession>(std::move(finished))] {});
        self->services_.delegate->importSessionEnded(firstRun);
    });
}

void ShellCommands::cancelImportForQuit() {
    // Only asks for the cancel; importer_ stays set until the session reports its end.
    if (importer_)
        importer_->cancelForQuit();
}

void ShellCommands::recoveryAlert(const std::string& text) {
    if (!services_.alerts)
        return;
    if (services_.activate)
        services_.activate();
    services_.alerts->runModal(
        {core::AlertSpec::Style::warning, "上次的导入没有完成", text, {"好"}, std::nullopt},
        [](int) {});
}

void ShellCommands::recoverUnfinishedImport() {
    std::error_code error;
    const auto& dir = services_.dataDir;
    const bool pending = std::filesystem::exists(core::ImportPaths::journal(dir), error) ||
                         std::filesystem::exists(core::ImportPaths::staging(dir), error) ||
                         std::filesystem::exists(core::ImportPaths::inspectScratch(dir), error);
    if (!pending || !services_.runImportProgramSync)
        return;
    core::MainWindowUi* main = services_.delegate ? services_.delegate->mainWindow() : nullptr;
    if (main)
        main->setSplashStatus("正在检查上次的导入…", false);
    const import::ImportResult result = services_.runImportProgramSync(
        {"recover", "--target", dir.string()}, [log = services_.log](const std::string& line) {
            if (log)
                log("[import] " + line);
        });
    // The wait may have ended in a quit, which released the main window.
    main = services_.delegate ? services_.delegate->mainWindow() : nullptr;
    if (main)
        main->setSplashStatus("正在启动…", true);
    if (!result.ok()) {
        log("[desktop] 恢复上次未完成的导入失败：" + result.failure().code);
        recoveryAlert(result.failure().message);
        return;
    }
    const auto parsed = platform::parseJson(result.data());
    const platform::Json answer =
        parsed && parsed->is_object() ? *parsed : platform::Json::object();
    auto flag = [&answer](const char* key) {
        const platform::Json* value = platform::jsonMember(answer, key);
        return value && value->is_boolean() && value->get<bool>();
    };
    auto text = [&answer](const char* key) -> std::optional<std::string> {
        const platform::Json* value = platform::jsonMember(answer, key);
        if (value && value->is_string())
            return value->get<std::string>();
        return std::nullopt;
    };
    if (flag("recovered") && flag("conflict")) {
        log("[desktop] 上次导入没有完成；数据文件夹里已有新数据，没有换回，两份都保留");
        recoveryAlert(import::ImportText::recoveredBesideNewData(text("backup_shown").value_or(""),
                                                                 text("kept_shown")));
    } else if (flag("recovered")) {
        log("[desktop] 上次导入没有完成，已恢复到导入前的数据");
        recoveryAlert(import::ImportText::recovered(text("kept_shown")));
    }
}

// ---- Diagnostics ----------------------------------------------------------------

AnswerLines ShellCommands::appLines() const {
    AnswerLines lines;
    const bool translocated = services_.isTranslocated && services_.isTranslocated();
    lines.emplace_back("运行位置", translocated
                                       ? "临时只读位置（App Translocation：还没移到「应用程序」）"
                                       : "正常");
    const bool quarantined = services_.pythonHasQuarantine && services_.pythonHasQuarantine();
    lines.emplace_back("内置运行环境的下载隔离标记", quarantined ? "有" : "无");
    lines.emplace_back("数据目录来源", services_.customDataDir ? "--data-dir 指定" : "默认");
    AppDelegate* delegate = services_.delegate;
    if (!delegate)
        return lines;
    lines.emplace_back("后台看护", delegate->watchdog().summary());
    lines.emplace_back(
        "10 分钟内自动重新启动",
        std::to_string(delegate->backoff().recent(std::chrono::steady_clock::now())) + " 次");
    core::UpdateController* updates = delegate->updates();
    lines.emplace_back("自动更新", updates ? updates->summary() : "—");
    if (delegate->unresponsiveShown() || delegate->unresponsivePending())
        lines.emplace_back("提示", "导出时正在提示「后台没有响应」");
    return lines;
}

void ShellCommands::exportDiagnostics(std::function<void()> then) {
    if (then)
        afterExport_.push_back(std::move(then));
    if (exporting_)
        return;
    if (!services_.exportArchive)
        return;
    exporting_ = true;
    const std::filesystem::path folder =
        services_.downloadsFolder ? services_.downloadsFolder() : std::filesystem::path();
    AnswerLines lines = appLines();
    log("[desktop] 导出诊断信息");
    // A fresh account has no download folder yet: it is made as page downloads
    // make it. When that fails, the export fails and says why.
    if (!folder.empty()) {
        if (auto made = platform::makeDirs(folder, 0755); !made)
            log("[desktop] 无法创建下载文件夹 " + folder.string() + "：" + made.error().message);
    }
    services_.exportArchive(folder, std::move(lines),
                            platform::bindWeak(weakFactory_.weakPtr(),
                                               [](ShellCommands& self, const ExportResult& result) {
                                                   self.exportEnded(result);
                                               }));
}

void ShellCommands::exportEnded(const ExportResult& result) {
    exporting_ = false;
    std::vector<std::function<void()>> callbacks = std::exchange(afterExport_, {});
    auto runCallbacks = [callbacks = std::move(callbacks)](int) {
        for (const auto& callback : callbacks)
            callback();
    };
    if (const auto* archive = std::get_if<std::filesystem::path>(&result)) {
        log("[desktop] 诊断信息已保存到「下载」：" + archive->filename().string());
        if (services_.workspace)
            services_.workspace->revealFile(*archive);
        runCallbacks(0);
        return;
    }
    const std::string& description = std::get<std::string>(result);
    log("[desktop] 导出诊断信息失败：" + description);
    if (!services_.alerts) {
        runCallbacks(0);
        return;
    }
    services_.alerts->runModal(
        {core::AlertSpec::Style::warning,
         "无法导出诊断信息",
         description + "\n\n如果是「下载」文件夹不能写入：请检查「下载」文件夹的权限，"
                       "允许 Larkspire 写入，再试一次。",
         {"好"},
         std::nullopt},
        std::move(runCallbacks));
}

}  // namespace larkspire::app
