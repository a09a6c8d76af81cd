// The application's three version strings, from the running bundle's
// Info.plist. They are read once per process and kept: after an update has
// swapped the bundle on disk, a process that is still running goes on
// reporting the version it was started as. Any thread may read them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/plist.h"

namespace larkspire::core {

struct VersionStrings {
    std::string versionString;  // "CFBundleShortVersionString", else "0.0.0"
    std::string fullVersion;    // "LarkspireVersion", else versionString
    std::string buildString;    // "CFBundleVersion", else ""

    // Only string members count; an empty string is kept as it is.
    static VersionStrings from(const std::optional<platform::PropertyList>& infoPlist);

    bool operator==(const VersionStrings&) const = default;
};

// Brand is a namespace so that the rest of the brand (colours, mark, …) can
// join it from its own header.
namespace Brand {

const std::string& versionString();
const std::string& fullVersion();
const std::string& buildString();

using InfoPlistSource = std::function<std::optional<platform::PropertyList>()>;

// Replaces where the Info.plist comes from. Effective only before the first
// read of a version string (tests set it up front).
void setInfoPlistSource(InfoPlistSource source);

// <bundle>/Contents/Info.plist of the bundle that holds this executable.
std::filesystem::path runningInfoPlist();

}  // namespace Brand
}  // namespace larkspire::core
