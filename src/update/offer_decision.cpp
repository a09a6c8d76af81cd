/*
 * Decides what a feed means for the running version and whether the user is shown it now.
 * UpdateDecision::decide compares versions, asks DataVersionGuard whether the release can read the
 * local data, and then checks the system minimum. OfferPolicy::action takes a version and its
 * critical flag and weighs them against earlier failures and skips. None of these functions
 * changes the feed or the state.
 */
#include "update/offer_decision.h"

#include <algorithm>

#include "platform/json.h"
#include "platform/private_file.h"
#include "update/json_rules.h"

namespace larkspire::update {

UpdateDecision UpdateDecision::decide(const UpdateFeed& feed,
                                      const SemVer& current,
                                      std::optional<std::int64_t> localDataVersion,
                                      const OSVersion& os) {
    const UpdateRelease& release = feed.release;
    const bool withdrawn =
        std::find(feed.withdrawn.begin(), feed.withdrawn.end(), current) != feed.withdrawn.end();
    const bool newer = current < release.version;

    UpdateDecision decision;
    decision.currentWithdrawn = withdrawn;
    // A release that is not newer is considered only to leave a withdrawn version.
    if (!newer && !(withdrawn && release.version != current))
        return decision;

    // A release that got this far without being newer is a downgrade, hence !newer. When there is
    // a problem, the offer stays upToDate and only the note and currentWithdrawn tell the caller
    // more.
    if (auto problem = DataVersionGuard::problem(release.dataVersion, localDataVersion, !newer)) {
        decision.note = release.version.description() + " 不提供：" + *problem;
        return decision;
    }

    const bool belowMinimum = feed.minSupported && current < *feed.minSupported;
    // An update is required only if installing it leads out of the unsupported range. With 1.0.0
    // running, a minimum of 1.5.0 and a release of 1.4.0, the decision is critical but not
    // required.
    const bool meetsMinimum = !feed.minSupported || !(release.version < *feed.minSupported);
    decision.critical = belowMinimum || withdrawn || release.critical;

    // A minimum that cannot be read is never met on a real system.
    const OSVersion minimum = MacOSVersion::parse(release.minMacOS).value_or(OSVersion{99, 0, 0});
    if (os >= minimum) {
        decision.offer = Offer::available(release);
        decision.required = belowMinimum && meetsMinimum;
    } else {
        // required stays false here, since the user cannot install this release on the present
        // system; critical keeps its value.
        decision.offer = Offer::needsNewerMacOS(release);
    }
    return decision;
}

UpdateDecision UpdateDecision::decide(const UpdateFeed& feed,
                                      const SemVer& current,
                                      std::optional<std::int64_t> localDataVersion) {
    return decide(feed, current, localDataVersion, currentSystemVersion());
}

namespace OfferPolicy {

// The order of the tests is the rule: a failed install comes first, then a manual check or a
// critical release, and only then the user's skip. A manual check therefore shows a skipped
// version again, but reports a failed one as failedHere.
Action action(const std::string& version, bool critical, const UpdateState& state, bool manual) {
    // An install that already failed here outranks even a critical release.
    if (std::find(state.failed.begin(), state.failed.end(), version) != state.failed.end()) {
        return manual ? Action::failedHere() : Action::quiet("这台电脑上安装失败过");
    }
    if (manual || critical)
        return Action::offer();
    if (state.skipped && *state.skipped == version)
        return Action::quiet("已选择跳过");
    return Action::offer();
}

}  // namespace OfferPolicy

namespace DataVersionGuard {

std::optional<std::int64_t> local(const std::filesystem::path& dataDir) {
    auto bytes = platform::readFile(dataDir / "data_version.json", std::size_t{1024} * 1024);
    if (!bytes)
        return std::nullopt;
    const auto document = platform::parseJson(*bytes);
    if (!document || !document->is_object())
        return std::nullopt;
    const platform::Json* value = platform::jsonMember(*document, "data_version");
    if (!value)
        return std::nullopt;
    return wholeNumberInRange(*value, 0, INT64_MAX);
}

std::optional<std::string> problem(std::optional<std::int64_t> release,
                                   std::optional<std::int64_t> local,
                                   bool downgrade) {
    // Release 3 over local data 5 is refused, while equal versions pass.
    if (release && local && *release < *local) {
        return "它只能读到数据版本 v" + std::to_string(*release) + "，这台电脑上的数据已是 v" +
               std::to_string(*local);
    }
    // When either version is unknown, an upgrade goes ahead but a downgrade is refused, because
    // older code may not understand newer data.
    if ((!release || !local) && downgrade)
        return std::string("无法确认这个更早的版本能读这台电脑上的数据");
    return std::nullopt;
}

}  // namespace DataVersionGuard

}  // namespace larkspire::update
