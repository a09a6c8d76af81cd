#include "app/instance_probes.h"

#include <unistd.h>

#include <system_error>

#include "core/bundle_paths.h"
#include "platform/plist.h"
#include "platform/proc.h"
#include "update_helper/update_files.h"

namespace larkspire::app::InstanceProbes {

std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundle) {
    auto plist = platform::PropertyList::readFile(bundle / "Contents" / "Info.plist");
    if (!plist)
        return std::nullopt;
    return plist->string("CFBundleIdentifier");
}

bool isLarkspire(pid_t pid, const std::optional<std::string>& identifier) {
    if (pid < 1 || !identifier || !platform::isProcessAlive(pid))
        return false;
    const auto exe = platform::processExecutable(pid);
    if (!exe)
        return false;
    const auto other = bundleIdentifier(core::BundlePaths::bundleOf(*exe));
    if (!other || *other != *identifier)
        return false;
    const auto arguments = platform::processArguments(pid);
    if (!arguments)
        return false;
    return !(arguments->size() > 1 && (*arguments)[1] == "--update-helper");
}

bool helperRunning(const std::filesystem::path& dataDir) {
    return update_helper::UpdateFiles(dataDir).helperRunning();
}

bool dataDirWritable(const std::filesystem::path& dataDir) {
    std::filesystem::path folder = dataDir;
    std::error_code error;
    while (!folder.empty() && !std::filesystem::exists(folder, error)) {
        // The root is its own parent; without this check a root that cannot be queried would loop
        // forever.
        if (folder == folder.parent_path())
            break;
        folder = folder.parent_path();
    }
    return !folder.empty() && ::access(folder.c_str(), W_OK) == 0;
}

}  // namespace larkspire::app::InstanceProbes
