/*
 * Pins the JSON form of three update records, both as exact bytes and as what decoding accepts.
 * Two helpers build sample records; the tests encode them and compare whole strings, or decode
 * text with one detail changed at a time. The expected strings share one layout: keys in byte
 * order, slashes escaped, no spaces, and optional fields without a value left out.
 */
#include <gtest/gtest.h>

#include "update_helper/update_records.h"

namespace larkspire::update_helper {
namespace {

// Leaves deadline and reason alone, so the encoded plan shows the default deadline of 180 and no
// reason key.
InstallPlan installPlan() {
    InstallPlan plan;
    plan.appPath = "/opt/Larkspire.app";
    plan.stagedPath = "/opt/.Larkspire-1.3.0.app";
    plan.fromVersion = "1.2.0";
    plan.toVersion = "1.3.0";
    plan.appPID = 4242;
    plan.relaunch = true;
    plan.launchArgs = {"--data-dir", "/home/u/data"};
    plan.logPath = "/home/u/.local/state/Larkspire/logs/update.log";
    plan.pinnedTeam = "AB12CD34EF";
    plan.minMacOS = "12.0";
    return plan;
}

TrialRecord trialRecord() {
    TrialRecord trial;
    trial.fromVersion = "1.2.0";
    trial.toVersion = "1.3.0";
    trial.appPath = "/opt/Larkspire.app";
    trial.backupPath = "/opt/Larkspire-1.2.0.app";
    trial.snapshotFiles = {"larkspire.db", "harness.db"};
    trial.started = Date{1797638400.5};
    return trial;
}

TEST(InstallPlanTest, GoldenBytes) {
    // Byte order puts capitals before small letters, which is why appPID comes before appPath.
    EXPECT_EQ(installPlan().encode(),
              "{\"appPID\":4242,\"appPath\":\"\\/opt\\/"
              "Larkspire.app\",\"deadline\":180,\"fromVersion\":\"1.2.0\","
              "\"launchArgs\":[\"--data-dir\",\"\\/home\\/u\\/data\"],\"logPath\":\"\\/home\\/u\\/"
              ".local\\/state\\/"
              "Larkspire\\/logs\\/"
              "update.log\",\"minMacOS\":\"12.0\",\"pinnedTeam\":\"AB12CD34EF\",\"relaunch\":true,"
              "\"stagedPath\":\"\\/opt\\/.Larkspire-1.3.0.app\",\"toVersion\":\"1.3.0\"}");
    // The other selection of optional fields: a reason, but no staged path, team or minimum
    // system. The unset fromVersion and launchArgs are still written, as an empty string and an
    // empty list; decoding refuses a plan without launchArgs.
    InstallPlan rollback;
    rollback.appPath = "/a";
    rollback.toVersion = "1.3.0";
    rollback.appPID = 1;
    rollback.relaunch = true;
    rollback.reason = "新版本没有正常启动";
    rollback.logPath = "/l";
    EXPECT_EQ(rollback.encode(),
              "{\"appPID\":1,\"appPath\":\"\\/"
              "a\",\"deadline\":180,\"fromVersion\":\"\",\"launchArgs\":[],"
              "\"logPath\":\"\\/"
              "l\",\"reason\":\"新版本没有正常启动\",\"relaunch\":true,\"toVersion\":\"1.3.0\"}");
}

TEST(InstallPlanTest, RoundTrip) {
    const InstallPlan plan = installPlan();
    EXPECT_EQ(InstallPlan::decode(plan.encode()), plan);
}

TEST(InstallPlanTest, Decoding) {
    // Holds the required keys except appPID and launchArgs, which the cases add in good or bad
    // form. Its slash is not escaped, so decoding has to take that as well as the escaped form
    // encode() writes.
    const std::string base =
        "\"appPath\":\"/"
        "a\",\"fromVersion\":\"1\",\"toVersion\":\"2\",\"relaunch\":false,\"deadline\":180";
    struct Case {
        const char* name;
        std::string json;
        bool decodes;
    };
    // Types are strict, but numbers go by value: 7.0 passes as 7, while 7.5 and true do not.
    // 2147483648 is one above the largest signed 32-bit value; -2147483648 is the lowest and still
    // fits. Null counts as absent, so reason may be null and appPID may not. The relaunch and
    // deadline cases spell out the whole object because base already holds valid values for both.
    const std::vector<Case> cases = {
        {"complete", "{" + base + ",\"appPID\":7,\"launchArgs\":[]}", true},
        {"extra key", "{" + base + ",\"appPID\":7,\"launchArgs\":[],\"future\":{\"x\":1}}", true},
        {"no launchArgs", "{" + base + ",\"appPID\":7}", false},
        {"appPID a string", "{" + base + ",\"appPID\":\"7\",\"launchArgs\":[]}", false},
        {"appPID beyond Int32", "{" + base + ",\"appPID\":2147483648,\"launchArgs\":[]}", false},
        {"appPID lowest Int32", "{" + base + ",\"appPID\":-2147483648,\"launchArgs\":[]}", true},
        {"appPID with a fraction", "{" + base + ",\"appPID\":7.5,\"launchArgs\":[]}", false},
        {"appPID whole-valued float", "{" + base + ",\"appPID\":7.0,\"launchArgs\":[]}", true},
        {"appPID true", "{" + base + ",\"appPID\":true,\"launchArgs\":[]}", false},
        {"appPID null", "{" + base + ",\"appPID\":null,\"launchArgs\":[]}", false},
        {"launchArgs with a number", "{" + base + ",\"appPID\":7,\"launchArgs\":[1]}", false},
        {"optional null", "{" + base + ",\"appPID\":7,\"launchArgs\":[],\"reason\":null}", true},
        {"optional of another type", "{" + base + ",\"appPID\":7,\"launchArgs\":[],\"reason\":1}",
         false},
        {"relaunch as number",
         "{\"appPath\":\"/a\",\"fromVersion\":\"1\",\"toVersion\":\"2\",\"relaunch\":1,"
         "\"deadline\":180,\"appPID\":7,\"launchArgs\":[]}",
         false},
        {"deadline as bool",
         "{\"appPath\":\"/a\",\"fromVersion\":\"1\",\"toVersion\":\"2\",\"relaunch\":true,"
         "\"deadline\":true,\"appPID\":7,\"launchArgs\":[]}",
         false},
        {"not an object", "[]", false},
        {"not JSON", "{", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(InstallPlan::decode(c.json).has_value(), c.decodes);
    }
    const auto plan = InstallPlan::decode("{" + base + ",\"appPID\":7,\"launchArgs\":[]}");
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->deadline, 180.0);
    EXPECT_EQ(plan->reason, std::nullopt);
}

TEST(TrialRecordTest, GoldenBytesAndDefaults) {
    EXPECT_EQ(
        trialRecord().encode(),
        "{\"appPath\":\"\\/opt\\/Larkspire.app\",\"backupPath\":\"\\/opt\\/Larkspire-1.2.0.app\","
        "\"deadline\":180,\"fromVersion\":\"1.2.0\",\"healthy\":false,\"launchArgs\":[],"
        "\"launches\":0,"
        "\"quitByUser\":false,\"snapshotFiles\":[\"larkspire.db\",\"harness.db\"],\"started\":"
        "1797638400.5,"
        "\"toVersion\":\"1.3.0\"}");
    TrialRecord full = trialRecord();
    full.helperPID = 10;
    full.appPID = 11;
    full.backendPID = 12;
    full.launches = 2;
    full.healthy = true;
    full.deadline = 90.25;
    full.snapshotDir = "/d/desktop-update/snapshots/1-2-abcdef01/";
    full.rollingBack = true;
    // The sample record writes no rollbackFailed key at all, so an explicit false has to survive
    // the round trip as a value of its own.
    full.rollbackFailed = false;
    EXPECT_EQ(TrialRecord::decode(full.encode()), full);
    // 90.25 is exact in binary, so it is written without stray digits, just as 180 is written
    // without a fraction.
    EXPECT_NE(full.encode().find("\"deadline\":90.25"), std::string::npos);
}

TEST(TrialRecordTest, Decoding) {
    const std::string record = trialRecord().encode();
    // Edits the first match in a copy of the encoded record. The text to replace must occur there,
    // or std::string::replace throws out_of_range, so a change to the encoding can stop these
    // cases before they decode anything.
    const auto replace = [&](const std::string& from, const std::string& to) {
        std::string copy = record;
        copy.replace(copy.find(from), from.size(), to);
        return copy;
    };
    // A null helperPID decodes without one and is left out when written back.
    const auto nullHelper =
        TrialRecord::decode(replace("\"healthy\"", "\"helperPID\":null,\"healthy\""));
    ASSERT_TRUE(nullHelper);
    EXPECT_EQ(nullHelper->helperPID, std::nullopt);
    EXPECT_EQ(nullHelper->encode().find("helperPID"), std::string::npos);

    // A deadline of 180 reads back as 180.0; a date given as a string does not decode.
    EXPECT_EQ(TrialRecord::decode(record)->deadline, 180.0);
    EXPECT_FALSE(TrialRecord::decode(replace("1797638400.5", "\"2026-12-19T00:00:00Z\"")));
    EXPECT_EQ(TrialRecord::decode(replace("1797638400.5", "1797638400"))->started,
              Date{1797638400});
    EXPECT_FALSE(TrialRecord::decode(replace("\"launches\":0", "\"launches\":0.5")));
    // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer; it has to be
    // refused, not wrapped to -1.
    EXPECT_FALSE(
        TrialRecord::decode(replace("\"launches\":0", "\"launches\":18446744073709551615")));
    EXPECT_FALSE(TrialRecord::decode(replace("\"healthy\":false", "\"healthy\":0")));
    // The comma goes with the key, so the text stays valid JSON and only the missing healthy can
    // make it fail.
    EXPECT_FALSE(TrialRecord::decode(replace("\"healthy\":false,", "")));
    // No snapshotDir is fine.
    EXPECT_EQ(TrialRecord::decode(record)->snapshotDir, std::nullopt);
}

TEST(RolledBackTest, RefusedInstall) {
    RolledBack record;
    record.fromVersion = "1.2.0";
    record.toVersion = "1.3.0";
    record.reason = "签名不对";
    record.dataRestored = true;
    record.at = Date{1797638400};
    record.appRestored = true;
    record.notInstalled = true;
    const std::string bytes = record.encode();
    // The whole-second date is written without a fraction, and the unset snapshotPath and
    // previousApp leave no keys.
    EXPECT_EQ(
        bytes,
        "{\"appRestored\":true,\"at\":1797638400,\"dataRestored\":true,\"fromVersion\":\"1.2.0\","
        "\"notInstalled\":true,\"reason\":\"签名不对\",\"toVersion\":\"1.3.0\"}");
    const auto read = RolledBack::decode(bytes);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->dataRestored);
    EXPECT_EQ(read->appRestored, true);
    EXPECT_EQ(read->notInstalled, true);
    EXPECT_EQ(read->snapshotPath, std::nullopt);
    EXPECT_EQ(read->previousApp, std::nullopt);
    // Valid JSON with both versions, the reason and the date, but without dataRestored,
    // appRestored and notInstalled, is not enough to decode.
    EXPECT_FALSE(RolledBack::decode(
        "{\"fromVersion\":\"1\",\"toVersion\":\"2\",\"reason\":\"r\",\"at\":1}"));
}

}  // namespace
}  // namespace larkspire::update_helper
