// The update folder "desktop-update" of a data directory: the names of the
// files in it, the lock that serialises every change of "trial.json", whether an
// update helper runs or is about to, and the database snapshot folders. Nothing
// here throws: trouble shows as nil, false or an empty list.
//
// What lies in the folder decides which program runs and which folders are
// deleted, so nothing in it is believed unless only this user could have put
// it there: the folder must be a real folder of this user's (group and other
// access are taken away; someone else's folder, or a link, turns self-update
// off for the data directory), every record a regular file of this user's that
// nobody else may write, opened without following a link. A record's paths must
// be the ones this side derives itself: the bundle it is about, backup names
// beside it, snapshot folders inside this update folder. Whatever fails these
// tests is logged once and treated as absent, never acted on and never deleted.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/expected.h"
#include "platform/private_file.h"
#include "platform/unique_fd.h"
#include "update/date.h"
#include "update/private_write.h"
#include "update_helper/lock_file.h"
#include "update_helper/update_records.h"

namespace larkspire::update_helper {

class UpdateFiles {
  public:
    // bundle: the application bundle the records are about, when the reader
    // knows it; a trial or rolled-back record about another bundle is refused.
    explicit UpdateFiles(std::filesystem::path dataDir,
                         std::optional<std::filesystem::path> bundle = std::nullopt);

    // The same folder, its records checked against bundle.
    UpdateFiles forBundle(const std::filesystem::path& bundle) const;

    const std::filesystem::path& dataDir() const { return dataDir_; }
    const std::optional<std::filesystem::path>& bundle() const { return bundle_; }
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path plan() const { return dir_ / "plan.json"; }
    std::filesystem::path trial() const { return dir_ / "trial.json"; }
    std::filesystem::path rolledBack() const { return dir_ / "rolledback.json"; }
    std::filesystem::path lock() const { return dir_ / "trial.lock"; }
    std::filesystem::path helperLock() const { return dir_ / "helper.lock"; }
    std::filesystem::path snapshots() const { return dir_ / "snapshots"; }
    // The data directory's lock file, beside the data directory.
    std::filesystem::path dataLock() const;

    // Makes the folder (0700, with missing parents) and checks it; a failure is
    // left to the file operation that follows.
    void ensure() const;

    // The update folder, made when missing (unless missing says otherwise),
    // opened and checked as above; a refusal is logged once per process and
    // folder.
    platform::Expected<platform::UniqueFd> trusted(
        platform::MissingFolder missing = platform::MissingFolder::Create) const;

    // Runs body holding "trial.lock" (made 0600 when missing); when the lock file
    // cannot be opened, or the folder is not trusted, the body runs unlocked
    // (and its reads find nothing). The body must not take this lock again (no
    // withLock or updateTrial inside it).
    template <class Body>
    auto withLock(Body&& body) const -> decltype(body()) {
        RankedLock trialLock(lock(), LockRank::trial);
        if (trusted())
            (void)trialLock.lock();  // when the file cannot be opened the body runs unlocked
        return body();               // released when trialLock goes, also on a throw
    }

    // A record in this folder: nothing when it is missing, not to be trusted
    // (logged once), does not decode, or names paths other than the derived ones.
    template <class Record>
    std::optional<Record> read(const std::filesystem::path& file) const {
        auto bytes = readRecordFile(file);
        if (!bytes)
            return std::nullopt;
        auto record = Record::decode(*bytes);
        if (record && !pathsAllowed(*record, file))
            return std::nullopt;
        return record;
    }

    // Writes a record into this folder; false when the folder is not trusted or
    // the write fails.
    template <class Record>
    bool write(const Record& record, const std::filesystem::path& file) const {
        if (!trusted())
            return false;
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

    // Why the record's paths are not the ones derived here, or nothing. Every
    // record type read through read() has one.
    std::optional<std::string> pathProblem(const TrialRecord& trial) const;
    std::optional<std::string> pathProblem(const RolledBack& record) const;
    std::optional<std::string> pathProblem(const InstallPlan& plan) const;

  private:
    std::optional<std::string> readRecordFile(const std::filesystem::path& file) const;
    template <class Record>
    bool pathsAllowed(const Record& record, const std::filesystem::path& file) const {
        auto problem = pathProblem(record);
        if (problem)
            logRefusal(file, *problem);
        return !problem;
    }
    static void logRefusal(const std::filesystem::path& file, const std::string& why);
    // A snapshot folder inside "snapshots": one plain name below it.
    bool inSnapshots(const std::string& path) const;

    std::filesystem::path dataDir_;
    std::filesystem::path dir_;
    std::optional<std::filesystem::path> bundle_;
};

}  // namespace larkspire::update_helper
