// Operating-system version texts: a release's minimum system ("min_macos",
// "LSMinimumSystemVersion") and this computer's own version, which on Linux is
// the distribution release.
#pragma once

#include <compare>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace larkspire::update {

struct OSVersion {
    int majorVersion = 0;
    int minorVersion = 0;
    int patchVersion = 0;

    bool operator==(const OSVersion&) const = default;
    auto operator<=>(const OSVersion&) const = default;
};

namespace MacOSVersion {

// "14", "14.2", "14.2.1" (1 to 3 pieces of 1 to 4 ASCII digits); horizontal
// white space around the text is ignored.
std::optional<OSVersion> parse(std::string_view text);

// "14.0", "13.6.1": the patch only when it is 1 or more.
std::string text(const OSVersion& version);

}  // namespace MacOSVersion

// The minimum system a release states when it names none.
inline constexpr std::string_view kDefaultMinimumSystem = "12.0";

// This computer's system version: VERSION_ID of os-release, refined by
// debian_version when that names the same major release with more detail
// (12 and 12.8 give 12.8.0). root is "/" outside tests.
OSVersion readSystemVersion(const std::filesystem::path& root = "/");

// Where the running system's version comes from; tests replace it.
using SystemVersionSource = std::function<OSVersion()>;
OSVersion currentSystemVersion();

}  // namespace larkspire::update
