/*
 * Checks how UpdateFeed::open turns the bytes of an envelope into a feed or into one definite
 * error. The envelope is JSON with a format name, a Base64 payload and a list of signatures; a
 * signature covers the format line plus the exact payload bytes. The checks run from the outside
 * in: size, envelope shape, signature, then the payload's fields. The tables start from a valid
 * payload and change it, and the expected error shows which check came first. Payload changes must
 * be made before signing, or the signature check would hide them.
 */
#include <gtest/gtest.h>

#include <functional>

#include "test_support.h"
#include "update/update_feed.h"

namespace larkspire::update {
namespace {

using platform::Json;
using testing::Signature;
using testing::TestKey;

class FeedTest : public ::testing::Test {
  protected:
    TestKey releaseKey;
    TestKey recoveryKey;
    // Left out of keys, so its signatures are well formed but must not be accepted.
    TestKey strangerKey;
    // Built from the two keys above, so it must be declared after them. EnvelopeFlaws relies on
    // the order: index 0 is release and index 1 is recovery.
    std::vector<TrustedKey> keys = {releaseKey.trusted("release"), recoveryKey.trusted("recovery")};

    // The defaults describe a client that has seen no feed yet: without highestSeq no sequence
    // number counts as replayed.
    Result<UpdateFeed, UpdateError> open(std::string_view envelope,
                                         std::optional<std::int64_t> highestSeq = {},
                                         double now = testing::kNow,
                                         std::string_view channel = "stable") {
        return UpdateFeed::open(envelope, keys, channel, testing::kBundleID, Date{now}, highestSeq);
    }
    // Signs the format line together with the payload. A signature over the payload alone is
    // refused, as one row of EnvelopeFlaws shows.
    std::string signedBy(const TestKey& key, std::string_view payload) {
        return key.sign(UpdateFeed::signedMessage(payload));
    }
    // Signs whatever it is given, so a flawed payload gets past the signature and reaches the
    // payload checks.
    std::string feed(const Json& payload) {
        return testing::signedEnvelope(payload.dump(), releaseKey);
    }
};

TEST_F(FeedTest, SignedMessageIsFormatLineAndPayloadBytes) {
    EXPECT_EQ(UpdateFeed::signedMessage("{}"), std::string("larkspire-update-feed/1\n{}"));
    // The format name has 23 characters and the line break makes 24, so an empty payload still
    // leaves a message to sign.
    EXPECT_EQ(UpdateFeed::signedMessage("").size(), 24u);
}

TEST_F(FeedTest, OpensAValidFeed) {
    Json payload = testing::validPayload();
    payload["min_supported"] = "1.1.0";
    // A string that is not a version is dropped and its neighbours stay: three entries go in and
    // two come out.
    payload["withdrawn"] = {"1.2.0", "bogus", "1.2.1"};
    payload["team_id"] = "AB12CD34EF";
    payload["release"]["critical"] = true;
    payload["release"]["data_version"] = 3;
    const auto result = open(feed(payload));
    // Stops the test before the result is dereferenced below. The streamed text is evaluated only
    // when the assertion fails, so error() is not called on a good result.
    ASSERT_TRUE(result.ok()) << result.error().message();
    const UpdateFeed& f = *result;
    EXPECT_EQ(f.channel, "stable");
    EXPECT_EQ(f.seq, 12);
    EXPECT_EQ(f.generated, (Date{1797552000}));
    EXPECT_EQ(f.expires, (Date{1798243200}));
    EXPECT_EQ(f.signer, "release");
    EXPECT_EQ(f.minSupported, SemVer::parse("1.1.0"));
    EXPECT_EQ(f.withdrawn, (std::vector<SemVer>{*SemVer::parse("1.2.0"), *SemVer::parse("1.2.1")}));
    EXPECT_EQ(f.teamID, "AB12CD34EF");
    EXPECT_EQ(f.release.version, *SemVer::parse("1.3.0"));
    EXPECT_EQ(f.release.url, "https://updates.example.com/Larkspire-1.3.0.iso");
    EXPECT_EQ(f.release.size, 1048576);
    EXPECT_EQ(f.release.sha256, std::string(64, 'a'));
    EXPECT_EQ(f.release.minMacOS, "12.0");
    EXPECT_EQ(f.release.notes, "修复若干问题");
    EXPECT_EQ(f.release.build, "130");
    EXPECT_EQ(f.release.published, "2026-12-18");
    EXPECT_TRUE(f.release.critical);
    EXPECT_EQ(f.release.dataVersion, 3);
}

TEST_F(FeedTest, DefaultsOfOptionalKeys) {
    Json payload = testing::validPayload();
    // Missing keys are filled in: min_macos becomes "12.0" and the other three become empty
    // strings.
    for (const char* key : {"min_macos", "notes", "build", "published"})
        payload["release"].erase(key);
    // An explicit null counts as a missing key for both of these fields.
    payload["release"]["critical"] = nullptr;
    payload["release"]["data_version"] = nullptr;
    // For these keys a wrong type means absent, while a string of the wrong form is an error:
    // PayloadChecksInOrder refuses a min_supported of "1.2".
    payload["min_supported"] = 5;         // not a string: none
    // One element that is not a string empties the whole list, unlike the unreadable version
    // string in OpensAValidFeed, which costs only itself.
    payload["withdrawn"] = {"1.0.0", 3};  // not all strings: empty
    payload["team_id"] = 12;              // not a string: none
    const auto result = open(feed(payload));
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result->release.minMacOS, "12.0");
    EXPECT_EQ(result->release.notes, "");
    EXPECT_EQ(result->release.build, "");
    EXPECT_EQ(result->release.published, "");
    EXPECT_FALSE(result->release.critical);
    EXPECT_EQ(result->release.dataVersion, std::nullopt);
    EXPECT_EQ(result->minSupported, std::nullopt);
    EXPECT_TRUE(result->withdrawn.empty());
    EXPECT_EQ(result->teamID, std::nullopt);
}

// Every flaw of the envelope, in the order the checks run.
TEST_F(FeedTest, EnvelopeFlaws) {
    // Dumped once, so that the signature and the Base64 text are made from the same bytes.
    const std::string payload = testing::validPayload().dump();
    const std::string goodSig = signedBy(releaseKey, payload);
    const std::string releaseID = keys[0].id();
    const std::string recoveryID = keys[1].id();
    // Wraps the shared payload with any list of signatures. The format can be swapped too, which
    // does not touch the signatures already made.
    const auto doc = [&](Json signatures, std::string format = "larkspire-update-feed/1") {
        return Json{
            {"format", format}, {"payload", encodeBase64(payload)}, {"signatures", signatures}};
    };
    // Takes the id and the raw signature separately, so a row can pair an id with a signature from
    // another key.
    const auto sigEntry = [](const std::string& id, const std::string& sig) {
        return Json{{"key_id", id}, {"sig", encodeBase64(sig)}};
    };

    // Each envelope is built when its row runs. The functions capture the test's locals by
    // reference, so the table must not outlive them.
    struct Case {
        const char* name;
        std::function<std::string()> make;
        std::optional<UpdateError> error;  // nothing: opens
        const char* signer = "";
    };
    // Wrong shapes give notAFeed, and a well-formed envelope without a usable signature gives
    // badSignature. An entry is tried only when its id belongs to a trusted key. Entries that
    // cannot be used are passed over, so a later one can still open the feed.
    const std::vector<Case> cases = {
        {"not JSON", [] { return std::string("{\"format\":"); }, UpdateError::notAFeed()},
        {"top-level array", [] { return std::string("[]"); }, UpdateError::notAFeed()},
        {"top-level string", [] { return std::string("\"larkspire\""); }, UpdateError::notAFeed()},
        {"no format",
         [&] {
             Json d = doc(Json::array({sigEntry(releaseID, goodSig)}));
             d.erase("format");
             return d.dump();
         },
         UpdateError::notAFeed()},
        {"format one character off",
         [&] {
             // The signature still covers the line ending in /1, yet the error is notAFeed, which
             // places the format check before the signature check.
             return doc(Json::array({sigEntry(releaseID, goodSig)}), "larkspire-update-feed/2")
                 .dump();
         },
         UpdateError::notAFeed()},
        {"payload not a string",
         [&] {
             Json d = doc(Json::array({sigEntry(releaseID, goodSig)}));
             d["payload"] = Json::object();
             return d.dump();
         },
         UpdateError::notAFeed()},
        {"payload Base64 broken by a line break",
         [&] {
             Json d = doc(Json::array({sigEntry(releaseID, goodSig)}));
             std::string text = encodeBase64(payload);
             // Position 8 is a boundary between groups of four characters, so the line break
             // itself is the only flaw. The decoder has to refuse white space instead of skipping
             // it.
             text.insert(8, "\n");
             d["payload"] = text;
             return d.dump();
         },
         UpdateError::notAFeed()},
        {"signatures missing",
         [&] {
             Json d = doc(Json::array());
             d.erase("signatures");
             return d.dump();
         },
         UpdateError::notAFeed()},
        {"signatures not an array", [&] { return doc(Json::object()).dump(); },
         UpdateError::notAFeed()},
        {"signatures with a string element",
         [&] {
             // An element that is not an object spoils the whole envelope, even behind a valid
             // signature. Objects with bad members are merely skipped, as a later row shows.
             return doc(Json::array({sigEntry(releaseID, goodSig), "x"})).dump();
         },
         UpdateError::notAFeed()},
        {"empty signatures", [&] { return doc(Json::array()).dump(); },
         UpdateError::badSignature()},
        {"signature without the format prefix",
         [&] { return doc(Json::array({sigEntry(releaseID, releaseKey.sign(payload))})).dump(); },
         UpdateError::badSignature()},
        {"flipped payload byte",
         [&] {
             std::string tampered = payload;
             // Turns 1.3.0 into 9.3.0 at its first occurrence. The length stays the same and the
             // payload still parses, so nothing but the signature can refuse it.
             tampered[tampered.find("1.3.0")] = '9';
             Json d = doc(Json::array({sigEntry(releaseID, goodSig)}));
             d["payload"] = encodeBase64(tampered);
             return d.dump();
         },
         UpdateError::badSignature()},
        {"tampered payload that is no longer JSON",
         [&] {
             Json d = doc(Json::array({sigEntry(releaseID, goodSig)}));
             // Cuts the closing brace. The error is badSignature and not badPayload, because the
             // payload is not parsed until a signature has been verified.
             d["payload"] = encodeBase64(payload.substr(0, payload.size() - 1));
             return d.dump();
         },
         UpdateError::badSignature()},
        {"signature by an untrusted key",
         [&] {
             // The name given here does not make the key trusted. Its id is absent from keys, so
             // the entry is passed over.
             const TrustedKey stranger = strangerKey.trusted("release");
             return doc(Json::array({sigEntry(stranger.id(), signedBy(strangerKey, payload))}))
                 .dump();
         },
         UpdateError::badSignature()},
        {"untrusted key claiming the release id",
         [&] {
             // The id does select the release key, but the signature fails against it: an id only
             // chooses the key and proves nothing.
             return doc(Json::array({sigEntry(releaseID, signedBy(strangerKey, payload))})).dump();
         },
         UpdateError::badSignature()},
        {"unknown key id, then a valid recovery signature",
         [&] {
             // The first entry holds a good release signature under an unknown id. Since recovery
             // is reported as the signer, the keys are not tried in turn for such an entry.
             return doc(Json::array({sigEntry("0000000000000000", goodSig),
                                     sigEntry(recoveryID, signedBy(recoveryKey, payload))}))
                 .dump();
         },
         std::nullopt, "recovery"},
        {"release and recovery both valid",
         [&] {
             return doc(Json::array({sigEntry(releaseID, goodSig),
                                     sigEntry(recoveryID, signedBy(recoveryKey, payload))}))
                 .dump();
         },
         std::nullopt, "release"},
        {"63-byte signature skipped, valid one after it",
         [&] {
             // A signature cut to 63 bytes makes its entry unusable but does not end the search.
             return doc(Json::array({sigEntry(releaseID, goodSig.substr(0, 63)),
                                     sigEntry(recoveryID, signedBy(recoveryKey, payload))}))
                 .dump();
         },
         std::nullopt, "recovery"},
        {"malformed entries skipped",
         [&] {
             // Three kinds of broken entry come before the good one: an id that is a number, a
             // signature that is not Base64, and no signature at all.
             return doc(Json::array({Json{{"key_id", 7}},
                                     Json{{"key_id", releaseID}, {"sig", "***"}},
                                     Json{{"key_id", releaseID}}, sigEntry(releaseID, goodSig)}))
                 .dump();
         },
         std::nullopt, "release"},
        {"key id compared exactly",
         [&] {
             std::string upper = releaseID;
             // The cast to unsigned char is needed because std::toupper is undefined for negative
             // values other than EOF.
             for (char& c : upper)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return doc(Json::array({sigEntry(upper, goodSig)})).dump();
         },
         UpdateError::badSignature()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = open(c.make());
        if (c.error) {
            // A failed ASSERT ends the whole test, so the rows after it do not run. It also keeps
            // error() from being read on a good result.
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), *c.error) << result.error().message();
        } else {
            ASSERT_TRUE(result.ok()) << result.error().message();
            EXPECT_EQ(result->signer, c.signer);
        }
    }
}

TEST_F(FeedTest, SizeLimitComesBeforeParsing) {
    // Pad the envelope with white space to exactly the limit: still read.
    std::string exact = feed(testing::validPayload());
    // Guards the subtraction below: with a longer envelope the unsigned difference would wrap
    // round to a huge count.
    ASSERT_LT(exact.size(), UpdateFeed::maxBytes);
    // The padding follows the closing brace, outside the payload string, so it changes neither the
    // JSON value nor the signed bytes.
    exact.append(UpdateFeed::maxBytes - exact.size(), ' ');
    ASSERT_EQ(exact.size(), UpdateFeed::maxBytes);
    EXPECT_TRUE(open(exact).ok());
    // One byte more is refused as too large even though it would parse.
    EXPECT_EQ(open(exact + " ").error(), UpdateError::tooLarge());
    // 256 KiB of "[" is refused without a crash (deep nesting).
    EXPECT_EQ(open(std::string(UpdateFeed::maxBytes, '[')).error(), UpdateError::notAFeed());
    // One byte more changes the error from notAFeed to tooLarge, so the length is looked at before
    // the content.
    EXPECT_EQ(open(std::string(UpdateFeed::maxBytes + 1, '[')).error(), UpdateError::tooLarge());
}

TEST_F(FeedTest, EmptyKeyListTrustsNothing) {
    const std::string envelope = feed(testing::validPayload());
    // Calls UpdateFeed::open directly because the fixture's helper passes its own keys. An empty
    // list must refuse the feed, not switch the signature check off.
    const auto result =
        UpdateFeed::open(envelope, {}, "stable", testing::kBundleID, Date{testing::kNow}, {});
    EXPECT_EQ(result.error(), UpdateError::badSignature());
}

// Payload mutations, each signed properly, with the error the first failing
// check gives.
TEST_F(FeedTest, PayloadChecksInOrder) {
    using Mutate = std::function<void(Json&)>;
    // The last two members have defaults, so a row names the highest number seen or the time only
    // when replay or expiry matters to it.
    struct Case {
        const char* name;
        Mutate mutate;
        std::optional<UpdateError> error;
        std::optional<std::int64_t> highestSeq = std::nullopt;
        double now = testing::kNow;
    };
    const auto bad = [](const char* text) { return UpdateError::badPayload(text); };
    // The returned function runs after this helper has ended, so it copies its captures. The key
    // is copied as a pointer, which holds because the callers pass string literals.
    const auto set = [](const char* key, const Json& value) {
        return [=](Json& p) { p[key] = value; };
    };
    const auto setRelease = [](const char* key, const Json& value) {
        return [=](Json& p) { p["release"][key] = value; };
    };
    const auto drop = [](const char* key) { return [=](Json& p) { p.erase(key); }; };
    // Has to match the expiry in testing::validPayload(), because the rows around expiry place the
    // clock exactly on it or one second before.
    const double expires = 1798243200;  // 2026-12-26T00:00:00Z

    // Whole numbers may be written as 12.0, but booleans, fractions and out-of-range values fail.
    // A feed is expired once now reaches expires, so expires - 1 still passes. The error repeats
    // the time as written: 08:00 at +08:00 is 00:00Z, yet the offset stays in the text. A number
    // equal to the highest seen passes, so the same feed can be read again, while 12 after 13 is a
    // replay. Expiry is judged before replay, and both before the release object.
    const std::vector<Case> cases = {
        {"empty object", [](Json& p) { p = Json::object(); }, bad("schema 不是 1")},
        {"schema 1.0 passes", set("schema", 1.0), std::nullopt},
        {"schema true", set("schema", true), bad("schema 不是 1")},
        {"schema string", set("schema", "1"), bad("schema 不是 1")},
        {"schema 2", set("schema", 2), bad("schema 不是 1")},
        {"product in other case", set("product", "larkspire"), UpdateError::wrongApp()},
        {"product missing", drop("product"), UpdateError::wrongApp()},
        {"other bundle id", set("bundle_id", "com.example.other"), UpdateError::wrongApp()},
        {"bundle id not a string", set("bundle_id", 1), UpdateError::wrongApp()},
        {"no channel", drop("channel"), UpdateError::wrongChannel("")},
        {"channel not a string", set("channel", 3), UpdateError::wrongChannel("")},
        {"other channel", set("channel", "beta"), UpdateError::wrongChannel("beta")},
        {"seq 0", set("seq", 0), bad("序号")},
        {"seq -1", set("seq", -1), bad("序号")},
        {"seq 3.5", set("seq", 3.5), bad("序号")},
        {"seq true", set("seq", true), bad("序号")},
        {"seq 2^64-1", [](Json& p) { p["seq"] = std::numeric_limits<std::uint64_t>::max(); },
         bad("序号")},
        {"seq 1e16", set("seq", 1e16), bad("序号")},
        {"seq 12.0 passes", set("seq", 12.0), std::nullopt},
        {"generated with fraction", set("generated", "2026-12-18T00:00:00.5Z"), bad("时间")},
        {"generated without zone", set("generated", "2026-12-18T00:00:00"), bad("时间")},
        {"generated as a number", set("generated", 1797552000), bad("时间")},
        {"expires without seconds", set("expires", "2026-12-26T00:00Z"), bad("时间")},
        {"expires with a space", set("expires", "2026-12-26 00:00:00Z"), bad("时间")},
        {"expires on 30 February", set("expires", "2027-02-30T00:00:00Z"), bad("时间")},
        {"expires with lower-case t", set("expires", "2026-12-26t00:00:00Z"), bad("时间")},
        {"expires at a leap second", set("expires", "2026-12-31T23:59:60Z"), bad("时间")},
        {"expires with an offset without colon", set("expires", "2026-12-26T00:00:00+0800"),
         bad("时间")},
        {"expires on 29 February of a leap year passes", set("expires", "2028-02-29T00:00:00Z"),
         std::nullopt},
        {"expires with an offset passes", set("expires", "2026-12-26T08:00:00+08:00"),
         std::nullopt},
        {"generated in the future passes", set("generated", "2030-01-01T00:00:00Z"), std::nullopt},
        {"now equal to expires", [](Json&) {}, UpdateError::expired("2026-12-26T00:00:00Z"),
         std::nullopt, expires},
        {"now one second before expires", [](Json&) {}, std::nullopt, std::nullopt, expires - 1},
        {"offset expiry at the same moment", set("expires", "2026-12-26T08:00:00+08:00"),
         UpdateError::expired("2026-12-26T08:00:00+08:00"), std::nullopt, expires},
        {"seq equal to the highest seen", [](Json&) {}, std::nullopt, 12},
        {"seq below the highest seen", [](Json&) {}, UpdateError::replayed(13, 12), 13},
        {"expired and replayed gives expired", [](Json&) {},
         UpdateError::expired("2026-12-26T00:00:00Z"), 13, expires},
        {"expired feed with a broken release", set("release", "nope"),
         UpdateError::expired("2026-12-26T00:00:00Z"), std::nullopt, expires},
        {"replayed feed with a broken release", set("release", "nope"),
         UpdateError::replayed(13, 12), 13},
        {"release missing", drop("release"), bad("缺少 release")},
        {"release not an object", set("release", Json::array()), bad("缺少 release")},
        {"version invalid", setRelease("version", "1.3"), bad("版本号")},
        {"version missing", [](Json& p) { p["release"].erase("version"); }, bad("版本号")},
        {"url http", setRelease("url", "http://updates.example.com/a.iso"),
         bad("下载地址必须是 https")},
        {"url HTTPS in capitals", setRelease("url", "HTTPS://updates.example.com/a.iso"),
         bad("下载地址必须是 https")},
        {"url without host", setRelease("url", "https:///a.iso"), bad("下载地址必须是 https")},
        {"url that does not parse", setRelease("url", "https://updates.example.com/a b.iso"),
         bad("下载地址必须是 https")},
        {"size 0", setRelease("size", 0), bad("大小")},
        {"size 2^32", setRelease("size", 4294967296LL), bad("大小")},
        {"size 2^32-1 passes", setRelease("size", 4294967295LL), std::nullopt},
        {"size as string", setRelease("size", "10"), bad("大小")},
        {"sha256 upper case", setRelease("sha256", std::string(64, 'A')), bad("sha256")},
        {"sha256 63 digits", setRelease("sha256", std::string(63, 'a')), bad("sha256")},
        {"critical 1", setRelease("critical", 1), bad("critical")},
        {"critical string", setRelease("critical", "true"), bad("critical")},
        {"min_macos unreadable", setRelease("min_macos", "12.x"), bad("min_macos")},
        {"min_macos not a string defaults", setRelease("min_macos", 12), std::nullopt},
        {"data_version 0", setRelease("data_version", 0), bad("data_version")},
        {"data_version true", setRelease("data_version", true), bad("data_version")},
        {"data_version 2.0 passes", setRelease("data_version", 2.0), std::nullopt},
        {"min_supported 1.2", set("min_supported", "1.2"), bad("min_supported")},
        {"team_id of 9 characters", set("team_id", "AB12CD34E"), bad("team_id")},
        {"team_id with lower case", set("team_id", "AB12CD34Ef"), bad("team_id")},
        {"release checked before min_supported",
         [](Json& p) {
             // Two flaws in one payload: the error names the size, so the release is checked
             // before min_supported.
             p["release"]["size"] = 0;
             p["min_supported"] = "x";
         },
         bad("大小")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh payload for each row keeps one mutation from leaking into the next.
        Json payload = testing::validPayload();
        c.mutate(payload);
        // Signing comes after the mutation, so any error stems from the payload, the sequence
        // number or the time.
        const auto result = open(feed(payload), c.highestSeq, c.now);
        if (c.error) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), *c.error) << result.error().message();
        } else {
            EXPECT_TRUE(result.ok()) << result.error().message();
        }
    }
}

TEST_F(FeedTest, PayloadThatIsNotAnObject) {
    // The first two are valid JSON but not objects, and they get the same error as the broken and
    // the empty payload.
    for (const char* payload : {"[1]", "\"x\"", "{", ""}) {
        SCOPED_TRACE(payload);
        // Goes round the feed helper, which takes a Json value and dumps it and so could not pass
        // on broken text.
        EXPECT_EQ(open(testing::signedEnvelope(payload, releaseKey)).error(),
                  UpdateError::badPayload("不是 JSON"));
    }
}

TEST_F(FeedTest, PayloadBytesAreNotReserialised) {
    // Members in an unusual order, with white space and an escaped solidus: the
    // signature covers these exact bytes.
    const std::string payload =
        "{ \"seq\" : 12, "
        "\"schema\":1,\"product\":\"Larkspire\",\"bundle_id\":\"com.quendal.larkspire\","
        "\"channel\":\"stable\",\"generated\":\"2026-12-18T00:00:00Z\",\"expires\":\"2026-12-26T00:"
        "00:00Z\","
        "\"release\":{\"version\":\"1.3.0\",\"url\":\"https:\\/\\/u.example.com\\/"
        "a.iso\",\"size\":5,"
        "\"sha256\":\"" +
        std::string(64, 'b') + "\"}}\n";
    // If open() dumped the parsed payload again before verifying, the spacing, the escapes and the
    // final line break would be lost and the signature would fail.
    const auto result = open(testing::signedEnvelope(payload, releaseKey));
    ASSERT_TRUE(result.ok()) << result.error().message();
    // The escaped solidus is decoded in the field's value, although the signature covers its
    // escaped form.
    EXPECT_EQ(result->release.url, "https://u.example.com/a.iso");
}

TEST_F(FeedTest, NotesOfTheReleaseAreCut) {
    Json payload = testing::validPayload();
    // One character over the limit of 20000. Long notes are shortened and the feed still opens,
    // whereas a bad size or checksum refuses it.
    payload["release"]["notes"] = std::string(20001, 'n');
    const auto result = open(feed(payload));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->release.notes, std::string(20000, 'n'));
}

}  // namespace
}  // namespace larkspire::update
