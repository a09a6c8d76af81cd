// An exclusive advisory lock (flock) on a lock file. The file is opened
// O_RDWR|O_CREAT|O_CLOEXEC|O_NOFOLLOW, created 0600, and must be a regular file
// of this user; it is never deleted. The lock belongs to the open file: it
// lasts until unlock(), the object's end, or the process's end, and a second
// FileLock on the same path (in this process or another) cannot take it.
#pragma once

#include <chrono>
#include <filesystem>
#include <utility>

#include "platform/expected.h"
#include "platform/unique_fd.h"

namespace larkspire::platform {

class FileLock {
  public:
    explicit FileLock(std::filesystem::path path);
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    ~FileLock();  // unlocks and closes

    // Opens the file when it is not open yet, then tries once without waiting:
    // true when the lock is held afterwards, false when another open file holds
    // it; an error when the file cannot be opened or is not ours.
    Expected<bool> tryLock();
    // Tries every 50 ms until the lock is held or the timeout has passed.
    Expected<bool> lock(std::chrono::milliseconds timeout);
    // Waits for as long as another holder keeps the lock.
    Expected<void> lockWithoutTimeout();
    // Releases the lock and closes the file; nothing when not open.
    void unlock();

    bool isLocked() const { return locked_; }
    // The open lock file (to write a holder's id into it); -1 when closed.
    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }

  private:
    Expected<void> open();

    std::filesystem::path path_;
    UniqueFd fd_;
    bool locked_ = false;
};

// Whether any process holds a flock (exclusive or shared) on the file, read
// from /proc/locks by the file's device and inode. The file itself is neither
// opened nor locked, so asking can never take the lock from a process that
// wants it at that moment. False when the file does not exist.
bool isFlockHeld(const std::filesystem::path& path);

}  // namespace larkspire::platform
