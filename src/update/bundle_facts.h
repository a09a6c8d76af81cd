// The facts of a new version's Info.plist that an update tests before staging it
// and again in the update helper before swapping it in, plus the ELF machine of
// its executable (a bundle built for another architecture cannot run here).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace larkspire::update {

struct BundleFacts {
    std::string bundleID;  // CFBundleIdentifier
    std::string version;   // LarkspireVersion, else CFBundleShortVersionString, else ""
    std::string minOS;     // LSMinimumSystemVersion, else ""
    std::optional<std::int64_t> dataVersion;  // LarkspireDataVersion
    // e_machine of Contents/MacOS/Larkspire; nothing when it is no ELF file.
    std::optional<std::uint16_t> machine;

    bool operator==(const BundleFacts&) const = default;

    // Nothing when Contents/Info.plist cannot be read, is no property list with a
    // dictionary at the top, or has no text CFBundleIdentifier.
    static std::optional<BundleFacts> read(const std::filesystem::path& bundle);
};

// The ELF machine of the running executable.
std::optional<std::uint16_t> runningMachine();

// "x86_64", "aarch64", … or "ELF 机器 N".
std::string machineName(std::uint16_t machine);

}  // namespace larkspire::update
