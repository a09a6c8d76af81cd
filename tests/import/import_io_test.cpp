// The private work folder of a run of the import program.
#include "import/import_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/remove_tree.h"

namespace larkspire::import {
namespace {

namespace fs = std::filesystem;

class WorkDir : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "import-io-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = fs::canonical(pattern);
        // Each test runs in its own process, so pointing the cache folder
        // elsewhere touches nobody else.
        ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    }
    void TearDown() override { platform::removeTree(root_); }
    fs::path tmp() const { return root_ / "cache/Larkspire/tmp"; }
    fs::path root_;
};

TEST_F(WorkDir, MadeFreshAndPrivateInTheUsersTemporaryFolder) {
    auto first = makeImportWorkDir();
    auto second = makeImportWorkDir();
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(first->parent_path(), tmp());
    // "larkspire-import-" and an upper-case version 4 UUID.
    const std::string name = first->filename().string();
    const std::string prefix = "larkspire-import-";
    ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
    const std::string uuid = name.substr(prefix.size());
    ASSERT_EQ(uuid.size(), 36u) << name;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const char c = uuid[i];
        // The dashes of a UUID in groups of 8, 4, 4, 4 and 12 digits fall at these indexes.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(c, '-') << name;
        } else {
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << name;
        }
    }
    // The version is the first digit of the third group, just after the dash at 13.
    EXPECT_EQ(uuid[14], '4') << name;
    for (const fs::path& dir : {tmp(), *first}) {
        struct stat info {};
        // lstat looks at the entry itself, so a link to a directory would fail the next check.
        ASSERT_EQ(::lstat(dir.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u) << dir;
    }
    EXPECT_TRUE(checkPrivateDirectory(*first));
}

TEST_F(WorkDir, RefusedWhenTheTemporaryFolderIsNotOurs) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
    };
    const Case cases[] = {
        {"a link elsewhere",
         [this](const fs::path& t) {
             fs::create_directories(t.parent_path());
             fs::create_directories(root_ / "elsewhere");
             // The link's destination gets owner-only permissions, so the refusal must come from
             // the link and not from an open mode.
             fs::permissions(root_ / "elsewhere", fs::perms::owner_all, fs::perm_options::replace);
             fs::create_directory_symlink(root_ / "elsewhere", t);
         }},
        {"a file",
         [](const fs::path& t) {
             fs::create_directories(t.parent_path());
             std::ofstream(t) << "x";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from a new root; what the previous case planted would otherwise still
        // be there.
        TearDown();
        SetUp();
        c.plant(tmp());
        auto made = makeImportWorkDir();
        EXPECT_FALSE(made);
        EXPECT_TRUE(!fs::exists(root_ / "elsewhere") ||
                    fs::is_empty(root_ / "elsewhere"));  // nothing made through the link
    }
}

TEST_F(WorkDir, AnOpenTemporaryFolderOfOursIsClosedFirst) {
    fs::create_directories(tmp());
    // Opens the folder to others, mode 0707. It belongs to the user, so it is tightened and used,
    // unlike the link and the file above.
    fs::permissions(tmp(), fs::perms::owner_all | fs::perms::others_all, fs::perm_options::replace);
    auto made = makeImportWorkDir();
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->parent_path(), tmp());
    EXPECT_TRUE(checkPrivateDirectory(tmp()));
}

}  // namespace
}  // namespace larkspire::import
