#include "update_helper/lock_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace larkspire::update_helper {

namespace {

struct HeldLock {
    dev_t device;
    ino_t inode;
    LockRank rank;
};

// Locks held by this thread, for the re-entry and order checks.
thread_local std::vector<HeldLock> heldLocks;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "larkspire: lock misuse: %s\n", what);
    std::abort();
}

}  // namespace

std::optional<FileLock> FileLock::open(const std::filesystem::path& file,
                                       bool create,
                                       LockRank rank) {
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
    if (create)
        flags |= O_CREAT;
    int fd;
    do {
        fd = ::open(file.c_str(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::nullopt;
    platform::UniqueFd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileLock(std::move(owned), rank, st.st_dev, st.st_ino);
}

FileLock::FileLock(platform::UniqueFd fd, LockRank rank, dev_t device, ino_t inode)
    : fd_(std::move(fd)), rank_(rank), device_(device), inode_(inode) {}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::move(other.fd_)),
      rank_(other.rank_),
      device_(other.device_),
      inode_(other.inode_),
      held_(std::exchange(other.held_, false)) {}

FileLock::~FileLock() {
    unlock();
}

void FileLock::checkOrder() const {
    for (const HeldLock& other : heldLocks) {
        if (other.device == device_ && other.inode == inode_)
            fail("the same lock file taken again");
        if (static_cast<int>(other.rank) >= static_cast<int>(rank_))
            fail("locks taken out of order");
    }
}

void FileLock::lock() {
    if (held_)
        fail("lock() on a held lock");
    checkOrder();
    while (::flock(fd_.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            break;  // EBADF/ENOLCK: go on unlocked, as a failed open would
    }
    held_ = true;
    heldLocks.push_back({device_, inode_, rank_});
}

bool FileLock::tryLock() {
    if (held_)
        fail("tryLock() on a held lock");
    checkOrder();
    int result;
    do {
        result = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0)
        return false;
    held_ = true;
    heldLocks.push_back({device_, inode_, rank_});
    return true;
}

void FileLock::unlock() {
    if (!held_)
        return;
    ::flock(fd_.get(), LOCK_UN);
    held_ = false;
    const auto it = std::find_if(heldLocks.begin(), heldLocks.end(), [&](const HeldLock& h) {
        return h.device == device_ && h.inode == inode_;
    });
    if (it != heldLocks.end())
        heldLocks.erase(it);
}

namespace {

// True when process pid has a descriptor open on the file (device, inode).
// Unknown (the folder cannot be read, another user's process) gives nullopt.
std::optional<bool> processHasFileOpen(pid_t pid, dev_t device, ino_t inode) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = ::opendir(dir.c_str());
    if (!listing)
        return std::nullopt;
    bool found = false;
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] == '.')
            continue;
        struct stat st {};
        if (::stat((dir + "/" + entry->d_name).c_str(), &st) == 0 && st.st_dev == device &&
            st.st_ino == inode) {
            found = true;
            break;
        }
    }
    ::closedir(listing);
    return found;
}

}  // namespace

bool isFlockHeld(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;

    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters carry "->".
        std::istringstream fields(line);
        std::string id, type, mode, access, pidText, where;
        if (!(fields >> id >> type))
            continue;
        if (type == "->")
            continue;
        if (type != "FLOCK" || !(fields >> mode >> access >> pidText >> where))
            continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3)
            continue;
        if (inode != st.st_ino)
            continue;
        // The kernel prints the superblock's device, which differs from the one
        // stat reports on some file systems (btrfs subvolumes, overlays): an
        // inode match is confirmed by the device, else by the holder's open files.
        if (makedev(major, minor) == st.st_dev)
            return true;
        const pid_t pid = static_cast<pid_t>(std::strtol(pidText.c_str(), nullptr, 10));
        if (pid > 0 && processHasFileOpen(pid, st.st_dev, st.st_ino).value_or(false))
            return true;
    }
    return false;
}

std::optional<double> modificationTime(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

}  // namespace larkspire::update_helper
