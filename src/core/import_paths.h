// The entries that lie beside a data directory, in its parent folder: the
// import program's journal, staging and inspection areas, and the
// data-directory lock file. The application and the update helper (a separate
// process) take these names from here so that both arrive at the same files.
#pragma once

#include <filesystem>

namespace larkspire::core::ImportPaths {

// "." + N + ".import-journal.json" beside the data directory, where N is the
// data directory's own last component. Pure path computation: symbolic links
// are not resolved and the file system is not consulted.
std::filesystem::path journal(const std::filesystem::path& dataDir);
// "." + N + ".import-staging" beside the data directory.
std::filesystem::path staging(const std::filesystem::path& dataDir);
// "." + N + ".import-inspect" beside the data directory.
std::filesystem::path inspectScratch(const std::filesystem::path& dataDir);

// The data directory with symbolic links resolved in the longest leading part
// of the path that exists; the components below it that do not exist yet stay
// as written. Never fails: when nothing below "/" resolves, the answer is the
// normalised path unchanged.
std::filesystem::path resolved(const std::filesystem::path& dataDir);

// The data-directory lock, the one place every reader takes it from: "." + R +
// ".desktop.lock" in the parent of the resolved data directory, where R is the
// resolved directory's last component; but when nothing is at that place and
// this user cannot create it there (the folder above is not writable), and for
// the root folder, fallbackLockFile(). A data directory reached through a link
// and through its real path share one lock file.
std::filesystem::path lockFile(const std::filesystem::path& dataDir);
// The per-user place of the lock: "Larkspire/" + a digest of the resolved data
// directory + ".lock" in the user's runtime folder.
std::filesystem::path fallbackLockFile(const std::filesystem::path& dataDir);

}  // namespace larkspire::core::ImportPaths
