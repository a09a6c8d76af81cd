/*
 * Takes an flock on a lock file through an object that owns the descriptor, and separately looks
 * up in /proc/locks whether a file is locked. The locking calls open the file on first use and
 * keep it open after a try that finds the lock taken, so retries reuse one descriptor. The locked
 * flag is set only once flock has succeeded, and it makes further locking calls return at once.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <thread>

#include "platform/private_file.h"

namespace larkspire::platform {

namespace fs = std::filesystem;

namespace {
constexpr std::chrono::milliseconds kRetryInterval{50};
}  // namespace

FileLock::FileLock(fs::path path) : path_(std::move(path)) {}

// The flag of the moved-from object is cleared so that its destructor does not release the lock
// that now belongs here.
FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      locked_(std::exchange(other.locked_, false)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // Releases this object's own lock while its descriptor is still in place.
        unlock();
        path_ = std::move(other.path_);
        fd_ = std::move(other.fd_);
        locked_ = std::exchange(other.locked_, false);
    }
    return *this;
}

FileLock::~FileLock() {
    unlock();
}

Expected<void> FileLock::open() {
    if (fd_)
        return {};
    // O_NONBLOCK keeps a planted FIFO from blocking the open; cleared below.
    UniqueFd fd(
        ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd)
        return Error::fromErrno(errno);
    if (auto own = checkOwnRegularFile(fd.get(), path_); !own)
        return own.error();
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    // Stored only after the ownership check, so a rejected file leaves the object closed and the
    // next call opens it afresh.
    fd_ = std::move(fd);
    return {};
}

Expected<bool> FileLock::tryLock() {
    if (locked_)
        return true;
    if (auto opened = open(); !opened)
        return opened.error();
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return false;
        return Error::fromErrno(errno);
    }
    locked_ = true;
    return true;
}

// The first try comes before the clock is checked, so a zero timeout still tries once. With 120 ms
// the tries fall at about 0, 50, 100 and 120 ms, the last sleep being cut to 20. An error ends the
// wait at once.
Expected<bool> FileLock::lock(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto taken = tryLock();
        if (!taken || *taken)
            return taken;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kRetryInterval, deadline - now));
    }
}

Expected<void> FileLock::lockWithoutTimeout() {
    if (locked_)
        return {};
    if (auto opened = open(); !opened)
        return opened.error();
    while (::flock(fd_.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return Error::fromErrno(errno);
    }
    locked_ = true;
    return {};
}

void FileLock::unlock() {
    // An explicit LOCK_UN frees the lock even if a forked child still holds a copy of the
    // descriptor; closing alone would not.
    if (locked_ && fd_)
        ::flock(fd_.get(), LOCK_UN);
    locked_ = false;
    fd_.reset();
}

// False also when /proc/locks cannot be read, so it means that no lock was found.
bool isFlockHeld(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return false;
    auto locks = readFile("/proc/locks", std::size_t{16} << 20);
    if (!locks)
        return false;
    // Lines read "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5310115 0 EOF"; waiters
    // are listed as "1: -> FLOCK …" and hold nothing.
    std::istringstream lines(*locks);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string ordinal, kind;
        fields >> ordinal >> kind;
        // A waiter's second field is "->", so it drops out here.
        if (kind != "FLOCK")
            continue;
        std::string mode, access, pid, file;
        fields >> mode >> access >> pid >> file;
        unsigned major = 0, minor = 0;
        std::uintmax_t inode = 0;
        // Device numbers are hexadecimal, the inode decimal: fe:00:5310115 gives major 254, minor
        // 0, inode 5310115.
        if (std::sscanf(file.c_str(), "%x:%x:%ju", &major, &minor, &inode) != 3)
            continue;
        if (major == ::major(info.st_dev) && minor == ::minor(info.st_dev) &&
            inode == static_cast<std::uintmax_t>(info.st_ino)) {
            return true;
        }
    }
    return false;
}

}  // namespace larkspire::platform
