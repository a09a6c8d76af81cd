#include "core/bundle_paths.h"

#include <mutex>

#include "platform/paths.h"

namespace larkspire::core {
namespace {

namespace fs = std::filesystem;

std::mutex& overrideMutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<fs::path>& bundleOverride() {
    static std::optional<fs::path> bundle;
    return bundle;
}

}  // namespace

fs::path BundlePaths::bundleOf(const fs::path& executable) {
    fs::path folder = executable.parent_path();
    if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents") {
        return folder.parent_path().parent_path();
    }
    return folder;
}

fs::path BundlePaths::bundle() {
    {
        std::lock_guard lock(overrideMutex());
        if (bundleOverride())
            return *bundleOverride();
    }
    return bundleOf(platform::currentExecutable());
}

void BundlePaths::overrideBundle(std::optional<fs::path> bundle) {
    std::lock_guard lock(overrideMutex());
    bundleOverride() = std::move(bundle);
}

fs::path BundlePaths::resources() {
    return bundle() / "Contents" / "Resources";
}

fs::path BundlePaths::pythonHome() {
    return resources() / "python";
}

fs::path BundlePaths::python() {
    return pythonHome() / "bin" / "python3.13";
}

fs::path BundlePaths::payload() {
    return resources() / "app";
}

fs::path BundlePaths::boot() {
    return resources() / "desktop" / "boot.py";
}

fs::path BundlePaths::ocrBin() {
    return resources() / "desktop" / "bin";
}

}  // namespace larkspire::core
