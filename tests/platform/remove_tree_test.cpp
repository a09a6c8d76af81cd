/*
 * Deletes real trees that resist a plain recursive delete and checks both the returned result and
 * what is left on disk. The folders are stripped of write permission first, and only then is an
 * object created under which mode bits count, because they do not hold root back. Success means
 * that nothing remains at the path, so a path that was missing from the start succeeds too.
 */
#include "platform/remove_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/file_permissions_enforced.h"
#include "support/temp_dir.h"

namespace larkspire::platform {
namespace {

namespace fs = std::filesystem;

class RemoveTreeTest : public ::testing::Test {
  protected:
    // The stream is a temporary, so the file is written and closed by the end of the statement.
    static void write(const fs::path& file) { std::ofstream(file) << "x"; }

    testing::TempDir temp;
};

TEST_F(RemoveTreeTest, RemovesAFolderWithReadOnlyFoldersInside) {
    // As a copy of a release image leaves it: folders without write permission.
    const fs::path bundle = temp.path() / "Larkspire.app";
    fs::create_directories(bundle / "Contents/MacOS");
    write(bundle / "Contents/MacOS/Larkspire");
    write(bundle / "Contents/Info.plist");
    // Deleting an entry needs write permission on the folder that holds it, so both levels have to
    // be made writable before they can be emptied.
    fs::permissions(bundle / "Contents/MacOS", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(bundle / "Contents", fs::perms::owner_read | fs::perms::owner_exec);

    testing::FilePermissionsEnforced asAUser;
    ASSERT_TRUE(asAUser.active());
    EXPECT_TRUE(removeTree(bundle));
    // symlink_status also sees a dangling link, which a plain exists would report as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(bundle)));
}

TEST_F(RemoveTreeTest, DeletesLinksWithoutFollowingThem) {
    const fs::path outside = temp.path() / "outside";
    fs::create_directories(outside);
    write(outside / "kept");
    const fs::path tree = temp.path() / "tree";
    fs::create_directories(tree / "inner");
    // The link lies in a read-only folder, so permissions must be changed right beside it without
    // reaching through it to "outside".
    fs::create_directory_symlink(outside, tree / "inner/link");
    fs::permissions(tree / "inner", fs::perms::owner_read | fs::perms::owner_exec);
    const fs::path topLink = temp.path() / "top-link";
    fs::create_directory_symlink(outside, topLink);

    testing::FilePermissionsEnforced asAUser;
    EXPECT_TRUE(removeTree(tree));
    // Here the root itself is a link: the link goes and the folder behind it stays.
    EXPECT_TRUE(removeTree(topLink));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(topLink)));
    EXPECT_TRUE(fs::exists(outside / "kept"));
    // The folder the links named keeps its own mode.
    EXPECT_EQ(fs::status(outside).permissions() & fs::perms::owner_write, fs::perms::owner_write);
}

TEST_F(RemoveTreeTest, AFileAndNothingAreRemovedToo) {
    write(temp.path() / "file");
    EXPECT_TRUE(removeTree(temp.path() / "file"));
    EXPECT_FALSE(fs::exists(temp.path() / "file"));
    EXPECT_TRUE(removeTree(temp.path() / "missing"));
}

TEST_F(RemoveTreeTest, SaysSoWhenSomethingStays) {
    // A folder whose parent the user cannot write to cannot go.
    const fs::path parent = temp.path() / "locked";
    fs::create_directories(parent / "child");
    // The name "child" is an entry of this parent. removeTree may loosen folders inside the tree
    // it was given, but not the one above, so the removal fails and reports false.
    fs::permissions(parent, fs::perms::owner_read | fs::perms::owner_exec);

    testing::FilePermissionsEnforced asAUser;
    ASSERT_TRUE(asAUser.active());
    EXPECT_FALSE(removeTree(parent / "child"));
    EXPECT_TRUE(fs::exists(parent / "child"));
}

}  // namespace
}  // namespace larkspire::platform
