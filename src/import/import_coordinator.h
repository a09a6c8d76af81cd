// Runs one import of terminal-edition data from start to end on the main
// thread: shows its dialogs and progress panel, runs the import program's
// commands one after another, feeds every answer to ImportFlow and acts on the
// step it returns. Once a copy is prepared it asks the application (through
// Hooks) to stop the backend, commits the copy, starts the backend on it and
// then finishes the import or rolls it back. It reports its end once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "import/import_flow.h"
#include "import/import_runner.h"
#include "import/import_ui.h"
#include "platform/child_process.h"
#include "platform/expected.h"
#include "platform/weak_ptr.h"

namespace larkspire::import {

class ImportCoordinator {
  public:
    // How the application takes part; every hook is called on the main thread
    // and every `done` is called once, on the main thread.
    struct Hooks {
        std::function<bool()> backendRunning;
        std::function<std::optional<int>()> backendPort;
        // Stops the backend and its supervision; done once it has stopped.
        std::function<void(std::function<void()> done)> stopBackend;
        // Starts the backend on the data directory; done(true) once it answers
        // its health check and the main window loads its page, done(false)
        // when it did not start.
        std::function<void(std::function<void(bool)> done)> startBackend;
        std::function<core::NativeWindow*()> window;
        std::function<void(const std::string& route)> showRoute;
        std::function<void(const std::string& line)> log;
    };

    enum class Outcome { imported, cancelled, failed };

    // What the coordinator runs with; the application's defaults come from
    // makeImportCoordinator() in the import UI library.
    struct Setup {
        std::filesystem::path python;
        platform::Environment pythonEnvironment;
        std::optional<std::filesystem::path> envTemplate;
        std::shared_ptr<ImportUI> ui;
        // Makes the private work folder; makeImportWorkDir() by default.
        std::function<platform::Expected<std::filesystem::path>()> makeWorkDir;
    };

    // Makes the work folder; shows nothing and runs no command yet.
    ImportCoordinator(bool firstRun, std::filesystem::path dataDir, Hooks hooks, Setup setup);
    ImportCoordinator(const ImportCoordinator&) = delete;
    ImportCoordinator& operator=(const ImportCoordinator&) = delete;
    ~ImportCoordinator();

    // Begins the import; onDone is called exactly once, when it ends.
    void start(std::function<void(Outcome)> onDone);
    // The application is quitting: the running command is signalled and the
    // import ends as soon as it answers, without further dialogs.
    void cancelForQuit();

    // The runner of every run of the import program: the bundle's Python with
    // pythonEnvironment() plus LARKSPIRE_DATA_DIR pointing into the work folder.
    static std::unique_ptr<ImportRunner> makeRunner(const std::filesystem::path& workDir);
    static std::unique_ptr<ImportRunner> makeRunner(const std::filesystem::path& workDir,
                                                    const std::filesystem::path& python,
                                                    platform::Environment environment);

    const ImportFlow& flow() const { return flow_; }
    const std::filesystem::path& scratch() const { return scratch_; }
    ImportRunner& runner() { return *runner_; }

  private:
    void send(const ImportFlow::Event& event);
    void advance(const ImportFlow::Step& step);
    void alert(ImportAlert alert, ImportUI::AlertAnswer answer);
    void alert(const std::string& title,
               const std::string& text,
               std::vector<std::string> buttons,
               ImportAlert::Style style,
               std::function<void(int)> answer);
    void pickFolder();
    void detect();
    void inspect(const std::string& source);
    void prepare(const ImportRequest& request);
    void switchData();
    void commit();
    void finishImport();
    void rollBack();
    void discardCopy();
    void end(Outcome outcome);

    void showPanel(const std::string& text, bool cancellable);
    void updatePanel(const std::string& text);
    void closePanel();
    void removeScratch();
    void panelCancel();
    void log(const std::string& line) const;
    std::optional<int> backendPort() const;
    std::vector<std::string> targetArguments(const char* command) const;

    ImportFlow flow_;
    Hooks hooks_;
    std::filesystem::path dataDir_;
    std::optional<std::filesystem::path> envTemplate_;
    std::shared_ptr<ImportUI> ui_;
    std::filesystem::path scratch_;
    std::unique_ptr<ImportRunner> runner_;
    std::unique_ptr<ImportProgressView> panel_;
    std::function<void(Outcome)> onDone_;
    std::string phaseText_;
    bool cancelled_ = false;
    bool quitting_ = false;
    bool ended_ = false;
    platform::WeakPtrFactory<ImportCoordinator> weakFactory_{this};
};

}  // namespace larkspire::import
