// Opening a downloaded disk image of a new version. Update images are ISO 9660
// with Rock Ridge; "attaching" one extracts it, read as an archive, into a fresh
// private folder under the mount root, and "detaching" removes that folder.
#pragma once

#include <filesystem>
#include <variant>

#include "platform/expected.h"
#include "update/result.h"
#include "update/update_error.h"

namespace larkspire::update {

namespace DiskImage {

// badImage when the image cannot be read; the system's error when the mount
// root cannot be made or the mount point cannot be created in it.
using Problem = std::variant<UpdateError, platform::Error>;

// Makes mountRoot (0700, with missing parents; an existing folder is reused),
// then a new folder with a random name in it, and extracts the image there.
// Only folders, regular files and symbolic links are taken; no entry may leave
// the folder, be written through a link, or carry set-id bits. Gives the new
// folder; on failure nothing of it is left.
Result<std::filesystem::path, Problem> attach(const std::filesystem::path& image,
                                              const std::filesystem::path& mountRoot);

// Removes what attach made, also read-only folders inside it. Never fails;
// what cannot be removed stays.
void detach(const std::filesystem::path& mountPoint);

}  // namespace DiskImage

}  // namespace larkspire::update
