#include "core/version_strings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

namespace larkspire::core {
namespace {

namespace fs = std::filesystem;

std::string plistXml(const std::string& members) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>)" +
           members + "</dict></plist>";
}

struct VersionCase {
    const char* name;
    std::optional<std::string> members;  // nothing: no Info.plist at all
    VersionStrings expected;
};

// Names the case in test listings instead of a byte dump.
void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << '"' << c.name << '"';
}

class VersionStringsFrom : public testing::TestWithParam<VersionCase> {};

TEST_P(VersionStringsFrom, ReadsStringMembersWithFallbacks) {
    std::optional<platform::PropertyList> plist;
    if (GetParam().members) {
        plist = platform::PropertyList::parse(plistXml(*GetParam().members));
        ASSERT_TRUE(plist);
    }
    EXPECT_EQ(VersionStrings::from(plist), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Plists,
    VersionStringsFrom,
    testing::Values(VersionCase{"AllThree",
                                "<key>CFBundleShortVersionString</key><string>1.4</string>"
                                "<key>LarkspireVersion</key><string>1.4.2-beta.1</string>"
                                "<key>CFBundleVersion</key><string>812</string>",
                                {"1.4", "1.4.2-beta.1", "812"}},
                    VersionCase{"NoInfoPlist", std::nullopt, {"0.0.0", "0.0.0", ""}},
                    VersionCase{"NoShortVersionNoFullVersion",
                                "<key>CFBundleVersion</key><string>7</string>",
                                {"0.0.0", "0.0.0", "7"}},
                    VersionCase{"FullVersionAsNumber",
                                "<key>CFBundleShortVersionString</key><string>2.0</string>"
                                "<key>LarkspireVersion</key><integer>3</integer>",
                                {"2.0", "2.0", ""}},
                    VersionCase{"ShortVersionAsNumber",
                                "<key>CFBundleShortVersionString</key><real>2.5</real>"
                                "<key>LarkspireVersion</key><string>2.5.1</string>",
                                {"0.0.0", "2.5.1", ""}},
                    VersionCase{"EmptyFullVersionIsKept",
                                "<key>CFBundleShortVersionString</key><string>2.0</string>"
                                "<key>LarkspireVersion</key><string></string>",
                                {"2.0", "", ""}},
                    VersionCase{"BuildAsBoolean",
                                "<key>CFBundleShortVersionString</key><string>2.0</string>"
                                "<key>CFBundleVersion</key><true/>",
                                {"2.0", "2.0", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BrandVersionTest, ReadOnceAndKeptWhenTheBundleChangesOnDisk) {
    std::string pattern = (fs::temp_directory_path() / "larkspire-version-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path file = fs::path(pattern) / "Info.plist";
    auto write = [&](const std::string& version) {
        std::ofstream(file, std::ios::trunc)
            << plistXml("<key>CFBundleShortVersionString</key><string>" + version +
                        "</string><key>CFBundleVersion</key><string>b" + version + "</string>");
    };
    write("1.0");
    int reads = 0;
    Brand::setInfoPlistSource([&] {
        ++reads;
        return platform::PropertyList::readFile(file);
    });

    EXPECT_EQ(Brand::versionString(), "1.0");
    write("2.0");  // an update swapped the bundle
    EXPECT_EQ(Brand::versionString(), "1.0");
    EXPECT_EQ(Brand::fullVersion(), "1.0");
    EXPECT_EQ(Brand::buildString(), "b1.0");
    EXPECT_EQ(reads, 1);
    fs::remove_all(pattern);
}

TEST(BrandVersionTest, RunningInfoPlistLiesInTheBundleOfThisExecutable) {
    // A test program is no bundle: its folder stands in for the bundle folder.
    EXPECT_EQ(Brand::runningInfoPlist().filename(), "Info.plist");
    EXPECT_EQ(Brand::runningInfoPlist().parent_path().filename(), "Contents");
}

}  // namespace
}  // namespace larkspire::core
