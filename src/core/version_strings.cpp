#include "core/version_strings.h"

#include <mutex>

#include "platform/paths.h"

namespace larkspire::core {
namespace {

std::mutex& sourceMutex() {
    static std::mutex mutex;
    return mutex;
}

Brand::InfoPlistSource& infoPlistSource() {
    static Brand::InfoPlistSource source;
    return source;
}

const VersionStrings& processVersionStrings() {
    static const VersionStrings strings = [] {
        Brand::InfoPlistSource source;
        {
            std::lock_guard lock(sourceMutex());
            source = infoPlistSource();
        }
        return VersionStrings::from(
            source ? source() : platform::PropertyList::readFile(Brand::runningInfoPlist()));
    }();
    return strings;
}

}  // namespace

VersionStrings VersionStrings::from(const std::optional<platform::PropertyList>& infoPlist) {
    VersionStrings strings;
    auto member = [&](const char* key) -> std::optional<std::string> {
        return infoPlist ? infoPlist->string(key) : std::nullopt;
    };
    strings.versionString = member("CFBundleShortVersionString").value_or("0.0.0");
    strings.fullVersion = member("LarkspireVersion").value_or(strings.versionString);
    strings.buildString = member("CFBundleVersion").value_or("");
    return strings;
}

namespace Brand {

const std::string& versionString() {
    return processVersionStrings().versionString;
}

const std::string& fullVersion() {
    return processVersionStrings().fullVersion;
}

const std::string& buildString() {
    return processVersionStrings().buildString;
}

void setInfoPlistSource(InfoPlistSource source) {
    std::lock_guard lock(sourceMutex());
    infoPlistSource() = std::move(source);
}

std::filesystem::path runningInfoPlist() {
    // Same rule as the app's bundle paths: the folder above Contents/MacOS.
    std::filesystem::path folder = platform::currentExecutable().parent_path();
    if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents") {
        return folder.parent_path() / "Info.plist";
    }
    return folder / "Contents" / "Info.plist";
}

}  // namespace Brand
}  // namespace larkspire::core
