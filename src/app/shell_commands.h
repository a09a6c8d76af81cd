// The page's commands, the import session, the recovery of an unfinished
// import at launch and the diagnostics export, on top of the application
// delegate. Headless: the main window, the import program, the import
// coordinator and the archive are reached through the seams below.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/alerts.h"
#include "app/app_ui.h"
#include "import/import_coordinator.h"
#include "import/import_records.h"
#include "platform/weak_ptr.h"

namespace larkspire::app {

class AppDelegate;

// What the commands do with the main window beyond MainWindowUi.
class MainWindowCommands {
  public:
    virtual ~MainWindowCommands() = default;
    virtual void showRoute(const std::string& route) = 0;
    virtual void reload() = 0;
    virtual void setZoom(double zoom) = 0;
    virtual void zoomIn() = 0;
    virtual void zoomOut() = 0;
    virtual double pageZoom() const = 0;
    virtual bool isFullScreen() const = 0;
    virtual void toggleFullScreen() = 0;
    virtual void showSetupWizard() = 0;
    virtual void evaluate(const std::string& script) = 0;
};

// A running import (the import coordinator in the application).
class ImportSession {
  public:
    virtual ~ImportSession() = default;
    virtual void start(std::function<void()> onEnd) = 0;
    virtual void cancelForQuit() = 0;
};

using AnswerLines = std::vector<std::pair<std::string, std::string>>;
// The saved archive, or the failure's description.
using ExportResult = std::variant<std::filesystem::path, std::string>;

struct ShellCommandServices {
    AppDelegate* delegate = nullptr;
    Workspace* workspace = nullptr;
    AlertPresenter* alerts = nullptr;
    std::function<MainWindowCommands*()> mainWindow;
    std::function<void(const std::string&)> log;

    std::filesystem::path dataDir;
    std::filesystem::path logDir;
    std::filesystem::path logFile;
    std::filesystem::path configTemplate;
    bool customDataDir = false;
    std::function<bool()> backendRunning;
    std::function<std::optional<int>()> backendPort;

    // The import coordinator, made with the hooks of the session.
    std::function<std::unique_ptr<ImportSession>(bool firstRun, import::ImportCoordinator::Hooks)>
        makeImport;
    // Runs the import program synchronously in a fresh private work folder
    // (removed afterwards), each of its log lines to onLog.
    std::function<import::ImportResult(std::vector<std::string> arguments,
                                       std::function<void(const std::string&)> onLog)>
        runImportProgramSync;
    // Activates the application ahead of the launch-time alert.
    std::function<void()> activate;

    // The archive into a folder; the completion runs once on the main queue.
    std::function<void(const std::filesystem::path& folder,
                       AnswerLines lines,
                       std::function<void(const ExportResult&)> completion)>
        exportArchive;
    std::function<std::filesystem::path()> downloadsFolder;
    std::function<bool()> isTranslocated;
    std::function<bool()> pythonHasQuarantine;
};

class ShellCommands {
  public:
    explicit ShellCommands(ShellCommandServices services);
    ShellCommands(const ShellCommands&) = delete;
    ShellCommands& operator=(const ShellCommands&) = delete;
    ~ShellCommands();

    void setDelegate(AppDelegate* delegate) { services_.delegate = delegate; }

    // One of the page's six commands; any other text does nothing.
    void handle(const std::string& command);

    void runImport(bool firstRun);
    bool importRunning() const { return importer_ != nullptr; }
    void cancelImportForQuit();
    // Runs before the backend starts; waits (turning the loop) for the program.
    void recoverUnfinishedImport();

    void exportDiagnostics(std::function<void()> then);
    bool exportingDiagnostics() const { return exporting_; }
    // The application's lines in the diagnostics summary.
    AnswerLines appLines() const;

  private:
    void log(const std::string& line) const;
    void recoveryAlert(const std::string& text);
    void exportEnded(const ExportResult& result);

    ShellCommandServices services_;
    std::unique_ptr<ImportSession> importer_;
    bool exporting_ = false;
    std::vector<std::function<void()>> afterExport_;
    platform::WeakPtrFactory<ShellCommands> weakFactory_{this};
};

}  // namespace larkspire::app
