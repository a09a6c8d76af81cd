// What a verified feed means for the running copy (UpdateDecision), whether an
// offerable release is shown now (OfferPolicy), and whether a release can read
// the data already on this computer (DataVersionGuard).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "update/macos_version.h"
#include "update/semver.h"
#include "update/update_feed.h"
#include "update/update_state.h"

namespace larkspire::update {

struct UpdateDecision {
    struct Offer {
        enum class Kind { available, needsNewerMacOS, upToDate };
        Kind kind = Kind::upToDate;
        std::optional<UpdateRelease> release;  // available and needsNewerMacOS

        static Offer available(UpdateRelease release) {
            return {Kind::available, std::move(release)};
        }
        static Offer needsNewerMacOS(UpdateRelease release) {
            return {Kind::needsNewerMacOS, std::move(release)};
        }
        static Offer upToDate() { return {Kind::upToDate, std::nullopt}; }
        bool operator==(const Offer&) const = default;
    };

    Offer offer;
    bool required = false;
    bool critical = false;
    bool currentWithdrawn = false;
    std::optional<std::string> note;

    bool operator==(const UpdateDecision&) const = default;

    static UpdateDecision decide(const UpdateFeed& feed,
                                 const SemVer& current,
                                 std::optional<std::int64_t> localDataVersion,
                                 const OSVersion& os);
    // os defaults to this computer's system version.
    static UpdateDecision decide(const UpdateFeed& feed,
                                 const SemVer& current,
                                 std::optional<std::int64_t> localDataVersion);
};

namespace OfferPolicy {

struct Action {
    enum class Kind { quiet, offer, failedHere };
    Kind kind = Kind::offer;
    std::string reason;  // quiet only

    static Action quiet(std::string reason) { return {Kind::quiet, std::move(reason)}; }
    static Action offer() { return {Kind::offer, {}}; }
    static Action failedHere() { return {Kind::failedHere, {}}; }
    bool operator==(const Action&) const = default;
};

Action action(const std::string& version, bool critical, const UpdateState& state, bool manual);

}  // namespace OfferPolicy

namespace DataVersionGuard {

// "data_version" of data_version.json directly in dataDir: a whole number of
// at least 0; nothing when the file or the value is unusable.
std::optional<std::int64_t> local(const std::filesystem::path& dataDir);

// Why the release cannot be installed over this data, or nothing.
std::optional<std::string> problem(std::optional<std::int64_t> release,
                                   std::optional<std::int64_t> local,
                                   bool downgrade);

}  // namespace DataVersionGuard

}  // namespace larkspire::update
