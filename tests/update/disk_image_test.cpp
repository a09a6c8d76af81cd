/*
 * Builds small ISO images with known entries and checks what attaching them leaves on disk.
 * Attaching extracts the image into a new private folder under the mount root and returns its
 * path; detaching that path deletes the folder but keeps the root. Failures come back as one of
 * two error types: an UpdateError when the image is at fault, a platform error when the mount root
 * cannot be made. The failure tests on bad images also check that no half-filled folder stays
 * behind.
 */
#include "update/disk_image.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "update/iso_image.h"

namespace larkspire::update {
namespace {

namespace fs = std::filesystem;
using larkspire::testing::readTextFile;
using larkspire::testing::writeTextFile;
using testing::ImageEntry;
using testing::writeIso;

// Uses lstat so that a link is not followed, and keeps the set-id and sticky bits in the mask,
// without which a surviving set-id bit would go unnoticed. If lstat fails, the test is marked
// failed and the zeroed struct gives mode 0.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class DiskImageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        image_ = temp_ / "Larkspire-1.2.0.iso";
        // The folders above the mount root are not created here, so attaching has to make the
        // whole chain.
        mountRoot_ = temp_ / "cache/tmp/mounts";
    }

    // Each unusual entry stands for one extraction rule: a set-id program, a read-only folder with
    // a file in it, empty files, a file listed before its folder, a long name, a relative and an
    // absolute link, and a device node.
    std::vector<ImageEntry> appEntries() {
        return {
            {"Larkspire.app", AE_IFDIR, 0755, ""},
            {"Larkspire.app/Contents", AE_IFDIR, 0755, ""},
            {"Larkspire.app/Contents/MacOS", AE_IFDIR, 0555, ""},
            {"Larkspire.app/Contents/MacOS/Larkspire", AE_IFREG, 04755, "#!/bin/sh\necho hi\n"},
            {"Larkspire.app/Contents/Info.plist", AE_IFREG, 0644, "<plist/>"},
            {"Larkspire.app/Contents/PkgInfo", AE_IFREG, 0644, ""},
            {"Larkspire.app/Contents/Resources/empty.marker", AE_IFREG, 0600, ""},
            {"Larkspire.app/Contents/Resources", AE_IFDIR, 0755, ""},
            {"Larkspire.app/Contents/Resources/a-rather-long-file-name-of-the-payload.json",
             AE_IFREG, 0444, "{}"},
            {"Larkspire.app/Contents/Resources/launcher", AE_IFLNK, 0777, "../MacOS/Larkspire"},
            {"Larkspire.app/Contents/Resources/stdlib", AE_IFLNK, 0777, "/usr/lib/python3"},
            {"Larkspire.app/Contents/Resources/null", AE_IFCHR, 0666, ""},
        };
    }

    std::vector<fs::path> mountsLeft() {
        std::vector<fs::path> left;
        // A root that was not created counts as empty; iterating a missing folder would throw.
        if (fs::exists(mountRoot_))
            for (const auto& entry : fs::directory_iterator(mountRoot_))
                left.push_back(entry.path());
        return left;
    }

    larkspire::testing::TempDir temp_;
    fs::path image_;
    fs::path mountRoot_;
};

TEST_F(DiskImageTest, AttachExtractsTheApplicationAndDetachRemovesIt) {
    writeIso(image_, appEntries());
    auto mounted = DiskImage::attach(image_, mountRoot_);
    ASSERT_TRUE(mounted.ok());
    const fs::path& mount = *mounted;
    // The returned path has its links resolved, so it is compared with the canonical form of the
    // root.
    EXPECT_EQ(mount.parent_path(), fs::canonical(mountRoot_));
    EXPECT_EQ(modeOf(mountRoot_), 0700u);
    EXPECT_EQ(modeOf(mount), 0700u);

    const fs::path app = mount / "Larkspire.app/Contents";
    EXPECT_EQ(readTextFile(app / "MacOS/Larkspire"), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(modeOf(app / "MacOS/Larkspire"), 0755u) << "set-id bits are dropped";
    // An ordinary user cannot create a file in a 0555 folder, so this mode has to be applied after
    // the contents are written.
    EXPECT_EQ(modeOf(app / "MacOS"), 0555u);
    EXPECT_EQ(readTextFile(app / "Resources/a-rather-long-file-name-of-the-payload.json"), "{}");
    EXPECT_EQ(fs::file_size(app / "PkgInfo"), 0u);
    EXPECT_EQ(fs::file_size(app / "Resources/empty.marker"), 0u);
    EXPECT_EQ(modeOf(app / "Resources/empty.marker"), 0600u);
    EXPECT_EQ(fs::read_symlink(app / "Resources/launcher"), fs::path("../MacOS/Larkspire"));
    // Reads the stored link text, so the target need not exist on the test machine.
    EXPECT_EQ(fs::read_symlink(app / "Resources/stdlib"), fs::path("/usr/lib/python3"));
    // symlink_status looks at the entry itself, so even a dangling link under this name would be
    // caught.
    EXPECT_FALSE(fs::exists(fs::symlink_status(app / "Resources/null"))) << "no device nodes";

    // Each attach gets a folder of its own under the same root.
    auto second = DiskImage::attach(image_, mountRoot_);
    ASSERT_TRUE(second.ok());
    EXPECT_NE(*second, mount);

    DiskImage::detach(mount);
    DiskImage::detach(*second);
    EXPECT_TRUE(mountsLeft().empty()) << "read-only folders of the image are removed too";
    EXPECT_TRUE(fs::exists(mountRoot_));
    DiskImage::detach(mount);  // already gone: nothing happens
}

TEST_F(DiskImageTest, ImagesThatCannotBeOpened) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The third input begins with the zip signature: looking like some archive is not enough, it
    // must be a disk image.
    const Case cases[] = {
        {"not an image", "this is not a disk image\n"},
        {"empty file", ""},
        {"zip archive", std::string("PK\x03\x04", 4) + std::string(200, '\0')},
    };
    for (const Case& c : cases) {
        writeTextFile(image_, c.bytes);
        auto mounted = DiskImage::attach(image_, mountRoot_);
        // The fatal form ends the test here, because the next line reads an error that a
        // successful result does not have.
        ASSERT_FALSE(mounted.ok()) << c.what;
        auto* error = std::get_if<UpdateError>(&mounted.error());
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->kind(), UpdateError::Kind::badImage) << c.what;
        EXPECT_FALSE(error->text().empty()) << c.what;
        EXPECT_TRUE(mountsLeft().empty()) << c.what << ": no folder is left";
    }

    // A missing file is also reported as an UpdateError; which kind is left open.
    auto missing = DiskImage::attach(temp_ / "missing.iso", mountRoot_);
    ASSERT_FALSE(missing.ok());
    ASSERT_TRUE(std::holds_alternative<UpdateError>(missing.error()));
}

TEST_F(DiskImageTest, ATruncatedImageIsRefusedAndLeavesNothing) {
    std::vector<ImageEntry> entries = appEntries();
    entries.push_back(
        {"Larkspire.app/Contents/Resources/big.bin", AE_IFREG, 0644, std::string(1 << 20, 'x')});
    writeIso(image_, entries);
    // Cuts off 600 KiB, more than half the size of the 1 MiB file added above. The folder made for
    // the extraction must be gone after the failure.
    fs::resize_file(image_, fs::file_size(image_) - (600 << 10));
    auto mounted = DiskImage::attach(image_, mountRoot_);
    ASSERT_FALSE(mounted.ok());
    ASSERT_TRUE(std::holds_alternative<UpdateError>(mounted.error()));
    EXPECT_TRUE(mountsLeft().empty());
}

TEST_F(DiskImageTest, AMountRootThatCannotBeMade) {
    writeIso(image_, appEntries());
    // The parent has to exist first so that a plain file can take the place of the mount root.
    fs::create_directories(mountRoot_.parent_path());
    writeTextFile(mountRoot_, "a file in the way");
    auto mounted = DiskImage::attach(image_, mountRoot_);
    ASSERT_FALSE(mounted.ok());
    auto* error = std::get_if<platform::Error>(&mounted.error());
    ASSERT_TRUE(error);
    EXPECT_NE(error->code, 0);
    // The file in the way must be neither replaced nor emptied.
    EXPECT_EQ(readTextFile(mountRoot_), "a file in the way");
}

// Links in the path chosen by the caller are accepted, here one in the parent of the mount root.
TEST_F(DiskImageTest, AMountRootReachedThroughALink) {
    writeIso(image_, appEntries());
    fs::create_directories(temp_ / "real/mounts");
    fs::create_directory_symlink(temp_ / "real", temp_ / "linked");
    auto mounted = DiskImage::attach(image_, temp_ / "linked/mounts");
    ASSERT_TRUE(mounted.ok());
    EXPECT_TRUE(fs::exists(*mounted / "Larkspire.app/Contents/Info.plist"));
    DiskImage::detach(*mounted);
}

}  // namespace
}  // namespace larkspire::update
