/*
 * Runs its checks in a fixed order and returns the text of the first one that fails, so the order
 * decides which of several problems the user reads. The missing bundle comes first because every
 * later check reads facts; the data version comes last and gives the final answer.
 */
#include "update/staged_check.h"

#include "update/offer_decision.h"

namespace larkspire::update::StagedCheck {

std::optional<std::string> problem(const std::optional<BundleFacts>& facts,
                                   const std::string& bundleID,
                                   const SemVer& version,
                                   const std::string& minMacOS,
                                   const std::optional<SemVer>& current,
                                   const OSVersion& os,
                                   std::optional<std::int64_t> localDataVersion,
                                   std::optional<std::uint16_t> machine) {
    if (!facts)
        return "没有 Larkspire.app";
    if (facts->bundleID != bundleID)
        return "包 ID 是 " + facts->bundleID;
    const auto staged = SemVer::parse(facts->version);
    // Compares parsed versions, not text, so a difference in build metadata alone passes.
    if (!staged || *staged != version)
        return "版本是 " + facts->version + "，更新信息说是 " + version.description();
    if (!facts->minOS.empty()) {
        const auto minimum = MacOSVersion::parse(facts->minOS);
        if (!minimum)
            return "最低系统版本写法不对（" + facts->minOS + "）";
        if (os < *minimum) {
            return "新版本需要系统 " + facts->minOS + " 或更高，这台电脑是 " +
                   MacOSVersion::text(os);
        }
        const auto feedMinimum = MacOSVersion::parse(minMacOS);
        // A feed minimum that does not parse is left out of the comparison; the bundle's own
        // minimum was already enforced above.
        if (feedMinimum && *feedMinimum != *minimum)
            return "新版本要求系统 " + facts->minOS + "，更新信息写的是 " + minMacOS;
    }
    if (machine && facts->machine && *facts->machine != *machine) {
        return "新版本是为 " + machineName(*facts->machine) + " 构建的，这台电脑是 " +
               machineName(*machine);
    }
    // An unknown current version, or an equal one, does not count as a downgrade.
    const bool downgrade = current && version < *current;
    return DataVersionGuard::problem(facts->dataVersion, localDataVersion, downgrade);
}

}  // namespace larkspire::update::StagedCheck
