#include "web/download_names.h"

#include <sys/stat.h>

#include <algorithm>

namespace larkspire::web {

std::string downloadFileName(const std::string& suggested) {
    std::string name = suggested;
    // The last path component: what follows the last "/" (a trailing "/"
    // leaves nothing).
    if (const auto slash = name.rfind('/'); slash != std::string::npos)
        name = name.substr(slash + 1);
    std::replace(name.begin(), name.end(), '/', '_');
    std::replace(name.begin(), name.end(), ':', '_');
    if (name.empty() || name.front() == '.')
        name = kDownloadPrefix + name;
    return name;
}

bool entryExists(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::filesystem::path uniqueDownloadPath(
    const std::filesystem::path& folder,
    const std::string& name,
    const std::function<bool(const std::filesystem::path&)>& exists) {
    std::filesystem::path candidate = folder / name;
    if (!exists(candidate))
        return candidate;
    // The stem and extension as the name is written: "archive.tar.gz" numbers
    // as "archive.tar 2.gz"; a name without a dot has no extension.
    const auto dot = name.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot > 0;
    const std::string stem = hasExtension ? name.substr(0, dot) : name;
    const std::string extension = hasExtension ? name.substr(dot) : std::string();
    for (unsigned long i = 2;; ++i) {
        std::string numbered = stem;
        numbered += ' ';
        numbered += std::to_string(i);
        numbered += extension;
        candidate = folder / numbered;
        if (!exists(candidate))
            return candidate;
    }
}

}  // namespace larkspire::web
