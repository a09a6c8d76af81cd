#include "app/app_placement.h"

#include <sys/xattr.h>

#include <system_error>

#include "app/bundle_paths.h"
#include "platform/paths.h"

namespace larkspire::app {

std::string tildePath(const std::filesystem::path& path, const std::filesystem::path& home) {
    std::string text = path.string();
    std::string prefix = home.string();
    // Trailing slashes go, so "/home/u/" matches like "/home/u"; an empty home or "/" abbreviates
    // nothing.
    while (prefix.size() > 1 && prefix.back() == '/')
        prefix.pop_back();
    if (prefix.empty() || prefix == "/")
        return text;
    if (text == prefix)
        return "~";
    // With the home "/home/u" the slash is tested at index 7, so "/home/u/a" gives "~/a".
    if (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0 &&
        text[prefix.size()] == '/') {
        return "~" + text.substr(prefix.size());
    }
    return text;
}

std::string tildePath(const std::filesystem::path& path) {
    return tildePath(path, platform::homeDirectory());
}

namespace AppPlacement {

bool isTranslocated(const std::string& bundlePath) {
    return bundlePath.find("/AppTranslocation/") != std::string::npos;
}

bool hasQuarantine(const std::filesystem::path& path) {
    return ::lgetxattr(path.c_str(), kQuarantineAttribute, nullptr, 0) >= 0;
}

namespace {

void clearOne(const std::filesystem::path& path, Counts& counts) {
    if (!hasQuarantine(path))
        return;
    if (::lremovexattr(path.c_str(), kQuarantineAttribute) == 0) {
        ++counts.cleared;
    } else {
        ++counts.failed;
    }
}

}  // namespace

Counts clearQuarantine(const std::vector<std::filesystem::path>& roots) {
    Counts counts;
    for (const auto& root : roots) {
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

std::vector<std::filesystem::path> runtimeRoots() {
    return {BundlePaths::pythonHome(), BundlePaths::payload(), BundlePaths::boot().parent_path()};
}

}  // namespace AppPlacement

}  // namespace larkspire::app
