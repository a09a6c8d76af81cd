/*
 * Deletes a path with everything under it, and on failure widens the folders' permissions and
 * deletes again.
 */
#include "platform/remove_tree.h"

#include <system_error>

namespace larkspire::platform {

namespace fs = std::filesystem;

bool removeTree(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
    if (!error)
        return true;
    std::error_code ignored;
    if (fs::is_symlink(path, ignored) || !fs::is_directory(path, ignored))
        return !fs::exists(fs::symlink_status(path, ignored));
    // The root is changed before the walk because the iterator has to open it and does not yield
    // it.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto it = fs::recursive_directory_iterator(
             path, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // The increment after this step is what enters the folder, so its rights must be in place
        // by then. Links are left out because permissions() would change their target.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    error.clear();
    fs::remove_all(path, error);
    return !error && !fs::exists(fs::symlink_status(path, ignored));
}

}  // namespace larkspire::platform
