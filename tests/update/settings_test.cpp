/*
 * Checks how update settings are read from the text of an env file and merged with values from the
 * bundle's property list. Text goes through parseEnv, directly or by way of readEnv, and gives a
 * map of the recognised keys; resolve then combines that map with the plist values into a channel,
 * a feed address, a switch for automatic checks and an optional note. The tests follow the same
 * order, first the line reader, then the file, then the merge. Most are tables whose rows carry a
 * name or value that is traced on failure, so a new rule usually needs just a new row.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "test_support.h"
#include "update/update_settings.h"

namespace larkspire::update {
namespace {

// The exact text resolve must return when beta is chosen but its address is unusable; changing the
// wording there means changing it here.
const std::string kFallbackNote =
    "测试版渠道没有可用的地址（LARKSPIRE_UPDATE_BETA_URL 需要 https），改用正式版渠道";

TEST(UpdateSettingsTest, StableAddressIsUnderTheBuiltInHost) {
    const std::string& url = UpdateSettings::stableFeedURL();
    EXPECT_EQ(url.rfind("https://", 0), 0u);
    // The expected ending is 33 characters long. A shorter address would make the subtraction
    // wrap, and substr would then throw and fail the test.
    EXPECT_EQ(url.substr(url.size() - 33), "/larkspire/updates/v1/stable.json");
}

TEST(UpdateSettingsTest, LineReader) {
    struct Case {
        const char* name;
        std::string text;
        UpdateSettings::Env expected;
    };
    // The rows fix the order of the rules. A value wrapped in a pair of quotes loses them and
    // keeps its inner blanks and hashes, so ' beta ' stays " beta ". Otherwise a hash after a
    // blank starts a comment and quotes are plain characters: "beta" # note becomes "beta" with
    // its quotes still on. A hash with no blank before it belongs to the value. One invalid UTF-8
    // byte discards the whole text, including the good line before it.
    const std::vector<Case> cases = {
        {"plain", "LARKSPIRE_UPDATE_CHANNEL=beta\n", {{"LARKSPIRE_UPDATE_CHANNEL", "beta"}}},
        {"export", "export LARKSPIRE_UPDATE_CHECK=off\n", {{"LARKSPIRE_UPDATE_CHECK", "off"}}},
        {"export with extra blanks",
         "  export   LARKSPIRE_UPDATE_CHECK=off  \n",
         {{"LARKSPIRE_UPDATE_CHECK", "off"}}},
        {"spaces around =",
         "LARKSPIRE_UPDATE_CHANNEL = beta",
         {{"LARKSPIRE_UPDATE_CHANNEL", "beta"}}},
        {"comment after space",
         "LARKSPIRE_UPDATE_CHECK=off # quiet",
         {{"LARKSPIRE_UPDATE_CHECK", "off"}}},
        {"hash without space",
         "LARKSPIRE_UPDATE_CHECK=off#quiet",
         {{"LARKSPIRE_UPDATE_CHECK", "off#quiet"}}},
        {"double quotes",
         "LARKSPIRE_UPDATE_BETA_URL=\"https://b.example.com/f.json # x\"",
         {{"LARKSPIRE_UPDATE_BETA_URL", "https://b.example.com/f.json # x"}}},
        {"single quotes",
         "LARKSPIRE_UPDATE_CHANNEL=' beta '",
         {{"LARKSPIRE_UPDATE_CHANNEL", " beta "}}},
        {"quote on one side",
         "LARKSPIRE_UPDATE_CHANNEL=\"beta",
         {{"LARKSPIRE_UPDATE_CHANNEL", "\"beta"}}},
        {"quoted then comment",
         "LARKSPIRE_UPDATE_CHANNEL=\"beta\" # note",
         {{"LARKSPIRE_UPDATE_CHANNEL", "\"beta\""}}},
        {"lone quote", "LARKSPIRE_UPDATE_CHANNEL=\"", {{"LARKSPIRE_UPDATE_CHANNEL", "\""}}},
        {"value with =",
         "LARKSPIRE_UPDATE_BETA_URL=https://b.example.com/f.json?a=b",
         {{"LARKSPIRE_UPDATE_BETA_URL", "https://b.example.com/f.json?a=b"}}},
        {"last key wins",
         "LARKSPIRE_UPDATE_CHANNEL=beta\nLARKSPIRE_UPDATE_CHANNEL=stable",
         {{"LARKSPIRE_UPDATE_CHANNEL", "stable"}}},
        {"comment line", "# LARKSPIRE_UPDATE_CHANNEL=beta", {}},
        {"no =", "LARKSPIRE_UPDATE_CHANNEL", {}},
        {"other settings", "LARKSPIRE_PORT=1\nOTHER_UPDATE_CHANNEL=beta\nexport  X=1", {}},
        {"empty value", "LARKSPIRE_UPDATE_BETA_URL=", {{"LARKSPIRE_UPDATE_BETA_URL", ""}}},
        {"invalid UTF-8", "LARKSPIRE_UPDATE_CHANNEL=beta\n\xff\n", {}},
        {"ideographic space trimmed",
         "\u3000LARKSPIRE_UPDATE_CHANNEL=beta\u3000",
         {{"LARKSPIRE_UPDATE_CHANNEL", "beta"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UpdateSettings::parseEnv(c.text), c.expected);
    }
}

TEST(UpdateSettingsTest, EveryLineBreakSeparatesLines) {
    const UpdateSettings::Env expected = {{"LARKSPIRE_UPDATE_CHANNEL", "beta"},
                                          {"LARKSPIRE_UPDATE_CHECK", "off"}};
    // The last entry mixes several breaks in a row, which shows that the blank lines between them
    // are skipped. Each break is also put after the final line, where it must add nothing.
    for (const char* brk :
         {"\n", "\r", "\r\n", "\v", "\f", "\u0085", "\u2028", "\u2029", "\n\n\r\n"}) {
        // The leading :: is needed because a plain testing here would find
        // larkspire::update::testing. PrintToString escapes the control characters, so the trace
        // stays readable.
        SCOPED_TRACE(::testing::PrintToString(std::string(brk)));
        EXPECT_EQ(UpdateSettings::parseEnv(std::string("LARKSPIRE_UPDATE_CHANNEL=beta") + brk +
                                           "LARKSPIRE_UPDATE_CHECK=off" + brk),
                  expected);
    }
    // A lone byte of a multi-byte break is no break: C2 alone is invalid UTF-8.
    EXPECT_TRUE(UpdateSettings::parseEnv("LARKSPIRE_UPDATE_CHANNEL=beta\xc2").empty());
}

TEST(UpdateSettingsTest, ReadsTheFile) {
    testing::TempDir dir;
    const auto file = dir.path() / "larkspire.env";
    // The file does not exist yet; that reads as no settings and not as an error.
    EXPECT_TRUE(UpdateSettings::readEnv(file).empty());
    // The CRLF endings must not leave a carriage return in the values.
    std::ofstream(file) << "LARKSPIRE_UPDATE_CHANNEL=beta\r\nLARKSPIRE_UPDATE_CHECK=no\r\n";
    EXPECT_EQ(UpdateSettings::readEnv(file),
              (UpdateSettings::Env{{"LARKSPIRE_UPDATE_CHANNEL", "beta"},
                                   {"LARKSPIRE_UPDATE_CHECK", "no"}}));
    // FE can't occur in UTF-8, so the whole file is dropped and the valid beta line above it has
    // no effect: the result below equals the defaults.
    std::ofstream(file, std::ios::trunc) << "LARKSPIRE_UPDATE_CHANNEL=beta\n\xfe";
    const auto settings =
        UpdateSettings::resolve(UpdateSettings::readEnv(file), UpdateSettings::Info{});
    EXPECT_EQ(settings,
              (UpdateSettings{"stable", UpdateSettings::stableFeedURL(), true, std::nullopt}));
}

TEST(UpdateSettingsTest, Resolve) {
    const std::string beta = "https://beta.example.com/larkspire/beta.json";
    struct Case {
        const char* name;
        UpdateSettings::Env env;
        UpdateSettings::Info info;
        UpdateSettings expected;
    };
    const std::string stable = UpdateSettings::stableFeedURL();
    // Channel and address are looked up separately, each in the file first and then in the plist.
    // An unusable file channel such as nightly falls through to the plist, but an empty file
    // address counts as given and hides the plist's. The note appears just when beta was chosen
    // and had no usable address. In the last row the channel keeps its quotes and so is no known
    // channel; beta is never chosen and there is no note, although a good beta address is present.
    const std::vector<Case> cases = {
        {"defaults", {}, {}, {"stable", stable, true, std::nullopt}},
        {"file channel lower-cased",
         {{"LARKSPIRE_UPDATE_CHANNEL", "Beta"}, {"LARKSPIRE_UPDATE_BETA_URL", beta}},
         {},
         {"beta", beta, true, std::nullopt}},
        {"plist channel not lower-cased",
         {},
         {{"LarkspireUpdateChannel", "Beta"}},
         {"stable", stable, true, std::nullopt}},
        {"unusable file channel falls through to the plist",
         {{"LARKSPIRE_UPDATE_CHANNEL", "nightly"}},
         {{"LarkspireUpdateChannel", "beta"}, {"LarkspireUpdateBetaURL", beta}},
         {"beta", beta, true, std::nullopt}},
        {"empty file address wins over the plist",
         {{"LARKSPIRE_UPDATE_CHANNEL", "beta"}, {"LARKSPIRE_UPDATE_BETA_URL", ""}},
         {{"LarkspireUpdateBetaURL", beta}},
         {"stable", stable, true, kFallbackNote}},
        {"beta without an address",
         {{"LARKSPIRE_UPDATE_CHANNEL", "beta"}},
         {},
         {"stable", stable, true, kFallbackNote}},
        {"http address",
         {{"LARKSPIRE_UPDATE_CHANNEL", "beta"},
          {"LARKSPIRE_UPDATE_BETA_URL", "http://beta.example.com/f.json"}},
         {},
         {"stable", stable, true, kFallbackNote}},
        {"HTTPS in capitals",
         {{"LARKSPIRE_UPDATE_CHANNEL", "beta"},
          {"LARKSPIRE_UPDATE_BETA_URL", "HTTPS://beta.example.com/f.json"}},
         {},
         {"stable", stable, true, kFallbackNote}},
        {"address without host",
         {{"LARKSPIRE_UPDATE_CHANNEL", "beta"}, {"LARKSPIRE_UPDATE_BETA_URL", "https:///f.json"}},
         {},
         {"stable", stable, true, kFallbackNote}},
        {"address trimmed",
         {{"LARKSPIRE_UPDATE_CHANNEL", "beta"}, {"LARKSPIRE_UPDATE_BETA_URL", " " + beta + "\t"}},
         {},
         {"beta", beta, true, std::nullopt}},
        {"plist address when the file has none",
         {{"LARKSPIRE_UPDATE_CHANNEL", "beta"}},
         {{"LarkspireUpdateBetaURL", beta}},
         {"beta", beta, true, std::nullopt}},
        {"quoted channel with comment is unusable",
         UpdateSettings::parseEnv(
             "LARKSPIRE_UPDATE_CHANNEL=\"beta\" # c\nLARKSPIRE_UPDATE_BETA_URL=" + beta),
         {},
         {"stable", stable, true, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UpdateSettings::resolve(c.env, c.info), c.expected);
    }
}

TEST(UpdateSettingsTest, AutomaticCheckSwitch) {
    // Only the listed off words turn the check off, in capitals too; empty or unknown values leave
    // it on. " no" works because the reader trims the blank, while off#quiet stays one unknown
    // word.
    const std::pair<const char*, bool> cases[] = {
        {"off", false}, {"Off", false}, {"0", false},       {"FALSE", false},    {"no", false},
        {"", true},     {"on", true},   {"disabled", true}, {"off#quiet", true}, {" no", false},
    };
    for (const auto& [value, autoCheck] : cases) {
        SCOPED_TRACE(value);
        // The value passes through the line reader, so trimming and comment rules are tested
        // together with the switch.
        const auto env = UpdateSettings::parseEnv(std::string("LARKSPIRE_UPDATE_CHECK=") + value);
        EXPECT_EQ(UpdateSettings::resolve(env, UpdateSettings::Info{}).autoCheck, autoCheck);
    }
    // With no such key at all the check is on.
    EXPECT_TRUE(UpdateSettings::resolve({}, UpdateSettings::Info{}).autoCheck);
}

}  // namespace
}  // namespace larkspire::update
