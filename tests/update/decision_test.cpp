/*
 * Runs table-driven checks on how a feed, the running version, the local data version and the
 * system version turn into an offer with its flags and note. The large table starts from one plain
 * feed and changes just what a row is about. The later tests take the neighbouring rules on their
 * own: how an offer is acted on after a failure or a skip, how the local data version is read from
 * disk, and which data version pairs block an install. The tests share no mutable state, so they
 * can run in any order, and the texts for the user are compared word for word.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "test_support.h"
#include "update/offer_decision.h"

namespace larkspire::update {
namespace {

// The text must be a valid version, because the parse result is dereferenced without a check.
SemVer v(const char* text) {
    return *SemVer::parse(text);
}

// With the defaults the release states no data version, is not critical and needs system 12.0,
// which kSystem meets. A row that passes just a version therefore tests the version comparison
// alone.
UpdateFeed feedWith(const char* release,
                    std::optional<std::int64_t> dataVersion = std::nullopt,
                    const char* minMacOS = "12.0",
                    bool critical = false) {
    UpdateRelease r{.version = v(release),
                    .build = "",
                    .url = "https://u.example.com/a.iso",
                    .size = 10,
                    .sha256 = std::string(64, 'a'),
                    .minMacOS = minMacOS,
                    .notes = "",
                    .published = "",
                    .critical = critical,
                    .dataVersion = dataVersion};
    // No version is withdrawn and no minimum is set here; the lambdas in the Outcomes test add
    // those where a row needs them.
    return UpdateFeed{.channel = "stable",
                      .seq = 1,
                      .generated = {},
                      .expires = {},
                      .release = r,
                      .minSupported = std::nullopt,
                      .withdrawn = {},
                      .teamID = std::nullopt,
                      .signer = "release"};
}

using Kind = UpdateDecision::Offer::Kind;
// Lies between the default minimum 12.0 and the 13.0 used by the "older system" rows, so the same
// constant passes the first and fails the second.
constexpr OSVersion kSystem{12, 8, 0};

TEST(UpdateDecisionTest, Outcomes) {
    struct Case {
        const char* name;
        UpdateFeed feed;
        const char* current;
        // Empty means the local data version is unknown. That blocks a downgrade but not an
        // upgrade: 1.3.0 to 1.2.0 is refused without it, while 1.2.0 to 2.0.0 is still available.
        std::optional<std::int64_t> local;
        // Compared down to the patch number: 14.0.0 meets "14.0", but 14.2.0 does not meet
        // "14.2.1". A minimum that cannot be read, such as "14.x" or an empty text, counts as not
        // met even on system 50.
        OSVersion os;
        // A release blocked by its data version is reported as upToDate, not as a kind of its own;
        // the note carries the reason.
        Kind kind;
        // These are flags of the decision, not of the release. Running 1.0.0 under minimum 1.1.0
        // is critical either way, but required holds just when the release cures it: 1.2.0 does,
        // 1.0.5 does not. A release that this system cannot run is not required either, though it
        // stays critical.
        bool required, critical, withdrawn;
        // Set in the rows where a release is held back because of data versions; empty elsewhere,
        // including for a system that is too old.
        std::optional<std::string> note;
    };
    // The feed is taken by value, so the withdrawn versions go into a copy that is handed back and
    // can be nested around feedWith.
    const auto withdrawnFeed = [](UpdateFeed f, const std::vector<const char*>& list) {
        for (const char* t : list)
            f.withdrawn.push_back(v(t));
        return f;
    };
    const auto minimum = [](UpdateFeed f, const char* min) {
        f.minSupported = v(min);
        return f;
    };
    // An older release is offered only to leave a withdrawn version, and then its data version
    // must cover the local one: running withdrawn 1.3.0 with data 4, release 1.2.0 reading 4 is
    // available. Withdrawal matches the whole version, so an entry for 1.3.0-rc.1 leaves 1.3.0
    // untouched. A newer release reading 3 is held back when the local data is at 5.
    const std::vector<Case> cases = {
        {"same version",
         feedWith("1.2.0"),
         "1.2.0",
         std::nullopt,
         kSystem,
         Kind::upToDate,
         false,
         false,
         false,
         {}},
        {"older release",
         feedWith("1.1.0"),
         "1.2.0",
         std::nullopt,
         kSystem,
         Kind::upToDate,
         false,
         false,
         false,
         {}},
        {"same version withdrawn",
         withdrawnFeed(feedWith("1.2.0"), {"1.2.0"}),
         "1.2.0",
         std::nullopt,
         kSystem,
         Kind::upToDate,
         false,
         false,
         true,
         {}},
        {"withdrawn entry matches prerelease exactly",
         withdrawnFeed(feedWith("1.2.0"), {"1.3.0-rc.1"}),
         "1.3.0",
         4,
         kSystem,
         Kind::upToDate,
         false,
         false,
         false,
         {}},
        {"downgrade off a withdrawn version",
         withdrawnFeed(feedWith("1.2.0", 4), {"1.3.0"}),
         "1.3.0",
         4,
         kSystem,
         Kind::available,
         false,
         true,
         true,
         {}},
        {"downgrade without a local data version", withdrawnFeed(feedWith("1.2.0", 4), {"1.3.0"}),
         "1.3.0", std::nullopt, kSystem, Kind::upToDate, false, false, true,
         "1.2.0 不提供：无法确认这个更早的版本能读这台电脑上的数据"},
        {"newer release that reads older data only", feedWith("2.0.0", 3), "1.2.0", 5, kSystem,
         Kind::upToDate, false, false, false,
         "2.0.0 不提供：它只能读到数据版本 v3，这台电脑上的数据已是 v5"},
        {"newer release without data version",
         feedWith("2.0.0"),
         "1.2.0",
         5,
         kSystem,
         Kind::available,
         false,
         false,
         false,
         {}},
        {"newer release, local data version unknown",
         feedWith("2.0.0", 3),
         "1.2.0",
         std::nullopt,
         kSystem,
         Kind::available,
         false,
         false,
         false,
         {}},
        {"below minimum, release meets it",
         minimum(feedWith("1.2.0"), "1.1.0"),
         "1.0.0",
         std::nullopt,
         kSystem,
         Kind::available,
         true,
         true,
         false,
         {}},
        {"below minimum, release below it too",
         minimum(feedWith("1.0.5"), "1.1.0"),
         "1.0.0",
         std::nullopt,
         kSystem,
         Kind::available,
         false,
         true,
         false,
         {}},
        {"critical release on an older system",
         feedWith("1.3.0", std::nullopt, "13.0", true),
         "1.2.0",
         std::nullopt,
         kSystem,
         Kind::needsNewerMacOS,
         false,
         true,
         false,
         {}},
        {"required release on an older system",
         minimum(feedWith("1.3.0", std::nullopt, "13.0"), "1.3.0"),
         "1.2.0",
         std::nullopt,
         kSystem,
         Kind::needsNewerMacOS,
         false,
         true,
         false,
         {}},
        {"minimum equal to the system",
         feedWith("1.3.0", std::nullopt, "14.0"),
         "1.2.0",
         std::nullopt,
         OSVersion{14, 0, 0},
         Kind::available,
         false,
         false,
         false,
         {}},
        {"system below the minimum",
         feedWith("1.3.0", std::nullopt, "14.0"),
         "1.2.0",
         std::nullopt,
         OSVersion{13, 7, 2},
         Kind::needsNewerMacOS,
         false,
         false,
         false,
         {}},
        {"patch below the minimum",
         feedWith("1.3.0", std::nullopt, "14.2.1"),
         "1.2.0",
         std::nullopt,
         OSVersion{14, 2, 0},
         Kind::needsNewerMacOS,
         false,
         false,
         false,
         {}},
        {"unreadable minimum",
         feedWith("1.3.0", std::nullopt, "14.x"),
         "1.2.0",
         std::nullopt,
         OSVersion{50, 0, 0},
         Kind::needsNewerMacOS,
         false,
         false,
         false,
         {}},
        {"empty minimum",
         feedWith("1.3.0", std::nullopt, ""),
         "1.2.0",
         std::nullopt,
         OSVersion{50, 0, 0},
         Kind::needsNewerMacOS,
         false,
         false,
         false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UpdateDecision d = UpdateDecision::decide(c.feed, v(c.current), c.local, c.os);
        EXPECT_EQ(d.offer.kind, c.kind);
        // needsNewerMacOS still carries the release, so a caller can name what is waiting;
        // upToDate carries none, even when a note mentions a version.
        if (c.kind != Kind::upToDate) {
            EXPECT_EQ(d.offer.release, c.feed.release);
        } else {
            EXPECT_FALSE(d.offer.release.has_value());
        }
        EXPECT_EQ(d.required, c.required);
        EXPECT_EQ(d.critical, c.critical);
        EXPECT_EQ(d.currentWithdrawn, c.withdrawn);
        EXPECT_EQ(d.note, c.note);
    }
}

TEST(OfferPolicyTest, Actions) {
    using OfferPolicy::Action;
    // One version has failed here and another was skipped. A failure outranks critical: 1.3.0
    // stays quiet even when critical, and a manual check reports the failure instead of offering
    // it. A skip is weaker, so either critical or manual brings 1.4.0 back.
    UpdateState state;
    state.failed = {"1.3.0"};
    state.skipped = "1.4.0";
    struct Case {
        const char* version;
        bool critical, manual;
        Action expected;
    };
    const Case cases[] = {
        {"1.3.0", true, false, Action::quiet("这台电脑上安装失败过")},
        {"1.3.0", false, true, Action::failedHere()},
        {"1.4.0", false, false, Action::quiet("已选择跳过")},
        {"1.4.0", true, false, Action::offer()},
        {"1.4.0", false, true, Action::offer()},
        {"1.5.0", false, false, Action::offer()},
        {"1.4.0-rc.1", false, false, Action::offer()},  // texts compared exactly
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + (c.critical ? " critical" : "") +
                     (c.manual ? " manual" : ""));
        EXPECT_EQ(OfferPolicy::action(c.version, c.critical, state, c.manual), c.expected);
    }
}

// Accepts a non-negative whole number, also when written as 3.0. Other content gives no value
// rather than an error, including 18446744073709551615, which is 2^64 - 1 and does not fit a
// signed 64-bit integer.
TEST(DataVersionGuardTest, ReadsTheLocalDataVersion) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"{\"data_version\": 4}", 4},
        {"{\"data_version\": 0}", 0},
        {"{\"data_version\": 3.0}", 3},
        {"{\"data_version\": 3.5}", std::nullopt},
        {"{\"data_version\": -1}", std::nullopt},
        {"{\"data_version\": true}", std::nullopt},
        {"{\"data_version\": \"4\"}", std::nullopt},
        {"{\"data_version\": 18446744073709551615}", std::nullopt},
        {"[4]", std::nullopt},
        {"{}", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& [content, expected] : cases) {
        SCOPED_TRACE(content);
        testing::TempDir dir;
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before it is read back.
        std::ofstream(dir.path() / "data_version.json") << content;
        EXPECT_EQ(DataVersionGuard::local(dir.path()), expected);
    }
    // A folder without the file counts as unknown, the same as unusable content.
    testing::TempDir empty;
    EXPECT_EQ(DataVersionGuard::local(empty.path()), std::nullopt);
}

// The arguments are the release's data version, the local one, and whether the move is a
// downgrade. A release that reads less than the local version is refused in both directions; a
// missing number matters just for downgrades.
TEST(DataVersionGuardTest, Problems) {
    EXPECT_EQ(DataVersionGuard::problem(3, 5, false),
              "它只能读到数据版本 v3，这台电脑上的数据已是 v5");
    EXPECT_EQ(DataVersionGuard::problem(3, 5, true),
              "它只能读到数据版本 v3，这台电脑上的数据已是 v5");
    EXPECT_EQ(DataVersionGuard::problem(5, 5, true), std::nullopt);
    EXPECT_EQ(DataVersionGuard::problem(std::nullopt, 5, true),
              "无法确认这个更早的版本能读这台电脑上的数据");
    EXPECT_EQ(DataVersionGuard::problem(5, std::nullopt, true),
              "无法确认这个更早的版本能读这台电脑上的数据");
    EXPECT_EQ(DataVersionGuard::problem(std::nullopt, std::nullopt, false), std::nullopt);
}

}  // namespace
}  // namespace larkspire::update
