// Whether a staged new version may be installed: the expected product and
// version, the feed's minimum system, this computer's system and architecture,
// and the data directory's data version. Used at staging and again in the update
// helper right before the swap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "update/bundle_facts.h"
#include "update/macos_version.h"
#include "update/semver.h"

namespace larkspire::update::StagedCheck {

// The problem text, or nothing when the new application passes. machine is this
// computer's (the running executable's ELF machine); the bundle's executable
// must match it when both are known.
std::optional<std::string> problem(const std::optional<BundleFacts>& facts,
                                   const std::string& bundleID,
                                   const SemVer& version,
                                   const std::string& minMacOS,
                                   const std::optional<SemVer>& current,
                                   const OSVersion& os,
                                   std::optional<std::int64_t> localDataVersion,
                                   std::optional<std::uint16_t> machine = runningMachine());

}  // namespace larkspire::update::StagedCheck
