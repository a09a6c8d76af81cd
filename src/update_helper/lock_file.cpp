/*
 * Pairs a file lock with a per-thread list of the locks held, so that wrong nesting aborts before
 * it can block. Both ways of taking a lock check that list first, then try the file, and add an
 * entry only on success; releasing takes the entry out again. The list is thread-local, so it
 * catches misuse within one thread, not between threads.
 */
#include "update_helper/lock_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace larkspire::update_helper {

namespace {

struct HeldLock {
    std::string key;
    LockRank rank;
};

// Locks held by this thread, for the re-entry and order checks.
thread_local std::vector<HeldLock> heldLocks;

[[noreturn]] void fail(const char* what, const std::string& key) {
    std::fprintf(stderr, "larkspire: lock misuse: %s (%s)\n", what, key.c_str());
    std::abort();
}

// weakly_canonical accepts a path whose last parts do not exist yet, so a lock has its key before
// its file is created.
std::string canonicalKey(const std::filesystem::path& file) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(file, ec), ec);
    return ec ? std::filesystem::absolute(file).lexically_normal().string() : canonical.string();
}

}  // namespace

RankedLock::RankedLock(const std::filesystem::path& file, LockRank rank)
    : lock_(file), rank_(rank), key_(canonicalKey(file)) {}

RankedLock::~RankedLock() {
    unlock();
}

void RankedLock::checkOrder() const {
    for (const HeldLock& other : heldLocks) {
        if (other.key == key_)
            fail("the same lock file taken again", key_);
        // Equal ranks are refused too. Holding trial (3) and asking for dataDirectory (2) aborts,
        // as 3 >= 2; helper (1) and then trial (3) passes.
        if (static_cast<int>(other.rank) >= static_cast<int>(rank_))
            fail("locks taken out of order", key_);
    }
}

void RankedLock::remember() {
    heldLocks.push_back({key_, rank_});
}

void RankedLock::forget() {
    const auto it = std::find_if(heldLocks.begin(), heldLocks.end(),
                                 [&](const HeldLock& h) { return h.key == key_; });
    if (it != heldLocks.end())
        heldLocks.erase(it);
}

bool RankedLock::lock() {
    if (held())
        fail("lock() on a held lock", key_);
    checkOrder();
    openError_.reset();
    if (auto taken = lock_.lockWithoutTimeout(); !taken) {
        openError_ = taken.error();
        return false;
    }
    remember();
    return true;
}

bool RankedLock::tryLock() {
    if (held())
        fail("tryLock() on a held lock", key_);
    checkOrder();
    openError_.reset();
    const auto result = lock_.tryLock();
    // A lock held elsewhere is a result of false, not an error, so openError_ stays empty then.
    if (!result)
        openError_ = result.error();
    if (!result || !*result)
        return false;
    remember();
    return true;
}

void RankedLock::unlock() {
    // Lets the destructor run after an explicit unlock().
    if (!held())
        return;
    lock_.unlock();
    forget();
}

std::optional<double> modificationTime(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

}  // namespace larkspire::update_helper
