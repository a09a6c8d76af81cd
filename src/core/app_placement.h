// Where the application runs from: the translocation test (which never
// matches on Linux, there is no such thing) and the download quarantine mark,
// which on Linux is the extended attribute browsers put on downloads.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/quarantine.h"

namespace larkspire::core {

// A path with "~" for the home folder, for texts shown to the user and logs.
// "/home/u2" against the home "/home/u" stays as it is.
std::string tildePath(const std::filesystem::path& path);
std::string tildePath(const std::filesystem::path& path, const std::filesystem::path& home);

namespace AppPlacement {

using platform::kQuarantineAttribute;
using Counts = platform::QuarantineCounts;

bool isTranslocated(const std::string& bundlePath);
// Whether the item itself (a link is not followed) carries the mark.
bool hasQuarantine(const std::filesystem::path& path);
// Removes the mark from every root and every item below it, links not
// followed; unreadable items are skipped, nothing stops early.
Counts clearQuarantine(const std::vector<std::filesystem::path>& roots);
// The bundle's Python runtime home, backend payload and the boot script's folder.
std::vector<std::filesystem::path> runtimeRoots();

}  // namespace AppPlacement

}  // namespace larkspire::core
