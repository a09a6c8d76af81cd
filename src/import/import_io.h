// The few system calls the import needs that the platform base does not offer:
// reading a child's pipe to its end, and the private work folder of a run of
// the import program.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/expected.h"
#include "platform/unique_fd.h"

namespace larkspire::import {

// Reads fd until end of file (or a read error other than EINTR), handing every
// non-empty chunk to onChunk in order. Blocks the calling thread.
void readToEnd(const platform::UniqueFd& fd, const std::function<void(std::string_view)>& onChunk);

// A new folder "larkspire-import-<UUID>" (upper-case UUID) in the private
// temporary folder, created exclusively with mode 0700.
platform::Expected<std::filesystem::path> makeImportWorkDir();

// Whether dir is a real folder (not a link) owned by this user with no group
// or other access: the only kind of folder the import program is started in,
// since "-m" puts the working directory on its module path.
platform::Expected<void> checkPrivateDirectory(const std::filesystem::path& dir);

}  // namespace larkspire::import
