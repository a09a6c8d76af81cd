// Runs the backend's import program ("python -s -B -m larkspire.datamove …")
// once per command as a child process and turns its output into progress
// events and one result: the last line on standard output that is not an
// event. Standard error goes line by line to onLog.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "import/import_records.h"
#include "platform/child_process.h"
#include "platform/weak_ptr.h"

namespace larkspire::import {

class ImportRunner {
  public:
    using EventHandler = std::function<void(const ImportEvent&)>;
    using Completion = std::function<void(ImportResult)>;

    // The command's environment is exactly `environment`; nothing of this
    // process's own is inherited. workDir must be a private folder of ours.
    ImportRunner(std::filesystem::path python,
                 platform::Environment environment,
                 std::filesystem::path workDir);
    ImportRunner(const ImportRunner&) = delete;
    ImportRunner& operator=(const ImportRunner&) = delete;
    // Does not stop a running child; its completion is still delivered.
    ~ImportRunner();

    // Receives the child's standard-error lines on the main thread; read when
    // a run starts.
    std::function<void(const std::string&)> onLog;

    const std::filesystem::path& python() const { return python_; }
    const platform::Environment& environment() const { return environment_; }
    const std::filesystem::path& workDir() const { return workDir_; }

    bool isRunning() const;

    // Starts the command (arguments after the fixed prefix). The completion is
    // called exactly once: before run() returns when the launch fails, else on
    // the main queue after every event of the run. Main thread only.
    void run(std::vector<std::string> arguments, EventHandler onEvent, Completion completion);

    // Runs the command while the main loop keeps turning and returns its
    // result. At the time-out the child gets SIGTERM, then SIGKILL after the
    // grace period, and is reaped before "timeout" is answered, so nothing it
    // does can overlap what the caller does next. Main thread only.
    ImportResult runSync(std::vector<std::string> arguments,
                         std::chrono::milliseconds timeout = std::chrono::seconds(120));

    // SIGTERM to the running child, if any. Nothing else.
    void cancel();

    // How long the result waits for standard output to end after the child
    // has exited (a grandchild may hold it open); 10 s.
    void setOutputWaitAfterExit(std::chrono::milliseconds wait) { outputWait_ = wait; }
    // How long runSync's time-out waits after SIGTERM before SIGKILL; 10 s.
    void setTerminateGrace(std::chrono::milliseconds grace) { terminateGrace_ = grace; }

    // Every import child of this process, whichever runner started it: the
    // application's termination stops them and waits (bounded) for them to
    // end before it releases the data-directory lock, so no command is left
    // working on the data while another instance takes it over.
    static bool anyRunning();
    static void terminateAll();
    // True when none runs any more; blocks up to timeout.
    static bool waitForAll(std::chrono::milliseconds timeout);

  private:
    struct Run;

    std::filesystem::path python_;
    platform::Environment environment_;
    std::filesystem::path workDir_;
    std::shared_ptr<platform::ChildProcess> process_;
    std::chrono::milliseconds outputWait_ = std::chrono::seconds(10);
    std::chrono::milliseconds terminateGrace_ = std::chrono::seconds(10);
    platform::WeakPtrFactory<ImportRunner> weakFactory_{this};
};

}  // namespace larkspire::import
