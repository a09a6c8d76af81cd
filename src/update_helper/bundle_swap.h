// Exchanging two application bundles: one atomic exchange where the file
// system has it, else three renames through a temporary name beside the first.
#pragma once

#include <filesystem>
#include <optional>

#include "update/update_error.h"
#include "update_helper/file_ops.h"

namespace larkspire::update_helper {

namespace BundleSwap {

// Afterwards a's bundle stands at b and b's at a. Nothing on success, else
// UpdateError::install with the system's text; a failed swap leaves both bundles
// where they were as far as the undo renames succeed.
std::optional<update::UpdateError> swap(const std::filesystem::path& a,
                                        const std::filesystem::path& b,
                                        const FileOps& ops = FileOps::system());

// ".Larkspire-swap-<pid>.app" in a's folder.
std::filesystem::path temporaryName(const std::filesystem::path& a);

}  // namespace BundleSwap

}  // namespace larkspire::update_helper
