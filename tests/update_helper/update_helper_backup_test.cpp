/*
 * Runs removeBackup against a small folder tree and judges it by what is left on disk, since no
 * return value is read. Each test gets a fresh temporary folder with the installed app, bundles
 * that may be deleted and names that come close to them. A test builds a trial record that points
 * at one of these paths, makes the call and looks for the path again. A survivor check has meaning
 * because SetUp created that path first.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/file_permissions_enforced.h"
#include "support/temp_dir.h"
#include "update_helper/update_helper.h"

namespace larkspire::update_helper {
namespace {

namespace fs = std::filesystem;
using testing::writeTextFile;

// A folder with the installed bundle, a previous version under the backup name
// and bundles that the rule must never touch.
class RemoveBackupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each near miss differs from a deletable name in one respect: Larkspire-previous.app
        // lacks the dot, .Larkspire-previous lacks the extension.
        for (const char* name :
             {"Larkspire.app", ".Larkspire-previous.app", ".Larkspire-1.4.0-update.app",
              "Larkspire-previous.app", ".Larkspire-previous", ".Larkspire-notes.txt"}) {
            fs::create_directories(apps() / name / "Contents");
            writeTextFile(apps() / name / "Contents/Info.plist", name);
        }
        // Same name as the deletable backup, but in a sibling of Applications, so only a
        // comparison of the folders can save it.
        fs::create_directories(temp_ / "elsewhere/.Larkspire-previous.app/Contents");
    }

    fs::path apps() const { return temp_ / "Applications"; }

    // The backup path goes in as given, so a test can pass an empty path or one with "..". The app
    // path is the installed bundle unless the test overwrites it.
    TrialRecord record(const fs::path& backup) const {
        TrialRecord trial;
        trial.fromVersion = "1.3.0";
        trial.toVersion = "1.4.0";
        trial.appPath = (apps() / "Larkspire.app").string();
        trial.backupPath = backup.string();
        return trial;
    }

    testing::TempDir temp_;
};

TEST_F(RemoveBackupTest, DeletesTheHiddenBundleBesideTheApp) {
    // The staging name counts as well: an install cut short after the swap leaves the previous
    // version under it.
    for (const std::string backup : {".Larkspire-previous.app", ".Larkspire-1.4.0-update.app"}) {
        UpdateHelper::removeBackup(record(apps() / backup));
        EXPECT_FALSE(fs::exists(apps() / backup)) << backup;
        EXPECT_TRUE(fs::exists(apps() / "Larkspire.app/Contents/Info.plist"));
    }
}

TEST_F(RemoveBackupTest, TrailingSlashesStillNameTheSameFolders) {
    TrialRecord trial = record(apps() / ".Larkspire-previous.app");
    // With a slash at the end, std::filesystem sees an empty file name and takes the bundle itself
    // for the parent folder. Name and folder can be judged only once the slashes are gone.
    trial.backupPath += "/";
    trial.appPath += "//";
    UpdateHelper::removeBackup(trial);
    EXPECT_FALSE(fs::exists(apps() / ".Larkspire-previous.app"));
}

TEST_F(RemoveBackupTest, LeavesEverythingElseAlone) {
    struct Case {
        const char* what;
        fs::path backup;
        fs::path survivor;
    };
    // The survivor is kept apart from the backup path because the two can differ: the climbing
    // path is checked in its plain form, and the empty path names no file, so the installed app is
    // checked.
    const Case cases[] = {
        {"the installed bundle itself", apps() / "Larkspire.app", apps() / "Larkspire.app"},
        {"a name without the leading dot", apps() / "Larkspire-previous.app",
         apps() / "Larkspire-previous.app"},
        {"no .app extension", apps() / ".Larkspire-previous", apps() / ".Larkspire-previous"},
        {"another extension", apps() / ".Larkspire-notes.txt", apps() / ".Larkspire-notes.txt"},
        {"a bundle in another folder", temp_ / "elsewhere/.Larkspire-previous.app",
         temp_ / "elsewhere/.Larkspire-previous.app"},
        {"a path that climbs out of the folder", apps() / "../elsewhere/.Larkspire-previous.app",
         temp_ / "elsewhere/.Larkspire-previous.app"},
        {"an empty path", fs::path(), apps() / "Larkspire.app"},
    };
    for (const Case& c : cases) {
        UpdateHelper::removeBackup(record(c.backup));
        EXPECT_TRUE(fs::exists(c.survivor)) << c.what;
        // A refused path must not make the call fall back to the usual backup name.
        EXPECT_TRUE(fs::exists(apps() / ".Larkspire-previous.app")) << c.what;
    }

    TrialRecord sameAsApp = record(apps() / ".Larkspire-previous.app");
    // The path is hidden, ends in .app and lies in the app's own folder, so being equal to the app
    // path is the only ground left to refuse it.
    sameAsApp.appPath = sameAsApp.backupPath;
    UpdateHelper::removeBackup(sameAsApp);
    EXPECT_TRUE(fs::exists(apps() / ".Larkspire-previous.app"))
        << "a record whose app path is the backup path must not delete the running app";
}

TEST_F(RemoveBackupTest, ABackupWithReadOnlyFoldersIsDeletedWhole) {
    // A copy from a release image keeps the image's folder modes.
    const fs::path backup = apps() / ".Larkspire-previous.app";
    fs::create_directories(backup / "Contents/MacOS");
    writeTextFile(backup / "Contents/MacOS/Larkspire", "old");
    // Removing an entry needs write permission on its folder, so these modes stop a plain
    // recursive delete. They are set last because they would stop the writes above too.
    fs::permissions(backup / "Contents/MacOS", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(backup / "Contents", fs::perms::owner_read | fs::perms::owner_exec);
    {
        larkspire::testing::FilePermissionsEnforced enforced;
        // Root is not bound by permission bits, so without enforcement the deletion would succeed
        // and prove nothing.
        if (!enforced.active())
            GTEST_SKIP() << "file permissions cannot be enforced for root here";
        UpdateHelper::removeBackup(record(backup));
    }
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_TRUE(fs::exists(apps() / "Larkspire.app/Contents/Info.plist"));
}

TEST_F(RemoveBackupTest, AMissingBackupIsNoError) {
    // SetUp made this bundle, so it is removed first; the record is then well formed but names
    // nothing, and an exception from the call would fail the test.
    fs::remove_all(apps() / ".Larkspire-previous.app");
    UpdateHelper::removeBackup(record(apps() / ".Larkspire-previous.app"));
    EXPECT_TRUE(fs::exists(apps() / "Larkspire.app"));
}

}  // namespace
}  // namespace larkspire::update_helper
