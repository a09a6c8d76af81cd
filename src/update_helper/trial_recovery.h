// What a launch makes of a trial record that an install or a rollback left
// when it was cut short (a crash, a kill, a power cut). Every install and
// rollback step leaves a record that tells which steps are done, so the next
// launch can undo an install that did not get to swap, finish one that did, or
// finish a rollback that swapped the previous version back.
#pragma once

#include <string>

#include "update_helper/update_files.h"
#include "update_helper/update_records.h"

namespace larkspire::update_helper::TrialRecovery {

// A record of a version other than the running one, with no helper alive.
enum class Found {
    leftover,          // nothing to finish: the record alone goes
    unswappedInstall,  // an install journaled, never swapped: undo it
    rollbackToFinish,  // a rollback that swapped this version back: finish it
};
Found classify(const TrialRecord& trial, const std::string& myVersion);

// Removes the install's snapshot, then the record. The caller holds the trial
// lock.
void undoInstall(const UpdateFiles& files, const TrialRecord& trial);

// For a record of the running version: moves the previous version from the
// staged name to the record's backup place when the install stopped between
// the swap and that rename, and removes the plan of this install; nothing while
// a helper is at work. The caller holds the trial lock.
void finishInstall(const UpdateFiles& files, const TrialRecord& trial);

// The version in a bundle's Info.plist; nothing when it cannot be read.
std::optional<std::string> versionAt(const std::filesystem::path& bundle);

}  // namespace larkspire::update_helper::TrialRecovery
