// One instance per data directory. The guard is an exclusive advisory lock
// (flock) on a lock file beside the data directory; SingleInstance turns it
// into the launch decision: run, hand over to the instance that holds it,
// refuse while an update helper installs, or refuse because it is busy.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/expected.h"
#include "platform/file_lock.h"

namespace larkspire::app {

// The data-directory lock: the holder's pid in decimal and a line feed, an
// exclusive flock, mode 0600, never deleted.
class DataDirLock {
  public:
    explicit DataDirLock(std::filesystem::path file);
    DataDirLock(const DataDirLock&) = delete;
    DataDirLock& operator=(const DataDirLock&) = delete;
    ~DataDirLock();

    const std::filesystem::path& file() const { return file_; }

    // Tries once, without waiting. True when the lock is held afterwards, and
    // also when the file cannot be opened at all (openError() then says why);
    // false while another holder has it.
    bool tryLock(pid_t pid);
    // The pid written in the file; nothing when missing, unreadable or not a
    // positive number.
    std::optional<pid_t> holder() const;
    void unlock();

    bool held() const { return held_; }
    // Why the lock file could not be opened by the last tryLock, if it could not.
    const std::optional<platform::Error>& openError() const { return openError_; }

  private:
    std::filesystem::path file_;
    platform::FileLock lock_;
    bool held_ = false;
    std::optional<platform::Error> openError_;
};

namespace SingleInstance {

struct Decision {
    enum class Kind {
        run,         // this instance holds the lock (or runs unguarded, see problem)
        handOver,    // another running Larkspire holds it: bring it forward, quit
        updating,    // an update helper works in this data directory
        busy,        // something else holds it
        lockFailed,  // the lock file cannot be opened though the data directory is writable
    };
    Kind kind = Kind::run;
    pid_t holder = 0;     // handOver
    std::string problem;  // lockFailed, or run without the guard: the file and the error
    std::string advice;   // lockFailed: what is wrong and where, for the user

    static Decision run() { return {}; }
    static Decision handOver(pid_t pid) { return {Kind::handOver, pid, {}, {}}; }
    static Decision updating() { return {Kind::updating, 0, {}, {}}; }
    static Decision busy() { return {Kind::busy, 0, {}, {}}; }
    bool operator==(const Decision&) const = default;
};

// The rule for one observation, without waiting.
Decision decide(bool lockTaken,
                std::optional<pid_t> holder,
                pid_t me,
                bool holderIsLarkspire,
                bool helperRunning);

struct Probes {
    std::function<bool(pid_t)> isLarkspire;
    std::function<bool()> helperRunning;
    // Whether the data directory (or where it will be made) can be written.
    std::function<bool()> dataDirWritable;
};

// The launch decision: tries the lock until `wait` passes, sleeping `poll`
// between tries; hands over at once when the holder is another Larkspire.
Decision resolve(DataDirLock& lock,
                 pid_t me,
                 const Probes& probes,
                 std::chrono::milliseconds wait = std::chrono::milliseconds(2000),
                 std::chrono::milliseconds poll = std::chrono::milliseconds(100));

// What the user reads when the lock file cannot be opened: a link at its place
// is named as such; otherwise the error and the folder whose permissions keep
// it from being made.
std::string lockAdvice(const std::filesystem::path& lockFile, const platform::Error& error);

// "pid:" and the pid: the object of the show-main-window notification.
std::string notificationObject(pid_t pid);

// "数据目录：" and the tilde path when the data directory came from the command line.
std::optional<std::string> dataDirLabel(const std::filesystem::path& dataDir, bool custom);

}  // namespace SingleInstance

}  // namespace larkspire::app
