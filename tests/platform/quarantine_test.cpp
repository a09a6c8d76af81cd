/*
 * Puts the quarantine attribute on real files and checks what clearing removes, counts and leaves
 * alone. The fixture builds a small bundle holding a link to a file outside it, and marks
 * Info.plist as it does so. Each test therefore starts with one mark already in place, and the
 * expected counts include it.
 */
#include "platform/quarantine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/unique_fd.h"
#include "support/temp_dir.h"

namespace larkspire::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeTextFile;

// lsetxattr acts on a link itself and not on its target. The length leaves out the terminating
// NUL, and flags of 0 allow the attribute to be created or replaced.
bool mark(const fs::path& path) {
    const char origin[] = "https://example.invalid/Larkspire.iso";
    return ::lsetxattr(path.c_str(), kQuarantineAttribute, origin, sizeof origin - 1, 0) == 0;
}

// Sets or clears the immutable flag, under which the mark cannot be removed.
bool setImmutable(const fs::path& path, bool on) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0)
        return false;
    // The current flags were read first, so only the immutable bit changes and the file's other
    // flags survive.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

class QuarantineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(bundle_ / "Contents/MacOS");
        writeTextFile(bundle_ / "Contents/MacOS/Larkspire", "#!/bin/sh\n");
        writeTextFile(bundle_ / "Contents/Info.plist", "<plist/>");
        writeTextFile(outside_, "outside");
        fs::create_symlink(outside_, bundle_ / "Contents/outside");
        // This mark doubles as a probe: where the file system rejects it, the skip in SetUp keeps
        // the test body from running.
        if (!mark(bundle_ / "Contents/Info.plist"))
            GTEST_SKIP() << "user extended attributes unsupported here";
    }

    // Must stay ahead of the two paths, whose initialisers use it; members are initialised in the
    // order of declaration.
    TempDir temp_;
    fs::path bundle_ = temp_ / "Larkspire.app";
    fs::path outside_ = temp_ / "outside.txt";
};

TEST_F(QuarantineTest, ClearsTheRootsAndEverythingBelowThemButNotWhatLinksPointTo) {
    ASSERT_TRUE(mark(bundle_));
    ASSERT_TRUE(mark(bundle_ / "Contents/MacOS/Larkspire"));
    ASSERT_TRUE(mark(outside_));
    const fs::path file = temp_ / "single.iso";
    writeTextFile(file, "");
    ASSERT_TRUE(mark(file));
    EXPECT_TRUE(hasQuarantine(bundle_));
    EXPECT_FALSE(hasQuarantine(bundle_ / "Contents/outside")) << "the link itself is asked";
    EXPECT_FALSE(hasQuarantine(bundle_ / "Contents/MacOS"));

    const QuarantineCounts counts = clearQuarantine({bundle_, file, temp_ / "missing"});
    // The second file is Info.plist, marked by SetUp. The missing root adds to neither count, so a
    // path that is not there is no failure.
    EXPECT_EQ(counts.cleared, 4) << "the bundle, two of its files and a root that is a file";
    EXPECT_EQ(counts.failed, 0);
    EXPECT_FALSE(hasQuarantine(bundle_));
    EXPECT_FALSE(hasQuarantine(bundle_ / "Contents/Info.plist"));
    EXPECT_FALSE(hasQuarantine(file));
    EXPECT_TRUE(hasQuarantine(outside_));

    // Naming the same root twice does no harm.
    const QuarantineCounts again = clearQuarantine({bundle_, bundle_});
    EXPECT_EQ(again.cleared + again.failed, 0) << "items without the mark are not counted";
}

TEST_F(QuarantineTest, AMarkThatCannotBeRemovedIsCountedAndTheRestGoOn) {
    const fs::path stuck = bundle_ / "Contents/MacOS/Larkspire";
    ASSERT_TRUE(mark(stuck));
    if (!setImmutable(stuck, true))
        GTEST_SKIP() << "the immutable flag needs privileges and file-system support";
    const QuarantineCounts counts = clearQuarantine({bundle_});
    // The flag is cleared before any expectation runs, since an immutable file could not be
    // deleted with the temporary folder either.
    setImmutable(stuck, false);
    EXPECT_EQ(counts.failed, 1);
    // The one success is Info.plist, so a failure on one file does not end the walk.
    EXPECT_EQ(counts.cleared, 1);
    EXPECT_TRUE(hasQuarantine(stuck));
    EXPECT_FALSE(hasQuarantine(bundle_ / "Contents/Info.plist"));
}

}  // namespace
}  // namespace larkspire::platform
