/*
 * Checks the steps that decide whether a downloaded bundle may replace the installed one.
 * BundleFacts reads the identifier, versions, minimum system, data version and ELF machine from a
 * bundle on disk, and StagedCheck::problem compares those facts with the signed release and this
 * computer, giving a message or nothing. One test runs a signed feed through both the offer
 * decision and the staged check, so that the two agree about the system version. The last tests
 * cover where the bundle may be placed and which hidden bundles are left to clear away. Files are
 * made in temporary folders, and the expected messages are compared word for word.
 */
#include "update/staged_check.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>

#include "seal_fixture.h"
#include "update/bundle_facts.h"
#include "update/bundle_tree.h"
#include "update/offer_decision.h"
#include "update/update_placement.h"

namespace larkspire::update {
namespace {

using testing::kBundleID;
using testing::TempDir;
using testing::writeFile;

namespace fs = std::filesystem;

// The members are inserted unescaped, which lets tests add wrong types or a NUL byte.
std::string xmlPlist(const std::string& members) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + members +
           "</dict></plist>\n";
}

// The input must be XML that libplist can parse, since the parsed tree is what gets written out in
// binary form.
std::string binaryPlist(const std::string& xml) {
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    // The length is passed because binary property lists contain zero bytes, which would end a C
    // string early.
    std::string out(bytes, length);
    std::free(bytes);
    plist_free(root);
    return out;
}

// An ELF header claiming machine, little-endian.
std::string elfHeader(std::uint16_t machine) {
    // 64 bytes is the size of a 64-bit ELF header; fields not set below stay zero.
    std::string header(64, '\0');
    // The literal is split because E is a hex digit: written together, "\x7fELF" would take it
    // into the escape.
    header.replace(0, 4,
                   "\x7f"
                   "ELF");
    header[4] = 2;  // 64-bit
    header[5] = 1;  // little-endian
    // The machine number sits in bytes 18 and 19, low byte first. 183 is stored as B7 00.
    header[18] = static_cast<char>(machine & 0xff);
    header[19] = static_cast<char>(machine >> 8);
    return header;
}

class BundleFactsTest : public ::testing::Test {
  protected:
    // Each call overwrites Info.plist and leaves the rest of the bundle alone, so one test can
    // read several lists beside the same executable.
    std::optional<BundleFacts> readWith(const std::string& plistBytes) {
        writeFile(app / "Contents/Info.plist", plistBytes);
        return BundleFacts::read(app);
    }

    TempDir dir;
    // Built from dir, which must therefore stay declared above it. The folder itself appears with
    // the first file written into it.
    fs::path app = dir.path() / "Larkspire.app";
};

TEST_F(BundleFactsTest, ReadsTheFactsInBothPlistForms) {
    const std::string xml = xmlPlist(
        "<key>CFBundleIdentifier</key><string>com.quendal.larkspire</string>"
        "<key>LarkspireVersion</key><string>1.4.0-beta.1</string>"
        "<key>CFBundleShortVersionString</key><string>1.4</string>"
        "<key>LarkspireDataVersion</key><integer>3</integer>"
        "<key>LSMinimumSystemVersion</key><string>12.4</string>");
    writeFile(app / "Contents/MacOS/Larkspire", elfHeader(183), 0755);
    // LarkspireVersion wins over the short version 1.4, and the machine number comes from the
    // executable's header, not from the list.
    const BundleFacts expected{kBundleID, "1.4.0-beta.1", "12.4", 3, std::uint16_t{183}};
    EXPECT_EQ(readWith(xml), expected);
    EXPECT_EQ(readWith(binaryPlist(xml)), expected);
}

TEST_F(BundleFactsTest, VersionFallsBackToTheShortVersion) {
    const std::string id = "<key>CFBundleIdentifier</key><string>com.quendal.larkspire</string>";
    auto facts =
        readWith(xmlPlist(id + "<key>CFBundleShortVersionString</key><string>1.4</string>"));
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->version, "1.4");
    // A LarkspireVersion that is not a string counts as absent, so the short version is used
    // instead.
    facts = readWith(xmlPlist(id + "<key>LarkspireVersion</key><integer>2</integer>"
                                   "<key>CFBundleShortVersionString</key><string>1.5</string>"));
    EXPECT_EQ(facts->version, "1.5");
    // With nothing but an identifier the bundle is still readable: missing texts become empty
    // strings, missing numbers become nullopt.
    facts = readWith(xmlPlist(id));
    EXPECT_EQ(facts->version, "");
    EXPECT_EQ(facts->minOS, "");
    EXPECT_EQ(facts->dataVersion, std::nullopt);
    EXPECT_EQ(facts->machine, std::nullopt);  // no executable
}

TEST_F(BundleFactsTest, DataVersionValues) {
    const std::string id =
        "<key>CFBundleIdentifier</key><string>com.quendal.larkspire</string>"
        "<key>LarkspireDataVersion</key>";
    // A string must be a whole decimal number with an optional sign; a blank, a trailing letter or
    // a value outside 64 bits gives nullopt. 9223372036854775807 is the largest that fits and one
    // more is refused. Reals are cut towards zero, so -3.9 gives -3, and booleans count as 1 and
    // 0. A bad value loses just this fact, not the whole bundle.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"<string>7</string>", 7},
        {"<string>+7</string>", 7},
        {"<string>-2</string>", -2},
        {"<string>7a</string>", std::nullopt},
        {"<string></string>", std::nullopt},
        {"<string> 7</string>", std::nullopt},
        {"<string>9223372036854775807</string>", INT64_MAX},
        {"<string>9223372036854775808</string>", std::nullopt},
        {"<string>-9223372036854775808</string>", INT64_MIN},
        {"<real>3.9</real>", 3},
        {"<real>-3.9</real>", -3},
        {"<true/>", 1},
        {"<false/>", 0},
        {"<integer>-5</integer>", -5},
        {"<array/>", std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        auto facts = readWith(xmlPlist(id + value));
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->dataVersion, expected);
    }
}

// A NUL inside any text the facts are read from refuses the whole Info.plist
// (libplist's getter would abort the reader); other members may hold anything.
TEST_F(BundleFactsTest, TextWithANulByteRefusesTheInfoPlist) {
    // Built by count, because a string made from the literal "\0" would be empty.
    const std::string nul(1, '\0');
    const std::string id = "<key>CFBundleIdentifier</key><string>com.quendal.larkspire</string>";
    // The flag says whether facts are still returned. In the third row the short version is
    // refused even though LarkspireVersion is good and would be used. CFBundleName is not read for
    // the facts, so a NUL there does no harm.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"<key>CFBundleIdentifier</key><string>com.quendal.larkspire" + nul + "</string>", false},
        {id + "<key>LarkspireVersion</key><string>1.4" + nul + ".0</string>", false},
        {id +
             "<key>LarkspireVersion</key><string>1.4.0</string>"
             "<key>CFBundleShortVersionString</key><string>" +
             nul + "</string>",
         false},
        {id + "<key>LSMinimumSystemVersion</key><string>12" + nul + "</string>", false},
        {id + "<key>LarkspireDataVersion</key><string>3" + nul + "</string>", false},
        {id + "<key>CFBundleName</key><string>" + nul + "</string>", true},
    };
    for (const auto& [members, readable] : cases) {
        SCOPED_TRACE(members);
        EXPECT_EQ(readWith(xmlPlist(members)).has_value(), readable);
    }
}

TEST_F(BundleFactsTest, UnreadableBundlesGiveNothing) {
    EXPECT_EQ(BundleFacts::read(app), std::nullopt);  // no Info.plist
    const std::string noID = xmlPlist("<key>LarkspireVersion</key><string>1.0.0</string>");
    EXPECT_EQ(readWith(noID), std::nullopt);
    EXPECT_EQ(readWith(binaryPlist(noID)), std::nullopt);
    // An identifier of the wrong type is treated like a missing one.
    EXPECT_EQ(readWith(xmlPlist("<key>CFBundleIdentifier</key><integer>1</integer>")),
              std::nullopt);
    EXPECT_EQ(readWith("<plist><array/></plist>"), std::nullopt);
    EXPECT_EQ(readWith("not a property list"), std::nullopt);
    EXPECT_EQ(readWith(""), std::nullopt);
    // Info.plist is empty after the last readWith, so there are no facts, and the check reports
    // the bundle as absent.
    EXPECT_EQ(StagedCheck::problem(BundleFacts::read(app), kBundleID, *SemVer::parse("1.0.0"),
                                   "12.0", std::nullopt, {12, 8, 0}, std::nullopt),
              "没有 Larkspire.app");
}

TEST(ElfMachine, RunningExecutableAndHeaders) {
    // Later lines dereference the result, so the test must stop here if the running executable
    // can't be read.
    ASSERT_TRUE(runningMachine());
#if defined(__x86_64__)
    EXPECT_EQ(*runningMachine(), 62);
#elif defined(__aarch64__)
    EXPECT_EQ(*runningMachine(), 183);
#endif
    TempDir dir;
    // Byte 5 set to 2 marks big-endian data, so bytes 00 16 hex mean 22. Read in the wrong order
    // they would give 5632.
    std::string bigEndian = elfHeader(0);
    bigEndian[5] = 2;
    bigEndian[18] = 0;
    bigEndian[19] = 22;
    writeFile(dir.path() / "be", bigEndian);
    EXPECT_EQ(elfMachine(dir.path() / "be"), 22);
    writeFile(dir.path() / "script", "#!/bin/sh\n");
    EXPECT_EQ(elfMachine(dir.path() / "script"), std::nullopt);
    // Just the four magic bytes: the file ends before the machine field at byte 18, so there is no
    // number to return.
    writeFile(dir.path() / "short",
              "\x7f"
              "ELF");
    EXPECT_EQ(elfMachine(dir.path() / "short"), std::nullopt);
    EXPECT_EQ(machineName(62), "x86_64");
    EXPECT_EQ(machineName(183), "aarch64");
    // Numbers without a known name are shown as they are, so the message still says something
    // useful.
    EXPECT_EQ(machineName(9999), "ELF 机器 9999");
}

TEST(StagedCheck, Problems) {
    const SemVer release = *SemVer::parse("1.4.0");
    const BundleFacts good{kBundleID, "1.4.0", "12.0", 2, std::uint16_t{62}};
    // Changes a copy, so good stays the passing bundle for the other rows.
    auto with = [&](auto change) {
        BundleFacts facts = good;
        change(facts);
        return facts;
    };
    // Passing rows name just what differs and take the defaults for the rest. The fields are
    // filled by position, so adding one in the middle shifts the rows that spell them all out.
    struct Case {
        const char* name;
        std::optional<BundleFacts> facts;
        std::string feedMinimum = "12.0";
        // A row that writes {} here gets an empty optional, meaning no known current version, and
        // not this default.
        std::optional<SemVer> current = SemVer::parse("1.3.0");
        OSVersion os{12, 8, 0};
        std::optional<std::int64_t> local = 2;
        std::optional<std::uint16_t> machine = 62;
        std::optional<std::string> problem = std::nullopt;
    };
    // Versions are compared as semantic versions: 1.4.0-rc.1 is not 1.4.0, but 1.4.0+77 is.
    // Minimums are compared as numbers, so 12 equals 12.0, and an unreadable feed minimum is not
    // compared. When the bundle states none, even a feed minimum of 99 passes, as that is not
    // judged at this step. A data version lower than the local one is refused. A missing one is
    // refused only for a step back: release 1.4.0 over 1.5.0 fails, over 1.3.0 it passes.
    const std::vector<Case> cases = {
        {"passes", good},
        {"no facts", std::nullopt, "12.0", {}, {12, 8, 0}, 2, 62, "没有 Larkspire.app"},
        {"other bundle",
         with([](BundleFacts& f) { f.bundleID = "com.example.app"; }),
         "12.0",
         {},
         {12, 8, 0},
         2,
         62,
         "包 ID 是 com.example.app"},
        {"other version",
         with([](BundleFacts& f) { f.version = "1.4.1"; }),
         "12.0",
         {},
         {12, 8, 0},
         2,
         62,
         "版本是 1.4.1，更新信息说是 1.4.0"},
        {"prerelease differs",
         with([](BundleFacts& f) { f.version = "1.4.0-rc.1"; }),
         "12.0",
         {},
         {12, 8, 0},
         2,
         62,
         "版本是 1.4.0-rc.1，更新信息说是 1.4.0"},
        {"empty version",
         with([](BundleFacts& f) { f.version = ""; }),
         "12.0",
         {},
         {12, 8, 0},
         2,
         62,
         "版本是 ，更新信息说是 1.4.0"},
        {"build metadata is ignored", with([](BundleFacts& f) { f.version = "1.4.0+77"; })},
        {"minimum unreadable",
         with([](BundleFacts& f) { f.minOS = "12.x"; }),
         "12.0",
         {},
         {12, 8, 0},
         2,
         62,
         "最低系统版本写法不对（12.x）"},
        {"system too old",
         with([](BundleFacts& f) { f.minOS = "13.0"; }),
         "13.0",
         {},
         {12, 8, 1},
         2,
         62,
         "新版本需要系统 13.0 或更高，这台电脑是 12.8.1"},
        {"feed states another minimum",
         with([](BundleFacts& f) { f.minOS = "12.2"; }),
         "12.1",
         {},
         {12, 8, 0},
         2,
         62,
         "新版本要求系统 12.2，更新信息写的是 12.1"},
        {"12 equals 12.0", with([](BundleFacts& f) { f.minOS = "12"; }), "12.0"},
        {"unreadable feed minimum raises nothing", good, "12.x"},
        {"no minimum: the feed's is not tested here", with([](BundleFacts& f) { f.minOS = ""; }),
         "99"},
        {"other architecture",
         with([](BundleFacts& f) { f.machine = 183; }),
         "12.0",
         {},
         {12, 8, 0},
         2,
         62,
         "新版本是为 aarch64 构建的，这台电脑是 x86_64"},
        {"unknown executable is left to the probe",
         with([](BundleFacts& f) { f.machine.reset(); })},
        {"data too new for it",
         with([](BundleFacts& f) { f.dataVersion = 1; }),
         "12.0",
         {},
         {12, 8, 0},
         2,
         62,
         "它只能读到数据版本 v1，这台电脑上的数据已是 v2"},
        {"older release without data version",
         with([](BundleFacts& f) { f.dataVersion.reset(); }),
         "12.0",
         SemVer::parse("1.5.0"),
         {12, 8, 0},
         2,
         62,
         "无法确认这个更早的版本能读这台电脑上的数据"},
        {"newer release without data version", with([](BundleFacts& f) { f.dataVersion.reset(); })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StagedCheck::problem(c.facts, kBundleID, release, c.feedMinimum, c.current, c.os,
                                       c.local, c.machine),
                  c.problem);
    }
}

// A signed feed whose release names no minimum system, for a bundle as this
// project builds it: offered on every supported release and accepted when staged.
TEST(StagedCheck, ReleaseWithoutMinimumSystem) {
    testing::TestKey key;
    platform::Json payload = testing::validPayload();
    payload["release"].erase("min_macos");
    // The stock payload offers 1.3.0, the same as current below, so the version is raised to make
    // it an update.
    payload["release"]["version"] = "1.4.0";
    // The envelope is opened with the key that signed it, so the release below is what the feed
    // reader itself yields when the field is missing.
    const auto feed =
        UpdateFeed::open(testing::signedEnvelope(payload.dump(), key), {key.trusted("release")},
                         "stable", kBundleID, Date{testing::kNow}, std::nullopt);
    ASSERT_TRUE(feed.ok()) << feed.error().message();
    const UpdateRelease& release = feed->release;
    const SemVer current = *SemVer::parse("1.3.0");
    // The minimum comes from the build's own macro. Data version and machine are left out, and the
    // local values are passed empty too, so the system version is what separates the cases.
    const BundleFacts built{kBundleID, "1.4.0", LARKSPIRE_MINIMUM_SYSTEM, std::nullopt,
                            std::nullopt};

    // Each row holds both answers for one system, so the offer and the staged check can't drift
    // apart unnoticed.
    struct Case {
        OSVersion os;
        UpdateDecision::Offer::Kind offer;
        std::optional<std::string> staged;
    };
    using Kind = UpdateDecision::Offer::Kind;
    // 11.6.0 is printed as 11.6: a zero patch number is dropped from the message, while 12.8.1 in
    // the table above keeps its patch.
    const std::vector<Case> cases = {
        {{12, 0, 0}, Kind::available, std::nullopt},
        {{12, 8, 0}, Kind::available, std::nullopt},
        {{13, 1, 0}, Kind::available, std::nullopt},
        {{11, 6, 0},
         Kind::needsNewerMacOS,
         "新版本需要系统 " + std::string(LARKSPIRE_MINIMUM_SYSTEM) + " 或更高，这台电脑是 11.6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(MacOSVersion::text(c.os));
        const UpdateDecision decision = UpdateDecision::decide(*feed, current, std::nullopt, c.os);
        EXPECT_EQ(decision.offer.kind, c.offer);
        EXPECT_EQ(StagedCheck::problem(built, kBundleID, release.version, release.minMacOS, current,
                                       c.os, std::nullopt, std::nullopt),
                  c.staged);
    }
}

TEST(UpdatePlacement, Names) {
    // The leading dot hides the staged bundle and the version keeps its prerelease part. The
    // leftovers test below relies on this pattern.
    EXPECT_EQ(UpdatePlacement::stagingName("2.0.0-rc.1"), ".Larkspire-2.0.0-rc.1-update.app");
    EXPECT_EQ(UpdatePlacement::appName, "Larkspire.app");
    EXPECT_EQ(UpdatePlacement::backupName, ".Larkspire-previous.app");
}

TEST(UpdatePlacement, Check) {
    TempDir dir;
    const fs::path apps = dir.path() / "Applications";
    fs::create_directories(apps / "Larkspire.app");
    EXPECT_EQ(UpdatePlacement::check(apps / "Larkspire.app"), UpdatePlacement::ok());
    // A trailing slash leaves the path with an empty file name, and the check must still find the
    // same bundle and parent.
    EXPECT_EQ(UpdatePlacement::check(apps / "Larkspire.app/"), UpdatePlacement::ok());

    // The translocation test comes first, whatever the folder allows.
    fs::create_directories(dir.path() / "AppTranslocation/X/d/Larkspire.app");
    // This folder exists and is writable, so the path alone causes the answer.
    EXPECT_EQ(UpdatePlacement::check(dir.path() / "AppTranslocation/X/d/Larkspire.app"),
              UpdatePlacement::translocated());

    // A missing parent is reported as a folder that can't be written, and the message names the
    // parent, not the bundle.
    EXPECT_EQ(UpdatePlacement::check(dir.path() / "missing/Larkspire.app"),
              UpdatePlacement::notWritable("「" + (dir.path() / "missing").string() +
                                           "」当前账户不能写入"));
    // Here the parent is fine and the bundle itself is missing, so the message names the bundle
    // and uses the ownership wording.
    EXPECT_EQ(
        UpdatePlacement::check(apps / "Gone.app"),
        UpdatePlacement::notWritable("「" + (apps / "Gone.app").string() + "」属于另一个账户"));
    // A relative path is reported in full.
    const fs::path cwd = fs::current_path();
    // The working folder belongs to the whole process, so it is put back before the result is
    // compared.
    fs::current_path(dir.path());
    const auto relative = UpdatePlacement::check("nowhere/Larkspire.app");
    fs::current_path(cwd);
    EXPECT_EQ(relative, UpdatePlacement::notWritable("「" + (dir.path() / "nowhere").string() +
                                                     "」当前账户不能写入"));

    // Root ignores permission bits, so the case would not hold there. The mode is restored
    // afterwards because TempDir opens up just its top folder before deleting, and a read-only
    // folder below would keep its contents.
    if (::geteuid() != 0) {
        ::chmod(apps.c_str(), 0555);
        EXPECT_EQ(UpdatePlacement::check(apps / "Larkspire.app").kind(),
                  UpdatePlacement::Kind::notWritable);
        ::chmod(apps.c_str(), 0755);
    }
}

TEST(UpdatePlacement, Leftovers) {
    TempDir dir;
    const fs::path app = dir.path() / "Larkspire.app";
    // Three names must never be listed besides the app: Other.app, .Larkspire-notes, which is no
    // bundle name, and the update bundle without a leading dot.
    for (const char* name : {"Larkspire.app", ".Larkspire-previous.app",
                             ".Larkspire-1.3.0-update.app", ".Larkspire-1.2.0-failed.app",
                             "Other.app", ".Larkspire-notes", "Larkspire-1.3.0-update.app"}) {
        fs::create_directory(dir.path() / name);
    }
    // A stand-alone type with a backupPath string is enough for leftovers; a later call passes a
    // plain path instead.
    struct Trial {
        std::string backupPath;
    };
    // Folder listings come in no fixed order, so both sides are sorted before comparing.
    auto sorted = [](std::vector<fs::path> paths) {
        std::sort(paths.begin(), paths.end());
        return paths;
    };
    // While a backup is given, .Larkspire-previous.app is spared. That holds in the last of these
    // calls too, where the backup is a different bundle.
    EXPECT_EQ(sorted(UpdatePlacement::leftovers(
                  app, std::optional<Trial>{{(dir.path() / ".Larkspire-previous.app").string()}})),
              sorted({dir.path() / ".Larkspire-1.2.0-failed.app",
                      dir.path() / ".Larkspire-1.3.0-update.app"}));
    // With no trial nothing needs the previous bundle any more, so it is listed with the others.
    EXPECT_EQ(sorted(UpdatePlacement::leftovers(app, std::optional<Trial>())),
              sorted({dir.path() / ".Larkspire-1.2.0-failed.app",
                      dir.path() / ".Larkspire-1.3.0-update.app",
                      dir.path() / ".Larkspire-previous.app"}));
    // The trial's backup is kept whatever its name.
    EXPECT_EQ(sorted(UpdatePlacement::leftovers(
                  app, std::optional<fs::path>(dir.path() / ".Larkspire-1.3.0-update.app"))),
              sorted({dir.path() / ".Larkspire-1.2.0-failed.app"}));
    // A folder that can't be listed gives an empty result and no exception.
    EXPECT_TRUE(
        UpdatePlacement::leftovers(dir.path() / "missing/Larkspire.app", std::nullopt).empty());
}

}  // namespace
}  // namespace larkspire::update
