// Advisory whole-file locks (flock) on lock files opened O_NOFOLLOW|O_CLOEXEC.
//
// Locks of the update nest only in one order: "helper.lock", then the data
// directory's lock, then "trial.lock". A process that opened the same lock file
// twice would wait for itself forever (the second open gets a new open file
// description), so taking a lock that this thread already holds, or one that
// ranks above a lock it holds, aborts with a message instead of hanging.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "platform/unique_fd.h"

namespace larkspire::update_helper {

enum class LockRank { helper = 1, dataDirectory = 2, trial = 3 };

class FileLock {
  public:
    // Nothing when the file cannot be opened (create: made with mode 0600).
    static std::optional<FileLock> open(const std::filesystem::path& file,
                                        bool create,
                                        LockRank rank);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    ~FileLock();  // releases a held lock and closes the file

    // Exclusive; waits as long as another holder keeps it (EINTR is retried).
    void lock();
    // Exclusive without waiting; false when another open file holds it.
    bool tryLock();
    void unlock();
    bool held() const { return held_; }

  private:
    FileLock(platform::UniqueFd fd, LockRank rank, dev_t device, ino_t inode);
    void checkOrder() const;

    platform::UniqueFd fd_;
    LockRank rank_;
    dev_t device_;
    ino_t inode_;
    bool held_ = false;
};

// Whether any process holds an flock on file, read from /proc/locks without
// opening, creating or locking the file. False when the file does not exist.
bool isFlockHeld(const std::filesystem::path& file);

// Modification time of path (the link itself, not followed); nothing when it
// cannot be read.
std::optional<double> modificationTime(const std::filesystem::path& path);

}  // namespace larkspire::update_helper
