#include "update/private_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/private_file.h"

namespace larkspire::update {

bool writePrivateAtomically(std::string_view bytes, const std::filesystem::path& file) {
    (void)platform::makePrivateDir(file.parent_path());
    return platform::writePrivateAtomically(file, bytes, platform::TemporaryName::WithProcessId)
        .ok();
}

bool isPrivateDirectory(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::optional<std::filesystem::path> ensurePrivateTree(const std::filesystem::path& base,
                                                       const std::filesystem::path& relative) {
    std::filesystem::path current = base;
    if (!platform::makePrivateDir(current) || !isPrivateDirectory(current))
        return std::nullopt;
    for (const auto& part : relative) {
        if (part.empty() || part == "." || part == "..")
            return std::nullopt;
        current /= part;
        if (!platform::makePrivateDir(current) || !isPrivateDirectory(current))
            return std::nullopt;
    }
    return current;
}

std::optional<std::filesystem::path> privateTemporaryFolder() {
    // The cache home itself is the user's and may be shared with other programs;
    // the folders from "Larkspire" down are ours and must be private.
    const std::filesystem::path cache = platform::xdgCacheHome();
    std::error_code ec;
    std::filesystem::create_directories(cache, ec);
    return ensurePrivateTree(cache / "Larkspire", "tmp");
}

}  // namespace larkspire::update
