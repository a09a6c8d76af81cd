// Where things are on this system: the home folder, the XDG base folders, this
// executable's real path, and lexical path handling.
#pragma once

#include <filesystem>
#include <optional>

namespace larkspire::platform {

// The user's home folder: $HOME when set and not empty, else the password
// database's entry.
std::filesystem::path homeDirectory();
// The password database's home folder (ignores $HOME).
std::filesystem::path systemHomeDirectory();

// XDG base folders ($XDG_*_HOME when absolute, else the defaults under home).
std::filesystem::path xdgDataHome();    // ~/.local/share
std::filesystem::path xdgStateHome();   // ~/.local/state
std::filesystem::path xdgConfigHome();  // ~/.config
std::filesystem::path xdgCacheHome();   // ~/.cache

// realpath("/proc/self/exe").
std::filesystem::path currentExecutable();

// Absolute (against the working directory) and lexically normalised: "." and
// ".." removed, no symbolic link resolved, no trailing separator.
std::filesystem::path standardizedPath(const std::filesystem::path& path);

}  // namespace larkspire::platform
