// The lock files of the update, on the platform's flock (opened
// O_NOFOLLOW|O_CLOEXEC, made 0600).
//
// Locks of the update nest only in one order: "helper.lock", then the data
// directory's lock, then "trial.lock". A process that opened the same lock file
// twice would wait for itself forever (the second open gets a new open file
// description), so taking a lock that this thread already holds, or one that
// ranks above a lock it holds, aborts with a message instead of hanging.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_lock.h"

namespace larkspire::update_helper {

enum class LockRank { helper = 1, dataDirectory = 2, trial = 3 };

class RankedLock {
  public:
    RankedLock(const std::filesystem::path& file, LockRank rank);
    RankedLock(const RankedLock&) = delete;
    RankedLock& operator=(const RankedLock&) = delete;
    ~RankedLock();  // releases a held lock

    // Exclusive, waiting as long as another holder keeps it; false (and not
    // held) when the lock file cannot be opened.
    bool lock();
    // Exclusive without waiting; false when another open file holds it or the
    // file cannot be opened.
    bool tryLock();
    void unlock();
    bool held() const { return lock_.isLocked(); }
    // Why the last lock() or tryLock() could not open the lock file (a link or
    // someone else's file in its place, a folder that cannot be written), when
    // that was the reason it failed.
    const std::optional<platform::Error>& openError() const { return openError_; }

  private:
    void checkOrder() const;
    void remember();
    void forget();

    platform::FileLock lock_;
    LockRank rank_;
    std::string key_;
    std::optional<platform::Error> openError_;  // the file's canonical path, for the re-entry check
};

// Modification time of path (the link itself, not followed); nothing when it
// cannot be read.
std::optional<double> modificationTime(const std::filesystem::path& path);

}  // namespace larkspire::update_helper
