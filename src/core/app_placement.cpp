#include "core/app_placement.h"

#include "core/bundle_paths.h"
#include "platform/paths.h"
#include "platform/quarantine.h"

namespace larkspire::core {

std::string tildePath(const std::filesystem::path& path, const std::filesystem::path& home) {
    std::string text = path.string();
    std::string prefix = home.string();
    while (prefix.size() > 1 && prefix.back() == '/')
        prefix.pop_back();
    if (prefix.empty() || prefix == "/")
        return text;
    if (text == prefix)
        return "~";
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
    return platform::hasQuarantine(path);
}

Counts clearQuarantine(const std::vector<std::filesystem::path>& roots) {
    return platform::clearQuarantine(roots);
}

std::vector<std::filesystem::path> runtimeRoots() {
    return {BundlePaths::pythonHome(), BundlePaths::payload(), BundlePaths::boot().parent_path()};
}

}  // namespace AppPlacement

}  // namespace larkspire::core
