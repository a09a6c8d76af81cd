// Where things are on this system: the home folder, the XDG base folders, the
// application's temporary folder, the Downloads folder, this executable's real
// path, and lexical path handling.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/expected.h"

namespace larkspire::platform {

// This user's entry in the password database; empty when it has none.
struct PasswordEntry {
    std::string name;   // login name
    std::string gecos;  // full name, then comma-separated details
    std::filesystem::path home;
};
PasswordEntry passwordEntry();

// The user's home folder: $HOME when set and not empty, else the password
// database's entry.
std::filesystem::path homeDirectory();
// The password database's home folder (ignores $HOME), else "/".
std::filesystem::path systemHomeDirectory();

// XDG base folders ($XDG_*_HOME when absolute, else the defaults under home).
std::filesystem::path xdgDataHome();    // ~/.local/share
std::filesystem::path xdgStateHome();   // ~/.local/state
std::filesystem::path xdgConfigHome();  // ~/.config
std::filesystem::path xdgCacheHome();   // ~/.cache

// The user's runtime folder: $XDG_RUNTIME_DIR when absolute, else
// xdgStateHome() (both belong to this user alone).
std::filesystem::path xdgRuntimeDir();

// A short stable name for a path: the first 32 hex digits of the SHA-256 of
// its text.
std::string pathDigest(const std::filesystem::path& path);

// The folder itself when it exists, else the nearest existing folder above it
// (where creating it would begin).
std::filesystem::path nearestExistingFolder(const std::filesystem::path& folder);
// Whether this user can create entries in the folder (or, when it is missing,
// in nearestExistingFolder of it): write and search permission on a writable
// file system. The error says why not.
Expected<void> checkCanCreateIn(const std::filesystem::path& folder);

// The application's temporary folder, xdgCacheHome()/Larkspire/tmp (never the
// shared /tmp).
std::filesystem::path temporaryDirectory();

// temporaryDirectory(), made 0700 (with any missing parent) when missing, and
// checked before use: it must be a real folder, not a link, owned by this user.
// Group and other access on a folder of ours is removed. A refusal (a link,
// someone else's folder) carries code 0 and a message naming the folder; other
// failures carry the system's error.
Expected<std::filesystem::path> privateTemporaryDirectory();

// The user's Downloads folder: the desktop's download folder (user-dirs.dirs,
// read by GLib once per process), else "Downloads" in the home folder.
std::filesystem::path downloadsDirectory();

// realpath("/proc/self/exe").
std::filesystem::path currentExecutable();

// Absolute (against the working directory) and lexically normalised: "." and
// ".." removed, no symbolic link resolved, no trailing separator.
std::filesystem::path standardizedPath(const std::filesystem::path& path);

}  // namespace larkspire::platform
