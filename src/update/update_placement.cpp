/*
 * Decides whether the application can be replaced where it stands, and finds bundles left beside
 * it by earlier updates. check() returns the first obstacle it meets, while leftovers() only
 * matches names in the folder and deletes nothing.
 */
#include "update/update_placement.h"

#include "platform/paths.h"
#include "update/bundle_tree.h"
#include "update/code_check.h"

namespace larkspire::update {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    // The length test comes first because the unsigned subtraction would wrap for a shorter text.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::filesystem::path mainBundle() {
    if (auto bundle = CodeCheck::runningBundle())
        return *bundle;
    return platform::currentExecutable().parent_path();
}

}  // namespace

std::string UpdatePlacement::stagingName(std::string_view version) {
    // leftovers() recognises this prefix and suffix, so change both places together. Version 1.4.0
    // gives ".Larkspire-1.4.0-update.app".
    return ".Larkspire-" + std::string(version) + "-update.app";
}

UpdatePlacement UpdatePlacement::check() {
    return check(mainBundle());
}

UpdatePlacement UpdatePlacement::check(const std::filesystem::path& app) {
    const std::filesystem::path bundle = platform::standardizedPath(app);
    const std::filesystem::path folder = bundle.parent_path();
    // macOS may run a quarantined app from a temporary read-only location. Testing for that first
    // reports the real cause instead of a write failure.
    if (bundle.string().find("/AppTranslocation/") != std::string::npos)
        return translocated();
    if (!isWritableByUser(folder))
        return notWritable("「" + folder.string() + "」当前账户不能写入");
    if (!isWritableByUser(bundle))
        return notWritable("「" + bundle.string() + "」属于另一个账户");
    if (isOnReadOnlyMount(folder))
        return notWritable("所在磁盘是只读的");
    return ok();
}

std::vector<std::filesystem::path> UpdatePlacement::leftovers(
    const std::filesystem::path& next,
    const std::optional<std::filesystem::path>& trialBackup) {
    const std::filesystem::path folder = platform::standardizedPath(next).parent_path();
    std::vector<std::filesystem::path> found;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    // A folder that cannot be listed yields no leftovers rather than an error.
    if (error)
        return found;
    const std::string keep =
        trialBackup ? platform::standardizedPath(*trialBackup).filename().string() : std::string();
    for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(error)) {
        if (error)
            break;
        // The trial's backup is kept whatever its name. ".Larkspire-previous.app" counts as a
        // leftover only when no trial is given, while staged and failed copies count in both
        // cases.
        const std::string name = it->path().filename().string();
        // The first rule that matches decides.
        const bool leftover = !(trialBackup && name == keep) &&
                              ((startsWith(name, ".Larkspire-") && endsWith(name, "-update.app")) ||
                               (!trialBackup && name == backupName) ||
                               (startsWith(name, ".Larkspire-") && endsWith(name, "-failed.app")));
        if (leftover)
            found.push_back(folder / name);
    }
    return found;
}

}  // namespace larkspire::update
