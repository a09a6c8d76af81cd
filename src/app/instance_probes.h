// The process and file queries behind the single-instance gate: whether a pid
// is another running copy of Larkspire, whether an update helper holds its
// lock in a data directory, and whether the data directory can be written.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace larkspire::app::InstanceProbes {

// The bundle identifier in <bundle>/Contents/Info.plist.
std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundle);

// Alive and not a zombie, its executable lies in a bundle with this
// identifier, and it is not running as an update helper.
bool isLarkspire(pid_t pid, const std::optional<std::string>& identifier);

// The update helper holds its lock in the data directory's update folder; the
// probe reads /proc/locks and never opens or takes the lock itself.
bool helperRunning(const std::filesystem::path& dataDir);

// Whether the data directory, or the nearest folder above it that exists, is writable.
bool dataDirWritable(const std::filesystem::path& dataDir);

}  // namespace larkspire::app::InstanceProbes
