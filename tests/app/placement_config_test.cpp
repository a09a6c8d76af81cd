// The quarantine mark on real files, the advanced configuration file and the
// first-run decision.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "app/app_fakes.h"
#include "app/first_run.h"
#include "core/advanced_config.h"
#include "core/app_placement.h"
#include "core/core_test_support.h"
#include "core/import_paths.h"

namespace larkspire::app {
namespace {

using core::testing::readText;
using core::testing::TempDir;
using core::testing::writeText;
using testing::FakeAlerts;
using testing::FakeWorkspace;

bool mark(const std::filesystem::path& path) {
    const char value[] = "https://example.invalid/Larkspire.iso";
    return ::lsetxattr(path.c_str(), core::AppPlacement::kQuarantineAttribute, value,
                       sizeof value - 1, 0) == 0;
}

// Permission bits only, without the file type, so a regular file gives 0600 rather than 0100600.
// The struct starts zeroed: a missing path yields 0, which matches none of the modes expected
// here.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 0777;
}

TEST(AppPlacement, TranslocationIsOnlyThePathTest) {
    EXPECT_TRUE(core::AppPlacement::isTranslocated(
        "/private/var/folders/x/AppTranslocation/ABC/d/Larkspire.app"));
    EXPECT_FALSE(core::AppPlacement::isTranslocated("/opt/AppTranslocationX/Larkspire.app"));
    EXPECT_FALSE(core::AppPlacement::isTranslocated("/home/u/Larkspire.app"));
}

TEST(AppPlacement, ClearsEveryMarkBelowTheRootsWithoutFollowingLinks) {
    TempDir dir;
    const auto python = dir / "python";
    const auto app = dir / "app";
    writeText(python / "bin" / "python3.13", "#!");
    writeText(python / "lib" / ".hidden", "x");
    writeText(app / "larkspire" / "__init__.py", "");
    const auto outside = dir / "outside.txt";
    writeText(outside, "target");
    std::filesystem::create_symlink(outside, app / "link");
    if (!mark(python / "bin" / "python3.13"))
        GTEST_SKIP() << "user extended attributes unsupported here";
    ASSERT_TRUE(mark(python));
    ASSERT_TRUE(mark(python / "lib" / ".hidden"));
    ASSERT_TRUE(mark(app / "larkspire" / "__init__.py"));
    ASSERT_TRUE(mark(outside));

    EXPECT_TRUE(core::AppPlacement::hasQuarantine(python / "bin" / "python3.13"));
    EXPECT_FALSE(core::AppPlacement::hasQuarantine(app / "link"))
        << "the link itself, not its target";

    const auto counts = core::AppPlacement::clearQuarantine({python, app, dir / "desktop-missing"});
    EXPECT_EQ(counts.cleared, 4);
    EXPECT_EQ(counts.failed, 0);
    EXPECT_FALSE(core::AppPlacement::hasQuarantine(python / "bin" / "python3.13"));
    EXPECT_FALSE(core::AppPlacement::hasQuarantine(python));
    EXPECT_TRUE(core::AppPlacement::hasQuarantine(outside))
        << "a link's target outside the roots keeps its mark";

    const auto again = core::AppPlacement::clearQuarantine({python, app});
    EXPECT_EQ(again.cleared, 0);
    EXPECT_EQ(again.failed, 0);
    const auto none = core::AppPlacement::clearQuarantine({});
    EXPECT_EQ(none.cleared + none.failed, 0);
}

TEST(AdvancedConfig, CreatesFromTheFallbackOrTemplateAndLeavesAnExistingFile) {
    TempDir dir;
    const auto file = dir / "data" / "nested" / core::AdvancedConfig::kFileName;
    auto made = core::AdvancedConfig::ensureExists(file, dir / "no-template");
    ASSERT_TRUE(made.ok()) << made.error().message;
    const std::string fallback = readText(file);
    EXPECT_EQ(fallback.size(), 228u);
    EXPECT_EQ(fallback, std::string(core::AdvancedConfig::kFallbackTemplate) + "\n");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);

    writeText(dir / "template", "LARKSPIRE_UPDATE_CHECK=on\n");
    const auto other = dir / "other" / core::AdvancedConfig::kFileName;
    ASSERT_TRUE(core::AdvancedConfig::ensureExists(other, dir / "template").ok());
    EXPECT_EQ(readText(other), "LARKSPIRE_UPDATE_CHECK=on\n");

    std::filesystem::permissions(other, std::filesystem::perms::owner_read |
                                            std::filesystem::perms::owner_write |
                                            std::filesystem::perms::group_read);
    writeText(other, "MINE=1\n");
    ASSERT_TRUE(core::AdvancedConfig::ensureExists(other, dir / "template").ok());
    EXPECT_EQ(readText(other), "MINE=1\n");
    EXPECT_EQ(modeOf(other), 0640u);
}

TEST(AdvancedConfig, OpenAndRevealReportFailuresInAlerts) {
    TempDir dir;
    FakeAlerts alerts;
    FakeWorkspace workspace;
    const auto file = dir / "data" / core::AdvancedConfig::kFileName;

    core::AdvancedConfig::open(file, dir / "none", workspace, alerts);
    EXPECT_THAT(workspace.opened, ::testing::ElementsAre(file));
    EXPECT_TRUE(alerts.shown.empty());

    workspace.openError = "没有可以打开纯文本文件的文本编辑器";
    core::AdvancedConfig::open(file, dir / "none", workspace, alerts);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0]->content.message, "无法打开配置文件");
    EXPECT_EQ(alerts.shown[0]->content.informative,
              file.string() + "\n\n没有可以打开纯文本文件的文本编辑器");
    EXPECT_THAT(alerts.shown[0]->content.buttons, ::testing::ElementsAre("好"));

    // A data directory that cannot be made: the creation alert, nothing opened.
    writeText(dir / "plain-file", "");
    const auto impossible = dir / "plain-file" / "data" / core::AdvancedConfig::kFileName;
    core::AdvancedConfig::reveal(impossible, dir / "none", workspace, alerts);
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.shown[1]->content.message, "无法创建配置文件");
    EXPECT_TRUE(workspace.revealed.empty());

    core::AdvancedConfig::reveal(file, dir / "none", workspace, alerts);
    EXPECT_THAT(workspace.revealed, ::testing::ElementsAre(file));
}

TEST(FirstRun, OffersTheImportOnlyForAnUnusedDefaultDirectory) {
    TempDir dir;
    const auto data = dir / "Larkspire";
    EXPECT_TRUE(FirstRun::offersImport(data, false)) << "missing directory";
    std::filesystem::create_directory(data);
    EXPECT_TRUE(FirstRun::offersImport(data, false)) << "empty directory";
    EXPECT_FALSE(FirstRun::offersImport(data, true)) << "given on the command line";

    writeText(core::ImportPaths::journal(data), "{}");
    EXPECT_FALSE(FirstRun::offersImport(data, false)) << "an interrupted import";
    std::filesystem::remove(core::ImportPaths::journal(data));

    std::filesystem::create_directory(data / "harness.db");
    EXPECT_FALSE(FirstRun::offersImport(data, false)) << "a marker that is a folder";
    std::filesystem::remove(data / "harness.db");
    writeText(data / "larkspire.db", "");
    EXPECT_FALSE(FirstRun::offersImport(data, false));
}

}  // namespace
}  // namespace larkspire::app
