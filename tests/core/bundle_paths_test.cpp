#include "core/bundle_paths.h"

#include <gtest/gtest.h>

#include <ostream>

#include "platform/paths.h"

namespace larkspire::core {
namespace {

namespace fs = std::filesystem;

struct BundleCase {
    const char* name;
    fs::path executable;
    fs::path bundle;
};

// Names the case in test listings instead of a byte dump.
void PrintTo(const BundleCase& c, std::ostream* os) {
    *os << '"' << c.name << '"';
}

class BundleOfExecutable : public testing::TestWithParam<BundleCase> {};

TEST_P(BundleOfExecutable, FindsTheBundleFolder) {
    EXPECT_EQ(BundlePaths::bundleOf(GetParam().executable), GetParam().bundle);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts,
    BundleOfExecutable,
    testing::Values(
        BundleCase{"InsideABundle", "/opt/Larkspire.app/Contents/MacOS/Larkspire",
                   "/opt/Larkspire.app"},
        BundleCase{"RenamedBundle", "/home/a/Apps/Lark 2.app/Contents/MacOS/Larkspire",
                   "/home/a/Apps/Lark 2.app"},
        // Without a bundle of its own, the executable's folder stands in for it.
        BundleCase{"LooseExecutable", "/work/build/tests/app_test", "/work/build/tests"},
        BundleCase{"MacOSWithoutContents", "/x/MacOS/Larkspire", "/x/MacOS"},
        BundleCase{"ContentsWithoutMacOS", "/x/Contents/bin/Larkspire", "/x/Contents/bin"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BundlePathsTest, EveryLocationLiesUnderContentsResources) {
    BundlePaths::overrideBundle("/opt/Larkspire.app");
    EXPECT_EQ(BundlePaths::resources(), "/opt/Larkspire.app/Contents/Resources");
    EXPECT_EQ(BundlePaths::pythonHome(), "/opt/Larkspire.app/Contents/Resources/python");
    EXPECT_EQ(BundlePaths::python(), "/opt/Larkspire.app/Contents/Resources/python/bin/python3.13");
    EXPECT_EQ(BundlePaths::payload(), "/opt/Larkspire.app/Contents/Resources/app");
    EXPECT_EQ(BundlePaths::boot(), "/opt/Larkspire.app/Contents/Resources/desktop/boot.py");
    EXPECT_EQ(BundlePaths::ocrBin(), "/opt/Larkspire.app/Contents/Resources/desktop/bin");
}

TEST(BundlePathsTest, WithoutOverrideFollowsTheRunningExecutable) {
    BundlePaths::overrideBundle(std::nullopt);
    // A test program is no bundle: its folder counts as the bundle folder.
    EXPECT_EQ(BundlePaths::resources(),
              platform::currentExecutable().parent_path() / "Contents" / "Resources");
}

}  // namespace
}  // namespace larkspire::core
