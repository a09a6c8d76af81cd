// The preparation of a downloaded release, on real ISO images holding real
// sealed bundles, with the real copy unless a test needs it to fail.
#include "update/update_preparer.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/quarantine.h"
#include "seal_fixture.h"
#include "update/iso_image.h"
#include "update/update_log.h"

namespace larkspire::update {
namespace {

namespace fs = std::filesystem;
using testing::BundleFixture;
using testing::kBundleID;
using testing::kTeam;
using testing::readWholeFile;
using testing::TempDir;
using testing::writeFile;
using testing::writeIso;

// Expected both as the result's warning and, behind the log prefix, as the logged line, so the two
// places must keep the same wording.
constexpr const char* kAdhocWarning =
    "新版本是 ad-hoc 签名（内测版，还没有 Developer ID）：只凭签名的更新信息里的 SHA-256 核对";

// The default data version 2 equals the local data version that prepare() passes by default, so a
// plain bundle is not refused for its data. The minimum system 12.0 is also what release() states;
// change the two together.
std::string infoPlist(const std::string& version, std::int64_t dataVersion = 2) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>" +
           std::string(kBundleID) + "</string><key>LarkspireVersion</key><string>" + version +
           "</string><key>LarkspireDataVersion</key><integer>" + std::to_string(dataVersion) +
           "</integer><key>LSMinimumSystemVersion</key><string>12.0</string></dict></plist>\n";
}

// The version has to parse, because the result is dereferenced unchecked. Size and digest are
// placeholders until makeImage() fills them in from the written image, and with no data version
// here the one in the bundle's Info.plist is what the tests vary.
UpdateRelease release(const std::string& version) {
    // Designated initializers have to follow the order in which the fields are declared.
    return UpdateRelease{.version = *SemVer::parse(version),
                         .build = "130",
                         .url = "https://updates.example.com/Larkspire-" + version + ".iso",
                         .size = 0,
                         .sha256 = "",
                         .minMacOS = "12.0",
                         .notes = "",
                         .published = "2026-12-18",
                         .critical = false,
                         .dataVersion = std::nullopt};
}

// Describes the running application, not the new one. Its team becomes the team the new
// application must be signed by, even when the feed pins none.
SigningInfo teamSigned(const std::string& team = kTeam) {
    SigningInfo info;
    info.identifier = kBundleID;
    info.teamID = team;
    info.valid = true;
    return info;
}

// Has no team, so an ad-hoc signed release can be accepted for it; for teamSigned() the same
// release is refused.
SigningInfo adhocSigned() {
    SigningInfo info;
    info.identifier = kBundleID;
    info.adhoc = true;
    info.valid = true;
    return info;
}

// Takes the update log's lines for the test's duration.
class LogCapture {
  public:
    // The old sink is copied into saved_ before the body replaces it. The new sink holds this, so
    // the object must outlive every line logged through it.
    LogCapture() : saved_(UpdateLog::sink()) {
        UpdateLog::sink() = [this](const std::string& line) { lines.push_back(line); };
    }
    // Runs before lines is destroyed, so the sink never refers to a dead vector. Nested captures
    // have to end in reverse order, which scopes ensure.
    ~LogCapture() { UpdateLog::sink() = saved_; }
    // A copy would restore the sink a second time while the installed sink still wrote to the
    // first object.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines;

  private:
    UpdateLogSink saved_;
};

// A release 1.3.0 of a sealed bundle in a disk image, and an installed
// application 1.2.0 in a folder of its own.
class UpdatePreparerTest : public ::testing::Test {
  protected:
    // The installed application is only a folder with an Info.plist and is never sealed: its
    // signature reaches the preparation as an argument. mountRoot_ is deliberately not created, so
    // a test can tell from its absence that nothing was mounted. The fixture's anchors are what
    // its own seals are checked against.
    void SetUp() override {
        fs::create_directories(app_ / "Contents");
        fs::create_directories(image_.parent_path());
        writeFile(app_ / "Contents/Info.plist", infoPlist("1.2.0"));
        environment_.anchors = bundle_.anchors();
    }

    // Packs the bundle (sealed for kTeam unless sealed already) as prefix and
    // points the release at the image.
    void makeImage(const std::string& prefix = "Larkspire.app") {
        // An existing seal is kept, so a test can seal ad-hoc or for another team first. A test
        // that changes the bundle after sealing must therefore seal again itself.
        if (!fs::exists(bundle_.sealFile()))
            bundle_.seal();
        // Release folders may be read-only; their copies keep that.
        const fs::path macos = bundle_.app() / "Contents/MacOS";
        // Removed only while the image is written, so that the image records Contents/MacOS as
        // read-only. Staged copies then contain a folder whose entries cannot be deleted until it
        // is made writable, and removing them has to cope with that.
        fs::permissions(macos, fs::perms::owner_write | fs::perms::group_write,
                        fs::perm_options::remove);
        writeIso(image_, bundle_.app(), prefix);
        // Later changes to the bundle and its deletion need the folder writable again; the image
        // already holds the read-only mode.
        fs::permissions(macos, fs::perms::owner_write, fs::perm_options::add);
        // Has to follow writeIso(), since both values describe the finished file. A test that
        // writes other content to image_ must set them again to get past the download check.
        release_.size = static_cast<std::int64_t>(fs::file_size(image_));
        release_.sha256 = DownloadCheck::sha256(image_).value();
    }

    // The defaults describe a preparation that succeeds: a team-signed application 1.2.0, no
    // pinned team, data version 2 on both sides, and system 13.0.0 against a required 12.0.
    // Changes a test makes to release_ or environment_ count from the next call.
    Result<PreparedUpdate, UpdatePreparer::Problem> prepare(
        const SigningInfo& running = teamSigned(),
        const std::optional<std::string>& pinnedTeam = std::nullopt,
        const std::optional<fs::path>& app = std::nullopt,
        std::optional<std::int64_t> localDataVersion = 2) {
        return UpdatePreparer::prepare(image_, release_, app.value_or(app_), kBundleID, running,
                                       pinnedTeam, mountRoot_, SemVer::parse("1.2.0"),
                                       localDataVersion, OSVersion{13, 0, 0}, environment_);
    }

    // The name comes from the release's version alone, so preparing the same release again meets
    // the earlier copy. It is written out for 1.3.0 and must change with release_.
    fs::path staged() const { return apps_ / ".Larkspire-1.3.0-update.app"; }

    // What is left under the mount root: nothing once the image is detached.
    std::vector<fs::path> mounts() const {
        // A missing mount root also gives an empty list, so tests that care whether the root
        // exists check that separately.
        std::vector<fs::path> left;
        if (fs::exists(mountRoot_))
            for (const auto& entry : fs::directory_iterator(mountRoot_))
                left.push_back(entry.path());
        return left;
    }

    // The entries beside the installed application.
    std::vector<std::string> besideApp() const {
        // Names starting with a dot are listed too, so a staged copy left behind would show up
        // here. Sorting is needed because directory iteration has no defined order.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(apps_))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The UpdateError of a failed preparation; notAFeed, which no preparation
    // gives, stands for a success or another kind of problem.
    static const UpdateError& updateError(
        const Result<PreparedUpdate, UpdatePreparer::Problem>& r) {
        // The returned reference points either to this static or into r, so a caller must keep the
        // result alive as long as it uses the error.
        static const UpdateError none = UpdateError::notAFeed();
        if (r.ok())
            return none;
        // Null when the problem is a FileReadError or a platform::Error; tests for those read the
        // variant directly.
        const auto* error = std::get_if<UpdateError>(&r.error());
        return error ? *error : none;
    }

    // Members are initialized in declaration order and the paths below are built from this one and
    // from each other, so temp_ stays first and apps_ stays before app_.
    TempDir temp_;
    BundleFixture bundle_;
    fs::path apps_ = temp_.path() / "Applications";
    fs::path app_ = apps_ / "Larkspire.app";
    fs::path image_ = temp_.path() / "download/Larkspire-1.3.0.iso";
    // Lies outside apps_, so that besideApp() lists nothing that belongs to mounting.
    fs::path mountRoot_ = temp_.path() / "Larkspire-update/mnt";
    UpdateRelease release_ = release("1.3.0");
    UpdatePreparer::Environment environment_;
};

TEST_F(UpdatePreparerTest, StagesAVerifiedCopyBesideTheInstalledApplication) {
    makeImage();
    struct Copy {
        fs::path source, destination;
        double timeout;
    };
    // The wrapper records its arguments and then runs the real copy, so the test can check both
    // the request and the files it produced.
    std::vector<Copy> copies;
    environment_.copy = [&](const fs::path& source, const fs::path& destination, double timeout) {
        copies.push_back({source, destination, timeout});
        return copyBundle(source, destination, timeout);
    };
    LogCapture log;

    // The pinned team equals the running application's team, so both demands on the signature
    // agree.
    auto prepared = prepare(teamSigned(), std::string(kTeam));
    ASSERT_TRUE(prepared.ok()) << UpdatePreparer::message(prepared.error());
    EXPECT_EQ(prepared->release, release_);
    EXPECT_EQ(prepared->dmg, image_);
    EXPECT_EQ(prepared->staged, staged());
    EXPECT_EQ(prepared->placement, UpdatePlacement::ok());
    EXPECT_TRUE(prepared->signing.valid) << prepared->signing.problem.value_or("");
    EXPECT_EQ(prepared->signing.teamID, std::optional<std::string>(kTeam));
    EXPECT_FALSE(prepared->signing.adhoc);
    EXPECT_EQ(prepared->warning, std::nullopt);
    EXPECT_EQ(prepared->pinnedTeam, std::optional<std::string>(kTeam));
    EXPECT_TRUE(log.lines.empty());

    // The application at the top of the image, to the staging name.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].source.filename(), "Larkspire.app");
    // The source is the mount root, then one folder for this mount, then Larkspire.app, hence two
    // steps up. The expected side is made canonical because the temporary folder may be reached
    // through a symbolic link; that needs the root to still exist.
    EXPECT_EQ(copies[0].source.parent_path().parent_path(), fs::canonical(mountRoot_));
    EXPECT_EQ(copies[0].destination, staged());
    EXPECT_EQ(copies[0].timeout, 900);
    EXPECT_EQ(readWholeFile(staged() / "Contents/Resources/app/main.py"),
              readWholeFile(bundle_.app() / "Contents/Resources/app/main.py"));
    // Inspects the files on disk again with the team and bundle identifier required, independently
    // of the signing information in the result.
    EXPECT_TRUE(
        CodeCheck::inspect(staged(), CodeCheck::requirement(kTeam, kBundleID), bundle_.anchors())
            .valid);
    EXPECT_TRUE(fs::exists(image_)) << "the image stays where the download put it";
    // The root itself is kept and only the folder for the mount goes, so both are checked.
    EXPECT_TRUE(fs::is_directory(mountRoot_));
    EXPECT_TRUE(mounts().empty()) << "the image is detached";
}

TEST_F(UpdatePreparerTest, ReplacesACopyLeftByAnEarlierPreparation) {
    makeImage();
    // If the new copy were merged into the old folder, this file would survive, since the image
    // has none of that name.
    writeFile(staged() / "Contents/Resources/stale.txt", "from an earlier attempt");
    writeFile(staged() / "Contents/locked/old.txt", "");
    // Deleting old.txt needs write permission on its folder, so the old copy can only be removed
    // after its folders are made writable. Root is not held back by this.
    fs::permissions(staged() / "Contents/locked", fs::perms::owner_read | fs::perms::owner_exec);

    // The installed application named with a trailing separator, as a folder.
    auto prepared = prepare(teamSigned(), std::nullopt, app_ / "");
    ASSERT_TRUE(prepared.ok()) << UpdatePreparer::message(prepared.error());
    // With the trailing separator the path's parent is the bundle itself, not Applications. The
    // separator has to be dropped first, or the copy would be staged inside the installed
    // application.
    EXPECT_EQ(prepared->staged, staged());
    EXPECT_FALSE(fs::exists(staged() / "Contents/Resources/stale.txt"));
    EXPECT_FALSE(fs::exists(staged() / "Contents/locked"));
    EXPECT_TRUE(prepared->signing.valid) << prepared->signing.problem.value_or("");
}

TEST_F(UpdatePreparerTest, TheStagedCopyLosesItsQuarantineMark) {
    makeImage();
    // A copy that carries the download's mark along, as copies between marked
    // files do.
    bool marked = false;
    // The marks are set after the real copy and before the preparation goes on, so they are
    // present when it removes them.
    environment_.copy = [&](const fs::path& source, const fs::path& destination, double timeout) {
        ToolResult result = copyBundle(source, destination, timeout);
        const char origin[] = "https://updates.example.com/Larkspire-1.3.0.iso";
        // Marks the bundle folder and a file inside it, so clearing only the top would not pass.
        // The length leaves out the terminating null, and a failed first call skips the second.
        marked = ::lsetxattr(destination.c_str(), platform::kQuarantineAttribute, origin,
                             sizeof origin - 1, 0) == 0 &&
                 ::lsetxattr((destination / "Contents/Info.plist").c_str(),
                             platform::kQuarantineAttribute, origin, sizeof origin - 1, 0) == 0;
        return result;
    };
    auto prepared = prepare();
    // Whether the file system takes the attribute is known only once the copy has run, so the skip
    // comes after the preparation and before its result is checked.
    if (!marked)
        GTEST_SKIP() << "user extended attributes unsupported here";
    ASSERT_TRUE(prepared.ok()) << UpdatePreparer::message(prepared.error());
    EXPECT_FALSE(platform::hasQuarantine(staged()));
    EXPECT_FALSE(platform::hasQuarantine(staged() / "Contents/Info.plist"));
    EXPECT_TRUE(prepared->signing.valid) << "the mark is no part of the seal";
}

TEST_F(UpdatePreparerTest, AnImageWithoutLarkspireAppAtItsTop) {
    // Each prefix misses in another way: a different name, one folder too deep, and a different
    // letter case. The last one requires an exact match of case.
    for (const char* prefix : {"Larkspire 1.3.0.app", "Release/Larkspire.app", "larkspire.app"}) {
        SCOPED_TRACE(prefix);
        makeImage(prefix);
        bool copied = false;
        environment_.copy = [&](const fs::path&, const fs::path&, double) {
            copied = true;
            // Reports success without creating anything; the flag is what reveals an unwanted
            // call.
            return ToolResult{0, ""};
        };
        auto prepared = prepare();
        ASSERT_FALSE(prepared.ok());
        EXPECT_EQ(updateError(prepared), UpdateError::badBundle("安装包里没有 Larkspire.app"));
        EXPECT_EQ(UpdatePreparer::message(prepared.error()),
                  "安装包里的 App 不对：安装包里没有 Larkspire.app");
        EXPECT_FALSE(copied);
        EXPECT_TRUE(mounts().empty()) << "the image is detached";
    }
    EXPECT_EQ(besideApp(), std::vector<std::string>{"Larkspire.app"});
}

TEST_F(UpdatePreparerTest, FactsThatDisagreeWithTheFeedOrThisComputer) {
    struct Case {
        const char* what;
        std::string version;       // of the new application
        std::int64_t dataVersion;  // of the new application
        std::int64_t localData;    // of the data directory
        std::string expected;      // badBundle's text
    };
    // Each case breaks one fact only. In the first, data version 2 meets local data 2 and just
    // 1.3.1 against 1.3.0 differs; in the second the versions agree, but an application reading up
    // to 2 would meet data at 3.
    const Case cases[] = {
        {"another version", "1.3.1", 2, 2, "版本是 1.3.1，更新信息说是 1.3.0"},
        {"older data version than the data directory's", "1.3.0", 2, 3,
         "它只能读到数据版本 v2，这台电脑上的数据已是 v3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(bundle_.app() / "Contents/Info.plist", infoPlist(c.version, c.dataVersion));
        // Needed because makeImage() keeps an existing seal, and the one from the previous round
        // does not match the new Info.plist.
        bundle_.seal();
        makeImage();
        auto prepared = prepare(teamSigned(), std::nullopt, std::nullopt, c.localData);
        ASSERT_FALSE(prepared.ok());
        EXPECT_EQ(updateError(prepared), UpdateError::badBundle(c.expected));
        EXPECT_TRUE(mounts().empty());
        EXPECT_EQ(besideApp(), std::vector<std::string>{"Larkspire.app"}) << "nothing is copied";
    }
}

// Calls the preparer directly because the helper fixes the system at 13.0.0. Here 11.6.0 is below
// 12.0, and the message shows it as 11.6, without the zero patch number.
TEST_F(UpdatePreparerTest, ASystemOlderThanTheReleaseNeeds) {
    makeImage();
    auto prepared = UpdatePreparer::prepare(image_, release_, app_, kBundleID, teamSigned(),
                                            std::nullopt, mountRoot_, SemVer::parse("1.2.0"), 2,
                                            OSVersion{11, 6, 0}, environment_);
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(updateError(prepared),
              UpdateError::badBundle("新版本需要系统 12.0 或更高，这台电脑是 11.6"));
    EXPECT_TRUE(mounts().empty());
}

TEST_F(UpdatePreparerTest, WithoutAPlaceToStageTheImagesApplicationDecides) {
    fs::create_directories(temp_.path() / "AppTranslocation/X/d/Larkspire.app");
    struct Case {
        const char* what;
        fs::path app;
        UpdatePlacement placement;
    };
    // The last two cases use missing paths, which count as not writable even for root. In the
    // third both the bundle and its folder are missing and the message names the folder, so the
    // folder is reported ahead of the bundle.
    const Case cases[] = {
        {"translocated", temp_.path() / "AppTranslocation/X/d/Larkspire.app",
         UpdatePlacement::translocated()},
        {"bundle not writable", apps_ / "Gone.app",
         UpdatePlacement::notWritable("「" + (apps_ / "Gone.app").string() + "」属于另一个账户")},
        {"folder not writable", temp_.path() / "missing/Larkspire.app",
         UpdatePlacement::notWritable("「" + (temp_.path() / "missing").string() +
                                      "」当前账户不能写入")},
    };
    // An ad-hoc signed release for an ad-hoc signed application: accepted, and
    // the warning is neither kept nor logged when nothing was staged.
    bundle_.sealAdhoc();
    makeImage();
    bool copied = false;
    environment_.copy = [&](const fs::path&, const fs::path&, double) {
        copied = true;
        return ToolResult{0, ""};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case keeps one case's lines out of the next.
        LogCapture log;
        auto prepared = prepare(adhocSigned(), std::nullopt, c.app);
        ASSERT_TRUE(prepared.ok()) << UpdatePreparer::message(prepared.error());
        EXPECT_EQ(prepared->placement, c.placement);
        EXPECT_EQ(prepared->staged, std::nullopt);
        EXPECT_EQ(prepared->warning, std::nullopt);
        // Nothing was staged, so this signature was read from the application inside the mounted
        // image.
        EXPECT_TRUE(prepared->signing.valid);
        EXPECT_TRUE(prepared->signing.adhoc);
        EXPECT_EQ(prepared->dmg, image_);
        EXPECT_TRUE(log.lines.empty());
        EXPECT_TRUE(mounts().empty());
    }
    // Root can write whatever the mode bits say, so this part would find a usable folder.
    if (::geteuid() != 0) {
        // The installed application's own folder, read-only for this account.
        ::chmod(apps_.c_str(), 0555);
        // The mode is put back before the first assertion, because a failing ASSERT returns at
        // once and would leave a folder that cannot be cleaned up.
        auto prepared = prepare(adhocSigned());
        ::chmod(apps_.c_str(), 0755);
        ASSERT_TRUE(prepared.ok()) << UpdatePreparer::message(prepared.error());
        EXPECT_EQ(prepared->placement,
                  UpdatePlacement::notWritable("「" + apps_.string() + "」当前账户不能写入"));
        EXPECT_EQ(prepared->staged, std::nullopt);
    }
    EXPECT_FALSE(copied);
    EXPECT_EQ(besideApp(), std::vector<std::string>{"Larkspire.app"});

    // The image's application from another developer is refused on this path too.
    bundle_.seal("ZYXWV98765");
    makeImage();
    // No team is pinned, so the required ABCDE12345 comes from the running application. The
    // translocated path rules out staging, which leaves the check on the mounted application to
    // refuse it.
    auto refused = prepare(teamSigned(), std::nullopt, cases[0].app);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(updateError(refused).kind(), UpdateError::Kind::codeSignature);
    EXPECT_EQ(UpdatePreparer::message(refused.error()),
              "新版本的代码签名无效：签名身份不符（Team ID 是 ZYXWV98765，要求是 ABCDE12345）");
    EXPECT_TRUE(mounts().empty());
}

TEST_F(UpdatePreparerTest, AnAdhocReleaseIsAcceptedWithItsWarningWhenStaged) {
    bundle_.sealAdhoc();
    makeImage();
    LogCapture log;
    auto prepared = prepare(adhocSigned());
    ASSERT_TRUE(prepared.ok()) << UpdatePreparer::message(prepared.error());
    EXPECT_EQ(prepared->staged, staged());
    EXPECT_EQ(prepared->warning, std::optional<std::string>(kAdhocWarning));
    EXPECT_TRUE(prepared->signing.adhoc);
    // Comparing the whole vector also proves that the warning is logged just once.
    EXPECT_EQ(log.lines,
              std::vector<std::string>{std::string("[desktop] 自动更新：") + kAdhocWarning});

    // A team-signed running application requires its team: the same release is
    // refused after the copy, and the copy goes.
    auto refused = prepare(teamSigned());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(updateError(refused).kind(), UpdateError::Kind::codeSignature);
    // This path held the accepted copy from the first call, so its absence shows that the earlier
    // copy is gone as well.
    EXPECT_FALSE(fs::exists(staged()));
}

TEST_F(UpdatePreparerTest, AStagedCopyWhoseSignatureFailsIsRemoved) {
    struct Case {
        const char* what;
        std::optional<std::string> pinnedTeam;
        bool tamper;  // the copy differs from what was sealed
    };
    // In the first case the bundle is sealed for the running application's team, so only the
    // pinned team can cause the refusal. In the second the image is intact and passes its digest,
    // so the change is found only if the staged copy itself is checked.
    const Case cases[] = {
        {"another team than the feed pins", std::string("ZYXWV98765"), false},
        {"the copy's content no longer matches its seal", std::nullopt, true},
    };
    makeImage();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Captures the loop's case by reference, so it is set anew in each round and must not be
        // called after the loop.
        environment_.copy = [&](const fs::path& source, const fs::path& destination,
                                double timeout) {
            ToolResult result = copyBundle(source, destination, timeout);
            if (c.tamper)
                writeFile(destination / "Contents/Resources/app/main.py", "print('changed')\n");
            return result;
        };
        auto prepared = prepare(teamSigned(), c.pinnedTeam);
        ASSERT_FALSE(prepared.ok());
        const UpdateError& error = updateError(prepared);
        EXPECT_EQ(error.kind(), UpdateError::Kind::codeSignature);
        EXPECT_FALSE(error.text().empty());
        // symlink_status does not follow links, so even a dangling link at the staging path would
        // count as something left behind.
        EXPECT_FALSE(fs::exists(fs::symlink_status(staged()))) << "the copy is removed";
        EXPECT_TRUE(mounts().empty());
    }
}

TEST_F(UpdatePreparerTest, AFailedCopyIsRemovedAndReportedWithTheToolsOutput) {
    makeImage();
    struct Case {
        const char* what;
        std::string script;  // run by sh with the destination as $1
        std::string expected;
    };
    // The tool's output is trimmed at both ends and kept as it is inside. In the second case '
    // first' and a newline from stderr, then 'second' with trailing space and line ends from
    // stdout, become two clean lines. The third tool kills itself without output, which still
    // counts as a failure and leaves only the prefix.
    const Case cases[] = {
        {"exit status 1 after a partial copy",
         "mkdir -p \"$1/Contents/MacOS\"; echo x > \"$1/Contents/MacOS/Larkspire\"; "
         "printf '   cp: 写入 Larkspire 失败：设备上没有空间\\n'; exit 1",
         "无法复制新版本：cp: 写入 Larkspire 失败：设备上没有空间"},
        {"output on both streams", "echo ' first' >&2; printf 'second \\r\\n\\n'; exit 3",
         "无法复制新版本：first\nsecond"},
        {"ended by a signal", "mkdir \"$1\"; kill -9 $$", "无法复制新版本："},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        environment_.copy = [&](const fs::path&, const fs::path& destination, double timeout) {
            // With sh -c, the argument after the script becomes $0, so the extra "sh" is needed to
            // make the destination $1.
            return runTool("/bin/sh", {"-c", c.script, "sh", destination.string()}, timeout);
        };
        auto prepared = prepare();
        ASSERT_FALSE(prepared.ok());
        EXPECT_EQ(updateError(prepared), UpdateError::install(c.expected));
        EXPECT_EQ(UpdatePreparer::message(prepared.error()), c.expected);
        EXPECT_FALSE(fs::exists(fs::symlink_status(staged()))) << "the partial copy is removed";
        EXPECT_TRUE(mounts().empty());
    }

    // A copy tool that cannot be started.
    environment_.copy = [](const fs::path& source, const fs::path& destination, double timeout) {
        return runTool("/nonexistent/cp", {source.string(), destination.string()}, timeout);
    };
    auto prepared = prepare();
    ASSERT_FALSE(prepared.ok());
    const UpdateError& error = updateError(prepared);
    EXPECT_EQ(error.kind(), UpdateError::Kind::install);
    // The reason is the system's own wording, so the test only requires that some text follows the
    // prefix.
    EXPECT_GT(error.text().size(), std::string("无法复制新版本：").size()) << error.text();
    EXPECT_EQ(besideApp(), std::vector<std::string>{"Larkspire.app"});
}

TEST_F(UpdatePreparerTest, TheRealCopyFailingIntoAReadOnlyFolder) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    makeImage();
    // The placement test passes; the folder turns read-only right before the copy.
    environment_.copy = [&](const fs::path& source, const fs::path& destination, double timeout) {
        ::chmod(apps_.c_str(), 0555);
        // The folder is made read-only here rather than before prepare(), because the placement
        // test would then report it as not writable and the copy would never run. It is writable
        // again before the preparation cleans up.
        ToolResult result = copyBundle(source, destination, timeout);
        ::chmod(apps_.c_str(), 0755);
        return result;
    };
    auto prepared = prepare();
    ASSERT_FALSE(prepared.ok());
    const UpdateError& error = updateError(prepared);
    EXPECT_EQ(error.kind(), UpdateError::Kind::install);
    // Shows that the copy tool's own message reaches the error; the next check shows that its
    // final newline was trimmed.
    EXPECT_NE(error.text().find("cp: "), std::string::npos) << error.text();
    EXPECT_NE(error.text().back(), '\n');
    EXPECT_FALSE(fs::exists(staged()));
}

TEST_F(UpdatePreparerTest, AFileThatIsNotTheReleaseIsNeverOpened) {
    makeImage();
    // The loop overwrites the release's size and digest, so the correct values are kept for
    // building the cases and for restoring afterwards.
    const UpdateRelease good = release_;
    struct Case {
        const char* what;
        std::int64_t size;
        std::string sha256;
        UpdateError expected;
    };
    // sizeMismatch takes the size the release states first and the size found second, so a release
    // stating one byte too many gives good.size + 1 and good.size.
    const Case cases[] = {
        {"digest differs", good.size, std::string(64, 'b'), UpdateError::hashMismatch()},
        {"size differs", good.size + 1, good.sha256,
         UpdateError::sizeMismatch(good.size + 1, good.size)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        release_.size = c.size;
        release_.sha256 = c.sha256;
        auto prepared = prepare();
        ASSERT_FALSE(prepared.ok());
        EXPECT_EQ(updateError(prepared), c.expected);
        // The root is created only on the way to mounting, so its absence proves that the checks
        // stopped earlier. No preparation in this test may get further, or the later checks would
        // fail.
        EXPECT_FALSE(fs::exists(mountRoot_)) << "nothing is mounted";
        EXPECT_TRUE(fs::exists(image_)) << "the caller deletes the file";
    }
    // The last case left a wrong size behind, which would hide the read error expected next.
    release_ = good;
    if (::geteuid() != 0) {
        ::chmod(image_.c_str(), 0);
        // With mode 0 the size can still be read and matches, but opening the file for the digest
        // fails. The problem is therefore a FileReadError and not a mismatch.
        auto unreadable = prepare();
        ::chmod(image_.c_str(), 0644);
        ASSERT_FALSE(unreadable.ok());
        const auto* error = std::get_if<FileReadError>(&unreadable.error());
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, EACCES);
        EXPECT_EQ(UpdatePreparer::message(unreadable.error()),
                  "读取下载的安装包失败（" + error->message + "）");
        EXPECT_FALSE(fs::exists(mountRoot_));
    }
    fs::remove(image_);
    auto missing = prepare();
    ASSERT_FALSE(missing.ok());
    // A missing file is reported as a size mismatch with -1 as the size found, not as a read
    // error.
    EXPECT_EQ(updateError(missing), UpdateError::sizeMismatch(good.size, -1));
    EXPECT_FALSE(fs::exists(mountRoot_));
}

TEST_F(UpdatePreparerTest, ImagesAndMountRootsThatCannotBeUsed) {
    // A file of the right size and digest that is no disk image.
    writeFile(image_, "this is not a disk image\n");
    // Size and digest are taken from the text file so that it passes the download check and fails
    // only when opened as an image.
    release_.size = static_cast<std::int64_t>(fs::file_size(image_));
    release_.sha256 = DownloadCheck::sha256(image_).value();
    auto notImage = prepare();
    ASSERT_FALSE(notImage.ok());
    EXPECT_EQ(updateError(notImage).kind(), UpdateError::Kind::badImage);
    // rfind from position 0 tests for a prefix; what follows is the image reader's reason.
    EXPECT_EQ(UpdatePreparer::message(notImage.error()).rfind("安装包无法打开：", 0), 0u);
    EXPECT_TRUE(mounts().empty());

    makeImage();
    // The attempt above may have left a folder here, and a file cannot be written over a folder.
    // Removing a path that does not exist is no error.
    fs::remove_all(mountRoot_);
    writeFile(mountRoot_, "a file in the way");
    auto noRoot = prepare();
    ASSERT_FALSE(noRoot.ok());
    // Failing to create the mount root is a platform::Error, a third kind of problem beside
    // UpdateError and FileReadError.
    const auto* error = std::get_if<platform::Error>(&noRoot.error());
    ASSERT_NE(error, nullptr);
    EXPECT_NE(error->code, 0);
    EXPECT_EQ(UpdatePreparer::message(noRoot.error()),
              "创建挂载文件夹失败（" + error->message + "）");
    // The file in the way belongs to someone else as far as the preparation knows, so it must be
    // left unchanged and not replaced by a folder.
    EXPECT_EQ(readWholeFile(mountRoot_), "a file in the way");
    EXPECT_EQ(besideApp(), std::vector<std::string>{"Larkspire.app"});
}

}  // namespace
}  // namespace larkspire::update
