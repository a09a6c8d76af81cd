#include "core/import_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>

namespace larkspire::core {
namespace {

namespace fs = std::filesystem;

struct SiblingCase {
    const char* dataDir;
    const char* journal;
    const char* staging;
    const char* inspect;
};

void PrintTo(const SiblingCase& c, std::ostream* os) {
    *os << c.dataDir;
}

class ImportPathsSiblings : public ::testing::TestWithParam<SiblingCase> {};

TEST_P(ImportPathsSiblings, NamesLieBesideTheDataDirectory) {
    const SiblingCase& c = GetParam();
    EXPECT_EQ(ImportPaths::journal(c.dataDir), fs::path(c.journal));
    EXPECT_EQ(ImportPaths::staging(c.dataDir), fs::path(c.staging));
    EXPECT_EQ(ImportPaths::inspectScratch(c.dataDir), fs::path(c.inspect));
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    ImportPathsSiblings,
    ::testing::Values(SiblingCase{"/home/u/.local/share/Larkspire",
                                  "/home/u/.local/share/.Larkspire.import-journal.json",
                                  "/home/u/.local/share/.Larkspire.import-staging",
                                  "/home/u/.local/share/.Larkspire.import-inspect"},
                      // A trailing separator names the same directory.
                      SiblingCase{"/home/u/.local/share/Larkspire/",
                                  "/home/u/.local/share/.Larkspire.import-journal.json",
                                  "/home/u/.local/share/.Larkspire.import-staging",
                                  "/home/u/.local/share/.Larkspire.import-inspect"},
                      SiblingCase{"/home/u/.local/share/Larkspire//",
                                  "/home/u/.local/share/.Larkspire.import-journal.json",
                                  "/home/u/.local/share/.Larkspire.import-staging",
                                  "/home/u/.local/share/.Larkspire.import-inspect"},
                      // "." and ".." are normalised away before the name is taken.
                      SiblingCase{"/home/u/./x/../data/.", "/home/u/.data.import-journal.json",
                                  "/home/u/.data.import-staging", "/home/u/.data.import-inspect"},
                      SiblingCase{"/d", "/.d.import-journal.json", "/.d.import-staging",
                                  "/.d.import-inspect"},
                      // Names with spaces and non-ASCII characters are kept as they are.
                      SiblingCase{"/Users/u/Application Support/数据",
                                  "/Users/u/Application Support/.数据.import-journal.json",
                                  "/Users/u/Application Support/.数据.import-staging",
                                  "/Users/u/Application Support/.数据.import-inspect"}));

// A real folder tree with links, made fresh per test.
class ImportPathsOnDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "import-paths-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // The temporary folder itself may lie behind a link (/tmp on some systems).
        root_ = fs::canonical(pattern);
        fs::create_directories(root_ / "volumes/X/store");
        fs::create_directories(root_ / "home/support");
        fs::create_directory_symlink(root_ / "volumes/X/store", root_ / "home/support/Larkspire");
        fs::create_directory_symlink(root_ / "volumes", root_ / "home/vol");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path root_;
};

TEST_F(ImportPathsOnDisk, LockFileFollowsLinksWhileImportEntriesStayBesideTheLink) {
    struct Case {
        fs::path dataDir;
        fs::path lockFile;
        fs::path journal;
    };
    const Case cases[] = {
        // The data directory itself is a link: the lock lies beside its target.
        {root_ / "home/support/Larkspire", root_ / "volumes/X/.store.desktop.lock",
         root_ / "home/support/.Larkspire.import-journal.json"},
        {fs::path((root_ / "home/support/Larkspire").string() + "/"),
         root_ / "volumes/X/.store.desktop.lock",
         root_ / "home/support/.Larkspire.import-journal.json"},
        // The real path reaches the same lock file.
        {root_ / "volumes/X/store", root_ / "volumes/X/.store.desktop.lock",
         root_ / "volumes/X/.store.import-journal.json"},
        // A link on the way, and missing components below it.
        {root_ / "home/vol/X/new/data", root_ / "volumes/X/new/.data.desktop.lock",
         root_ / "home/vol/X/new/.data.import-journal.json"},
        // A missing data directory whose parent exists is named after itself.
        {root_ / "home/support/Larkspire/inner", root_ / "volumes/X/store/.inner.desktop.lock",
         root_ / "home/support/Larkspire/.inner.import-journal.json"},
        {root_ / "home/missing", root_ / "home/.missing.desktop.lock",
         root_ / "home/.missing.import-journal.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataDir.string());
        EXPECT_EQ(ImportPaths::lockFile(c.dataDir), c.lockFile);
        EXPECT_EQ(ImportPaths::journal(c.dataDir), c.journal);
    }
}

TEST_F(ImportPathsOnDisk, ResolvedKeepsTheOrderOfMissingComponents) {
    EXPECT_EQ(ImportPaths::resolved(root_ / "home/vol/X/a/b/c"), root_ / "volumes/X/a/b/c");
    EXPECT_EQ(ImportPaths::resolved(root_ / "home/support/Larkspire"), root_ / "volumes/X/store");
}

TEST_F(ImportPathsOnDisk, DanglingLinkCountsAsMissing) {
    fs::create_directory_symlink(root_ / "gone", root_ / "home/dangling");
    // realpath fails on the dangling link, so it stays as written below the
    // resolved parent.
    EXPECT_EQ(ImportPaths::lockFile(root_ / "home/dangling"),
              root_ / "home/.dangling.desktop.lock");
}

TEST(ImportPathsLock, NothingBelowRootExists) {
    EXPECT_EQ(ImportPaths::lockFile("/nonexistent-larkspire-test/a"),
              fs::path("/nonexistent-larkspire-test/.a.desktop.lock"));
    EXPECT_EQ(ImportPaths::resolved("/nonexistent-larkspire-test/a/"),
              fs::path("/nonexistent-larkspire-test/a"));
    EXPECT_EQ(ImportPaths::resolved("/"), fs::path("/"));
}

TEST(ImportPathsLock, RelativeDataDirectoryIsTakenAgainstTheWorkingDirectory) {
    const fs::path cwd = fs::canonical(fs::current_path());
    EXPECT_EQ(ImportPaths::lockFile("no-such-larkspire-dir"),
              cwd / ".no-such-larkspire-dir.desktop.lock");
    EXPECT_EQ(ImportPaths::journal("no-such-larkspire-dir"),
              fs::absolute(".").lexically_normal().parent_path() /
                  ".no-such-larkspire-dir.import-journal.json");
}

}  // namespace
}  // namespace larkspire::core
