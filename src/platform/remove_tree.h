// Deleting what the program made: a file, or a folder with everything in it.
#pragma once

#include <filesystem>

namespace larkspire::platform {

// Deletes path, a folder with all it holds; a symbolic link is deleted itself,
// never followed. A folder without write permission keeps its entries (copies
// of a release image keep the image's read-only folder modes), so when the
// first attempt fails every folder inside gets its owner's rights and it is
// tried once more. True when nothing is left at path.
bool removeTree(const std::filesystem::path& path);

}  // namespace larkspire::platform
