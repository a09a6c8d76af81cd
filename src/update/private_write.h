// Private files of the update code: every record is written through
// writePrivateAtomically (0600, temporary file, fsync, rename), and transient
// downloads live in the user's private temporary folder, never in shared /tmp.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace larkspire::update {

// True when file now holds bytes. The folder is made 0700 when missing. On
// failure the old file is left as it was and no temporary file remains.
bool writePrivateAtomically(std::string_view bytes, const std::filesystem::path& file);

// The private temporary folder ($XDG_CACHE_HOME/Larkspire/tmp, made and
// checked by the platform layer); nothing when it is unusable.
std::optional<std::filesystem::path> privateTemporaryFolder();

}  // namespace larkspire::update
