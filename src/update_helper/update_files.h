// The update folder "desktop-update" of a data directory: the names of the
// files in it, the lock that serialises every change of "trial.json", whether an
// update helper runs or is about to, and the database snapshot folders. Nothing
// here throws: trouble shows as nil, false or an empty list.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "update/date.h"
#include "update/private_write.h"
#include "update_helper/lock_file.h"
#include "update_helper/update_records.h"

namespace larkspire::update_helper {

class UpdateFiles {
  public:
    explicit UpdateFiles(std::filesystem::path dataDir);

    const std::filesystem::path& dataDir() const { return dataDir_; }
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path plan() const { return dir_ / "plan.json"; }
    std::filesystem::path trial() const { return dir_ / "trial.json"; }
    std::filesystem::path rolledBack() const { return dir_ / "rolledback.json"; }
    std::filesystem::path lock() const { return dir_ / "trial.lock"; }
    std::filesystem::path helperLock() const { return dir_ / "helper.lock"; }
    std::filesystem::path snapshots() const { return dir_ / "snapshots"; }
    // The data directory's lock file, beside the data directory.
    std::filesystem::path dataLock() const;

    // Makes the folder (0700, with missing parents); a failure is left to the
    // file operation that follows.
    void ensure() const;

    // Runs body holding "trial.lock" (made 0600 when missing); when the lock file
    // cannot be opened the body runs unlocked. The body must not take this lock
    // again (no withLock or updateTrial inside it).
    template <class Body>
    auto withLock(Body&& body) const -> decltype(body()) {
        ensure();
        RankedLock trialLock(lock(), LockRank::trial);
        (void)trialLock.lock();  // when the file cannot be opened the body runs unlocked
        return body();           // released when trialLock goes, also on a throw
    }

    template <class Record>
    std::optional<Record> read(const std::filesystem::path& file) const {
        auto bytes = readRecordFile(file);
        if (!bytes)
            return std::nullopt;
        return Record::decode(*bytes);
    }

    template <class Record>
    bool write(const Record& record, const std::filesystem::path& file) const {
        ensure();
        return update::writePrivateAtomically(record.encode(), file);
    }

    std::optional<TrialRecord> readTrial() const { return read<TrialRecord>(trial()); }

    // Read-modify-write of "trial.json" under the lock. Nothing (and no folder or
    // lock file made) when there is no trial; nothing and the file untouched when
    // it does not decode. The changed record is given back even when writing it
    // failed.
    std::optional<TrialRecord> updateTrial(const std::function<void(TrialRecord&)>& change) const;

    // snapshots/<seconds>-<pid>-<8 hex digits>, not created.
    std::filesystem::path newSnapshotDir() const;

    // The entries of "snapshots" (names starting with "." left out) other than the
    // given trial's own snapshot folder, in listing order.
    std::vector<std::filesystem::path> keptSnapshots(const std::optional<TrialRecord>& trial) const;

    // An update helper holds "helper.lock" now. Never creates, opens or locks the
    // file, so it cannot get in the way of a helper that is starting.
    bool helperRunning() const;

    // "plan.json" was modified less than 600 seconds before now (or lies ahead).
    bool helperPending() const;
    bool helperPending(update::Date now) const;

    // The trial's snapshot folder: its snapshotDir, else dir/"snapshot".
    std::filesystem::path snapshotURL(const TrialRecord& trial) const;

  private:
    static std::optional<std::string> readRecordFile(const std::filesystem::path& file);

    std::filesystem::path dataDir_;
    std::filesystem::path dir_;
};

}  // namespace larkspire::update_helper
