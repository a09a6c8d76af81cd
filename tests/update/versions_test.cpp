/*
 * Pins down the small text, version and key helpers of the updater by feeding them literal inputs
 * and comparing exact results. Most tests walk a table of rows and put the row's text or name into
 * SCOPED_TRACE, so a failure inside the loop tells which row broke. Parsers and decoders report
 * refusal through an empty optional, which the tests check before reading a value. The tests share
 * no mutable state and can run in any order; only the system version test writes files, under a
 * temporary root.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "test_support.h"
#include "update/codec.h"
#include "update/macos_version.h"
#include "update/semver.h"
#include "update/text.h"
#include "update/update_error.h"
#include "update/update_keys.h"

namespace larkspire::update {
namespace {

// Spaces and tabs around the text are dropped, and build metadata is accepted but left out of the
// description: "1.2.3-rc.1+build.5" gives the identifiers rc and 1 and reads back as "1.2.3-rc.1".
// A leading zero is allowed in "01a" because that identifier is not purely numeric; the refusal
// test below has "01".
TEST(SemVerTest, ParsesValidTexts) {
    struct Case {
        const char* text;
        std::uint32_t major, minor, patch;
        std::vector<std::string> pre;
        const char* description;
    };
    const Case cases[] = {
        {"1.2.3", 1, 2, 3, {}, "1.2.3"},
        {"  1.2.3\t", 1, 2, 3, {}, "1.2.3"},
        {"\u3000"
         "1.2.3",
         1,
         2,
         3,
         {},
         "1.2.3"},  // ideographic space is a space separator
        {"0.0.0", 0, 0, 0, {}, "0.0.0"},
        {"999999999.999999999.999999999",
         999999999,
         999999999,
         999999999,
         {},
         "999999999.999999999.999999999"},
        {"1.2.3-rc.1+build.5", 1, 2, 3, {"rc", "1"}, "1.2.3-rc.1"},
        {"1.2.3+build-1", 1, 2, 3, {}, "1.2.3"},
        {"1.2.3-rc-1", 1, 2, 3, {"rc-1"}, "1.2.3-rc-1"},
        {"1.2.3-01a", 1, 2, 3, {"01a"}, "1.2.3-01a"},
        {"1.2.3-0", 1, 2, 3, {"0"}, "1.2.3-0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto v = SemVer::parse(c.text);
        // Has to be an ASSERT: the lines below dereference the optional, which would be undefined
        // behaviour if the parse had failed.
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->major(), c.major);
        EXPECT_EQ(v->minor(), c.minor);
        EXPECT_EQ(v->patch(), c.patch);
        EXPECT_EQ(v->pre(), c.pre);
        EXPECT_EQ(v->description(), c.description);
        EXPECT_EQ(v->isPrerelease(), !c.pre.empty());
    }
}

TEST(SemVerTest, RefusesInvalidTexts) {
    const char* cases[] = {
        "",           "v1.2.3",         "1.2",         "1.2.3.4",     "1..3",
        "01.2.3",     "1.2.3-",         "1.2.3-rc..1", "1.2.3-rc.01", "1.2.3-r\u00e9",
        "\uff11.2.3", "1234567890.0.0", "1.2.3\n",     "\n1.2.3",     "1.2.3-rc.1.",
        "1.2.-3",     "1.2.3 -rc",      "-1.2.3",      "1.2.3-rc_1",  "+build",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(SemVer::parse(text).has_value());
    }
}

// Dereferences without a check, so pass only texts that parse.
SemVer v(const char* text) {
    return *SemVer::parse(text);
}

TEST(SemVerTest, PrecedenceFollowsTheOrderedChain) {
    // Alphanumeric identifiers compare in ASCII order, so every "dev" pre-release
    // ranks above every "beta" one.
    const std::vector<std::string> chain = {
        "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
        "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
        "1.0.0-dev",   "1.0.0-dev.1",   "1.0.0-dev.beta",
        "1.0.0-rc.1",  "1.0.0",         "1.0.1",
        "1.1.0",       "2.0.0",         "10.0.0",
    };
    std::vector<SemVer> shuffled;
    shuffled.reserve(chain.size());
    for (const auto& text : chain)
        shuffled.push_back(v(text.c_str()));
    // The fixed seed makes a failing order repeat on the next run with the same standard library.
    std::mt19937 random(42);
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    std::sort(shuffled.begin(), shuffled.end());
    std::vector<std::string> sorted;
    sorted.reserve(shuffled.size());
    for (const auto& version : shuffled)
        sorted.push_back(version.description());
    // Comparing texts works because no entry of the chain has build metadata, which description()
    // would drop. The entries are all distinct in rank, so an unstable sort still has just one
    // right result.
    EXPECT_EQ(sorted, chain);

    // Sorting exercises only operator<, so neighbours are compared again with the other operators.
    // Writing i + 1 < size() avoids the unsigned wrap that size() - 1 would have on an empty
    // chain.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
        SCOPED_TRACE(chain[i]);
        const SemVer a = v(chain[i].c_str());
        const SemVer b = v(chain[i + 1].c_str());
        EXPECT_TRUE(a < b);
        EXPECT_FALSE(b < a);
        EXPECT_TRUE(a <= b);
        EXPECT_TRUE(b > a);
        EXPECT_TRUE(b >= a);
        EXPECT_FALSE(a == b);
    }
}

TEST(SemVerTest, PrereleaseIdentifierRules) {
    // Build metadata takes no part in equality either.
    EXPECT_EQ(v("1.0.0-rc.1"), v("1.0.0-rc.1+x"));
    EXPECT_LT(v("1.0.0-2"), v("1.0.0-10"));   // numeric identifiers by value
    EXPECT_LT(v("1.0.0-10"), v("1.0.0-1a"));  // numeric below alphanumeric
    EXPECT_LT(v("1.0.0-B"), v("1.0.0-a"));    // ASCII order
    EXPECT_LT(v("1.0.0-alpha"), v("1.0.0-alpha.1"));
    EXPECT_LT(v("1.0.0-999999999"), v("1.0.0-a"));
    EXPECT_LT(v("1.9.0"), v("1.10.0"));
    // std::sort needs a strict order, in which no value is less than itself.
    EXPECT_FALSE(v("1.0.0") < v("1.0.0"));
}

// One to three components are accepted and absent ones become 0, so "14" gives 14.0.0. The first
// component may go up to 9999; 10000 is refused.
TEST(MacOSVersionTest, ParsesAndWrites) {
    struct Case {
        const char* text;
        std::optional<OSVersion> expected;
    };
    const Case cases[] = {
        {" 15.1 ", OSVersion{15, 1, 0}},
        {"15.1.2", OSVersion{15, 1, 2}},
        {"14", OSVersion{14, 0, 0}},
        {"9999.0", OSVersion{9999, 0, 0}},
        {"15.", std::nullopt},
        {".15", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"10000", std::nullopt},
        {"\uff11\uff15", std::nullopt},
        {"14.x", std::nullopt},
        {"", std::nullopt},
        {"14.0\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MacOSVersion::parse(c.text), c.expected);
    }
    // The minor number is written even when it is 0, the patch only when it isn't. Parsing "14"
    // and writing it back therefore gives "14.0".
    EXPECT_EQ(MacOSVersion::text({14, 0, 0}), "14.0");
    EXPECT_EQ(MacOSVersion::text({13, 6, 1}), "13.6.1");
    EXPECT_EQ(MacOSVersion::text({12, 8, 0}), "12.8");
}

// VERSION_ID supplies the base version, and debian_version refines it only if it parses and has
// the same major: 12 with "12.8" gives 12.8.0, while "bookworm/sid" leaves 12.0.0. Without a
// VERSION_ID the result is 0.0.0.
TEST(SystemVersionTest, ReadsTheDistributionRelease) {
    struct Case {
        const char* osRelease;
        const char* debianVersion;  // nullptr: no file
        OSVersion expected;
    };
    const Case cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "12.8\n", {12, 8, 0}},
        {"VERSION_ID=12\n", nullptr, {12, 0, 0}},
        {"VERSION_ID=\"12\"\n", "bookworm/sid\n", {12, 0, 0}},
        {"VERSION_ID=\"22.04\"\n", nullptr, {22, 4, 0}},
        {"VERSION_ID=\"13\"\n", "12.8\n", {13, 0, 0}},  // another major: os-release wins
        {"ID=arch\n", nullptr, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.osRelease);
        // Created inside the loop so that a debian_version written for one row can't be found by a
        // later row that expects none.
        testing::TempDir root;
        std::filesystem::create_directories(root.path() / "etc");
        { std::ofstream(root.path() / "etc/os-release") << c.osRelease; }
        if (c.debianVersion)
            std::ofstream(root.path() / "etc/debian_version") << c.debianVersion;
        EXPECT_EQ(readSystemVersion(root.path()), c.expected);
    }
}

// The arguments of replayed are the highest number seen and then the one received, so (12, 9)
// prints "9 < 12". codeSignature and install show their detail as it is, with no prefix.
TEST(UpdateErrorTest, Messages) {
    const std::pair<UpdateError, std::string> cases[] = {
        {UpdateError::badPayload("大小"), "更新信息内容不对：大小"},
        {UpdateError::wrongChannel("beta"), "更新信息属于另一个渠道（beta）"},
        {UpdateError::expired("2026-01-01T00:00:00Z"),
         "更新信息已过期（2026-01-01T00:00:00Z），等发行方续签"},
        {UpdateError::replayed(12, 9), "更新信息比之前收到过的旧（序号 9 < 12），已忽略"},
        {UpdateError::download("连不上"), "下载失败：连不上"},
        {UpdateError::sizeMismatch(100, 90), "安装包大小不对（应为 100 字节，下载到 90 字节）"},
        {UpdateError::sizeMismatch(100, -1), "安装包大小不对（应为 100 字节，下载到 -1 字节）"},
        {UpdateError::badImage("x"), "安装包无法打开：x"},
        {UpdateError::badBundle("y"), "安装包里的 App 不对：y"},
        {UpdateError::codeSignature("签名不对"), "签名不对"},
        {UpdateError::install("装不上"), "装不上"},
        {UpdateError::tooLarge(), "更新信息文件过大"},
        {UpdateError::notAFeed(), "更新信息格式不对"},
        {UpdateError::badSignature(),
         "更新信息的签名无效（不是发行方签发的，或者在传输中被改动过）"},
        {UpdateError::wrongApp(), "更新信息不是 Larkspire 桌面版的"},
        {UpdateError::hashMismatch(), "安装包的 SHA-256 与更新信息不符，已删除"},
    };
    for (const auto& [error, message] : cases)
        EXPECT_EQ(error.message(), message);
    // Equality covers the arguments in their order: (12, 9) and (9, 12) hold the same numbers but
    // differ.
    EXPECT_EQ(UpdateError::replayed(12, 9), UpdateError::replayed(12, 9));
    EXPECT_NE(UpdateError::replayed(12, 9), UpdateError::replayed(9, 12));
    EXPECT_NE(UpdateError::badImage("x"), UpdateError::badBundle("x"));
}

TEST(HexTest, RoundTripsAndRefuses) {
    // The explicit length is needed because the first byte is zero; built from the pointer alone,
    // the string would be empty.
    const std::string bytes("\x00\xab\x0f", 3);
    EXPECT_EQ(hexString(bytes), "00ab0f");
    EXPECT_EQ(fromHexString("00ab0f"), bytes);
    EXPECT_EQ(fromHexString("00AB0F"), bytes);
    // Empty input is valid and gives an empty string, which is distinct from the nullopt of a
    // refusal.
    EXPECT_EQ(fromHexString(""), std::string());
    EXPECT_EQ(fromHexString("abc"), std::nullopt);
    EXPECT_EQ(fromHexString("0g"), std::nullopt);
    EXPECT_EQ(fromHexString("+1"), std::nullopt);
}

TEST(Base64Test, StrictStandardAlphabet) {
    EXPECT_EQ(decodeBase64("aGVsbG8="), "hello");
    EXPECT_EQ(decodeBase64("aGk="), "hi");
    EXPECT_EQ(decodeBase64("aGl5"), "hiy");
    EXPECT_EQ(decodeBase64(""), "");
    // Covers missing, surplus and misplaced padding, embedded whitespace, and the "-" and "_" of
    // the URL-safe alphabet.
    for (const char* bad : {"aGVsbG8", "aGVs\nbG8=", "aGVs bG8=", "aGVsbG8==", "a===", "aG=k",
                            "aGVsbG8-", "aGVsbG8_", "=aGk"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(decodeBase64(bad), std::nullopt);
    }
    const std::string all = [] {
        std::string s;
        for (int i = 0; i < 256; ++i)
            s += static_cast<char>(i);
        return s;
    }();
    // 256 bytes are 85 groups of three and one byte over, so the encoding ends in "==", a padding
    // the literals above don't accept anywhere.
    EXPECT_EQ(decodeBase64(encodeBase64(all)), all);
}

TEST(TrustedKeyTest, KeyIdOfTheRfc8032TestKey) {
    const auto key = TrustedKey::from(
        "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "release");
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->id(), "21fe31dfa154a261");
    EXPECT_EQ(key->name(), "release");
    const auto upper =
        TrustedKey::from("D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A", "x");
    ASSERT_TRUE(upper.has_value());
    // The id comes from the key's bytes: neither the case of the hex digits nor the different name
    // changes it.
    EXPECT_EQ(upper->id(), key->id());

    // RFC 8032 test 1: the signature of the empty message.
    const auto sig = fromHexString(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
        "f9b46bd25bf5f0595bbe2"
        "4655141438e7a100b");
    EXPECT_TRUE(key->verify("", *sig));
    EXPECT_FALSE(key->verify("x", *sig));
}

TEST(TrustedKeyTest, RefusesUnusableHex) {
    const std::string good = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    EXPECT_FALSE(TrustedKey::from(good.substr(0, 63), "r"));
    EXPECT_FALSE(TrustedKey::from(good + "0", "r"));
    std::string nonHex = good;
    // Replaces a digit in place, so the length stays at 64 and only the character can cause the
    // refusal.
    nonHex[10] = 'g';
    EXPECT_FALSE(TrustedKey::from(nonHex, "r"));
}

// A bad entry is dropped without ending the list: three entries give two keys, and recovery moves
// up to index 1.
TEST(TrustedKeyTest, EntriesBecomeKeysInOrderSkippingBadOnes) {
    const testing::TestKey release, recovery;
    const auto keys = TrustedKey::fromEntries(
        {{"release", release.publicHex()}, {"broken", "zz"}, {"recovery", recovery.publicHex()}});
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], release.trusted("release"));
    EXPECT_EQ(keys[1], recovery.trusted("recovery"));
    EXPECT_NE(keys[0].id(), keys[1].id());
}

TEST(TrustedKeyTest, CompiledInMatchesThePlaceholderFlag) {
    // The test build carries no production keys unless they were configured.
    EXPECT_EQ(TrustedKey::compiledIn().empty(), UpdateKeys::placeholder());
    // Runs zero times when no keys are compiled in; the comparison above covers that case.
    for (const auto& key : TrustedKey::compiledIn()) {
        EXPECT_TRUE(key.name() == "release" || key.name() == "recovery");
        EXPECT_EQ(key.id().size(), 16u);
    }
}

// The ellipsis comes on top of the limit: "abcdef" with limit 5 shows five letters and then "…".
TEST(ShownTextTest, AtMostLimitCharactersAndAnEllipsisWhenCut) {
    const std::string accented = "e\xCC\x81";  // one character of two scalars
    std::string manyAccented;
    for (int i = 0; i < 12; ++i)
        manyAccented += accented;
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::string shown;
    };
    // For the accented row, 12 characters of 3 bytes are cut to 10, so the first 30 bytes remain.
    // The literals around \xFF and \xBD are split because "b" is a hex digit and would otherwise
    // be read as part of the escape.
    const Case cases[] = {
        {"short", "原因", 5, "原因"},
        {"exactly the limit", "abcde", 5, "abcde"},
        {"one more", "abcdef", 5, "abcde…"},
        {"combining marks count with their base", manyAccented, 10,
         manyAccented.substr(0, 10 * accented.size()) + "…"},
        {"ill-formed bytes are replaced",
         "a\xFF"
         "b",
         5,
         "a\xEF\xBF\xBD"
         "b"},
        {"empty", "", 5, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shownText(c.text, c.limit), c.shown);
    }
}

TEST(ShownTextTest, AHugeTextGivesABoundedHeadWithoutABrokenCharacter) {
    // 3-byte characters, so that the byte cut lands inside one.
    std::string huge;
    // Ends at 4,194,306 bytes, the first multiple of 3 that reaches 4 MiB.
    while (huge.size() < std::size_t{4} << 20)
        huge += "原";
    huge += "x";
    const std::string shown = shownText(huge, 400);
    std::string expected;
    for (int i = 0; i < 400; ++i)
        expected += "原";
    EXPECT_EQ(shown, expected + "…");

    // Long runs of marks on one base: fewer characters fit the head, but
    // never a cut-off piece of a sequence.
    std::string marks = "a";
    while (marks.size() < std::size_t{1} << 20)
        marks += "\xCC\x81";
    const std::string cut = shownText(marks, 400);
    // The text is a single character, far below the limit of 400, yet it gets an ellipsis because
    // its bytes were cut.
    EXPECT_TRUE(cut.ends_with("…"));
    EXPECT_EQ(cut.find("\xEF\xBF\xBD"), std::string::npos) << "no replacement character";
    // Allows 32 bytes for each of the 400 characters plus 3 for the ellipsis, 12,803 in all.
    EXPECT_LE(cut.size(), 400u * 32 + 3);
}

}  // namespace
}  // namespace larkspire::update
