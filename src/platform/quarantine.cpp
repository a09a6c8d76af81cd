/*
 * Finds and removes one extended attribute on files and folders. clearQuarantine handles each
 * root, then walks what lies below it, and clearOne adds each marked item to one of two counts.
 */
#include "platform/quarantine.h"

#include <sys/xattr.h>

#include <system_error>

namespace larkspire::platform {

namespace {

void clearOne(const std::filesystem::path& path, QuarantineCounts& counts) {
    if (!hasQuarantine(path))
        return;
    if (::lremovexattr(path.c_str(), kQuarantineAttribute) == 0) {
        ++counts.cleared;
    } else {
        ++counts.failed;
    }
}

}  // namespace

bool hasQuarantine(const std::filesystem::path& path) {
    // A size of 0 asks for the value's length without copying it, so an empty value still counts
    // as marked; an error counts as unmarked.
    return ::lgetxattr(path.c_str(), kQuarantineAttribute, nullptr, 0) >= 0;
}

QuarantineCounts clearQuarantine(const std::vector<std::filesystem::path>& roots) {
    QuarantineCounts counts;
    for (const auto& root : roots) {
        // The iterator below does not yield its own root, and cannot be made for a plain file, so
        // the root is done here.
        clearOne(root, counts);
        std::error_code error;
        std::filesystem::recursive_directory_iterator it(
            root, std::filesystem::directory_options::skip_permission_denied, error);
        if (error)
            continue;
        for (const std::filesystem::recursive_directory_iterator end; it != end;) {
            clearOne(it->path(), counts);
            it.increment(error);
            if (error) {
                // An unreadable entry: skip it and go on with the rest.
                error.clear();
                it.pop(error);
                if (error)
                    break;
            }
        }
    }
    return counts;
}

}  // namespace larkspire::platform
