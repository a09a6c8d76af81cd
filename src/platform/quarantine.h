// The download quarantine mark. On Linux it is the extended attribute that
// browsers and download tools put on what they fetched; an application copied
// out of a marked download carries it on its files.
#pragma once

#include <filesystem>
#include <vector>

namespace larkspire::platform {

inline constexpr const char* kQuarantineAttribute = "user.xdg.origin.url";

struct QuarantineCounts {
    int cleared = 0;  // items whose mark was removed
    int failed = 0;   // items whose mark could not be removed
};

// Whether the item itself (a link is not followed) carries the mark.
bool hasQuarantine(const std::filesystem::path& path);

// Removes the mark from every root and every item below it, links not
// followed; unreadable items are skipped, nothing stops early. Items without
// the mark are not counted.
QuarantineCounts clearQuarantine(const std::vector<std::filesystem::path>& roots);

}  // namespace larkspire::platform
