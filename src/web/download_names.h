// Where a page's download goes: the file name taken from the suggested name,
// and the first free name in the folder, numbered "name 2.ext", "name 3.ext"…
// A name is taken when anything is there, a dangling link included, so a
// download never replaces or writes through an existing entry.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace larkspire::web {

inline constexpr const char* kDownloadPrefix = "Larkspire-下载";

// The last path component of the suggestion, "/" and ":" made "_"; an empty
// or hidden name gets the prefix "Larkspire-下载".
std::string downloadFileName(const std::string& suggested);

// Whether something exists at the path without following a final link (lstat).
bool entryExists(const std::filesystem::path& path);

// The first candidate for which `exists` answers false.
std::filesystem::path uniqueDownloadPath(
    const std::filesystem::path& folder,
    const std::string& name,
    const std::function<bool(const std::filesystem::path&)>& exists = entryExists);

}  // namespace larkspire::web
