// A copy-on-write snapshot of the backend's database files, and putting it back
// in three phases (clone beside the live files, move the live files aside, move
// the clones in) that undo themselves when one fails. Nothing here locks: the
// callers hold the data directory's lock and have stopped the backend.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/expected.h"
#include "update/result.h"
#include "update/update_error.h"
#include "update_helper/file_ops.h"

namespace larkspire::update_helper {

namespace DataSnapshot {

// The files a snapshot covers, all directly in the data directory, in order.
inline constexpr std::array<std::string_view, 7> names = {
    "larkspire.db",   "larkspire.db-wal", "larkspire.db-shm",  "harness.db",
    "harness.db-wal", "harness.db-shm",   "data_version.json",
};

// Those of names that exist in dataDir, in order: what take() copies.
std::vector<std::string> present(const std::filesystem::path& dataDir);

// UpdateError::install, or the system's error when the folder cannot be made.
using Problem = std::variant<update::UpdateError, platform::Error>;

// Makes into (0700, with parents; it must not exist yet) and copies into it
// those of names that exist in dataDir. Gives the names copied, in order. A
// failed copy removes the whole folder.
update::Result<std::vector<std::string>, Problem> take(const std::filesystem::path& dataDir,
                                                       const std::filesystem::path& into,
                                                       const FileOps& ops = FileOps::system());

// Puts the snapshot's files back. Afterwards the data directory holds exactly
// the snapshot's files among names: a live file the snapshot lacks goes away
// with the aside folder. Files not in names are never touched. On failure the
// live files are as they were, as far as the undo renames succeed.
std::optional<update::UpdateError> restore(const std::filesystem::path& dataDir,
                                           const std::filesystem::path& from,
                                           const std::vector<std::string>& files,
                                           const std::filesystem::path& aside,
                                           const FileOps& ops = FileOps::system());

}  // namespace DataSnapshot

}  // namespace larkspire::update_helper
