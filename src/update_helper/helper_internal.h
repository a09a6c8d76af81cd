// Small pieces that the update helper's install and its trial watch share.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace larkspire::update_helper::helper_internal {

inline constexpr std::string_view kBundleID = "com.quendal.larkspire";

// A bundle path "as a directory": a trailing "/" does not change which folder
// holds it or what it is called.
inline std::filesystem::path asDirectory(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    return std::filesystem::path(trimmed).lexically_normal();
}

// Deletes a file or a whole folder; a failure is ignored. A bundle copied from
// a release image keeps the image's folder modes, and a folder without write
// permission keeps its entries: such folders inside path (never through a
// symbolic link) get owner rights first.
inline void removeQuietly(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::remove_all(path, error);
    if (!error)
        return;
    std::error_code ignored;
    if (fs::is_symlink(path, ignored) || !fs::is_directory(path, ignored))
        return;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied,
                                             error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::remove_all(path, ignored);
}

}  // namespace larkspire::update_helper::helper_internal
