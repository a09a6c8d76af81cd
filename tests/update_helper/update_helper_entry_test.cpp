/*
 * Starts the helper mode as a child process and judges it by exit status, output and the files
 * left behind. A test prepares the plan, the lock, an owner or a bundle, then run() starts the
 * entry program and waits for its result. The statuses tell how far it got: 99 for arguments that
 * are not the helper mode, 3 for a lock it could not take, 2 for an unusable folder, plan or mode,
 * 1 for a flow that refused, 0 for an answered probe. Some tests also call the default hooks
 * directly, where the fixture otherwise puts substitutes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "support/binary_plist.h"
#include "update/tool_runner.h"
#include "update_helper_fixture.h"

namespace larkspire::update_helper {
namespace {

using namespace testing;

// The helper mode as the program entry runs it, in a process of its own (the
// helper's lock lasts for the life of its process).
class EntryTest : public HelperTest {
  protected:
    // A test passes the copy inside a bundle as executable when the answer has to come from the
    // bundle around it.
    update::ToolResult run(const std::vector<std::string>& arguments,
                           const fs::path& executable = UPDATE_HELPER_ENTRY) {
        return update::runTool(executable.string(), arguments, 60);
    }

    // Uses lstat, so a symbolic link would show its own mode and not its target's. The mask drops
    // the file type but keeps the set-id and sticky bits, so a result of 0700 means exactly that.
    // If lstat fails, the zeroed struct yields 0.
    static mode_t modeOf(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }
};

// One line of the helper's log on its standard output, its stamp
// "yyyy-MM-dd HH:mm:ss " and tag removed.
std::string logLine(const std::string& out) {
    // A d matches one digit, every other character only itself.
    const std::string pattern = "dddd-dd-dd dd:dd:dd ";
    // The length is tested first, so back() is not called on an empty string and the loop cannot
    // index past the end.
    bool stamped = out.size() > pattern.size() && out.back() == '\n';
    for (std::size_t i = 0; stamped && i < pattern.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        stamped = pattern[i] == 'd' ? std::isdigit(c) != 0 : out[i] == pattern[i];
    }
    // Without a valid stamp the offset is 0, because substr throws when the offset lies beyond the
    // end of a short text.
    const std::string_view rest = std::string_view(out).substr(stamped ? pattern.size() : 0);
    // The text already ends in a newline, so a count of one means there is no second line. A
    // failure returns the raw output in a form that equals no expected line, and the caller's
    // comparison then prints it.
    if (!stamped || !rest.starts_with(update::UpdateLog::kPrefix) ||
        std::count(out.begin(), out.end(), '\n') != 1)
        return "not one stamped line: " + out;
    // The extra 1 drops the newline: with a prefix of n characters and a rest of n + 6, five
    // characters are returned.
    return std::string(rest.substr(update::UpdateLog::kPrefix.size(),
                                   rest.size() - update::UpdateLog::kPrefix.size() - 1));
}

TEST_F(EntryTest, OtherArgumentsAreNotTheHelperMode) {
    // The mode needs the exact flag in first place and two more arguments. The rows fall short by
    // count, by spelling and by position: a longer word that starts like the flag does not match,
    // nor does the flag in second place.
    const std::vector<std::string> cases[] = {
        {},
        {"--update-helper", "probe"},
        {"--update-helper"},
        {"--update-helperx", "probe", "-"},
        {"probe", "--update-helper", "-"},
    };
    for (const auto& arguments : cases) {
        const auto result = run(arguments);
        EXPECT_EQ(result.status, 99) << ::testing::PrintToString(arguments);
        EXPECT_EQ(result.out, "not helper mode\n");
    }
    // The same shortage of arguments through the overload that takes the whole list, where element
    // 0 is the program. The empty optional is what lets the entry go on with its normal work.
    EXPECT_EQ(UpdateHelper::runIfRequested({"/x/Larkspire", "--update-helper", "probe"}),
              std::nullopt);
}

TEST_F(EntryTest, ProbePrintsTheBundlesVersionAndTouchesNothing) {
    const fs::path bundle = temp_ / "Probe/Larkspire.app";
    // The executable is an unchanged copy and the version is written only into files of the
    // bundle, so the printed version has to be read from there.
    makeBundle(bundle, "1.4.0-beta.2", UPDATE_HELPER_ENTRY);

    // A real data directory is passed, with a surplus argument behind it, so that the later check
    // can show the probe made no update folder there.
    const auto result = run({"--update-helper", "probe", dataDir_.string(), "extra"},
                            bundle / "Contents/MacOS/Larkspire");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Larkspire 1.4.0-beta.2\n");
    EXPECT_FALSE(fs::exists(files().dir()));

    // The default probe hook runs the bundle the same way.
    const UpdateHelper::ProbeResult probe = UpdateHelper::Hooks().probe(bundle);
    EXPECT_EQ(probe.status, 0);
    EXPECT_EQ(probe.out, "Larkspire 1.4.0-beta.2\n");
    // A negative status tells "could not be started" from an exit code, and recheck words the two
    // differently.
    const UpdateHelper::ProbeResult missing = UpdateHelper::Hooks().probe(temp_ / "None.app");
    EXPECT_LT(missing.status, 0);
}

TEST_F(EntryTest, TheDefaultLaunchStartsTheBundlesExecutableWithTheArguments) {
    const fs::path bundle = temp_ / "Start/Larkspire.app";
    const fs::path marker = temp_ / "started.txt";
    fs::create_directories(bundle / "Contents/MacOS");
    // The script writes to a temporary name and then renames it. A rename within one folder is
    // atomic, so the loop below cannot see the marker before its line is complete.
    writeTextFile(bundle / "Contents/MacOS/Larkspire",
                  "#!/bin/sh\necho \"$0 $*\" > \"" + marker.string() + ".tmp\"\nmv \"" +
                      marker.string() + ".tmp\" \"" + marker.string() + "\"\n");
    fs::permissions(bundle / "Contents/MacOS/Larkspire", fs::perms::owner_all);

    UpdateHelper::Hooks().launch(bundle, {"--data-dir", "/d d"});
    // launch gives nothing to wait on, so the marker is polled for up to 250 rounds of 20 ms, 5
    // seconds in all. After that the comparison fails and the test does not hang.
    for (int i = 0; i < 250 && !fs::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(readTextFile(marker),
              (bundle / "Contents/MacOS/Larkspire").string() + " --data-dir /d d\n");
}

TEST_F(EntryTest, AStagedVersionThatStartsPassesTheRealStartTest) {
    // The fixture's staged bundle runs sleep, which cannot answer a probe, so it is built again
    // around the entry program. Sealing comes last because the seal covers the files as they are
    // at that moment.
    fs::remove_all(staged());
    makeBundle(staged(), "1.4.0", UPDATE_HELPER_ENTRY);
    sealAdhoc(staged());
    UpdateHelper::Hooks h = hooks();
    // Only the probe is real; the signing identity and the system version stay substitutes, so the
    // result does not depend on the machine.
    h.probe = UpdateHelper::Hooks().probe;
    EXPECT_EQ(UpdateHelper(dataDir_, h).recheck(staged(), plan()), std::nullopt);

    // The folder keeps its 1.4.0 staging name while plan and plist say 1.4.1. recheck accepts
    // that, since fitting the name to the version is the work of validate.
    InstallPlan newer = plan();
    newer.toVersion = "1.4.1";
    writeTextFile(staged() / "Contents/Info.plist", infoPlist("1.4.1"));
    sealAdhoc(staged());
    // The plist now says 1.4.1 and so does the probe: a matching pair passes.
    EXPECT_EQ(UpdateHelper(dataDir_, h).recheck(staged(), newer), std::nullopt);
}

TEST_F(EntryTest, ASecondHelperExits3) {
    writePlan(plan());
    // The shell in holdLock creates the lock file but not its folder, which exists only because
    // the plan was written first.
    holdLock(files().helperLock());
    const auto result = run({"--update-helper", "install", dataDir_.string()});
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(logLine(result.out), "另一个更新助手正在运行，这个退出");
    // The plan is left for the helper that holds the lock.
    EXPECT_TRUE(fs::exists(files().plan()));
    EXPECT_EQ(versionOf(app()), "1.3.0");
}

TEST_F(EntryTest, ALinkAtTheHelperLockIsNoOtherHelper) {
    writePlan(plan());
    // The target exists and nobody holds it, so a helper that followed the link would get the lock
    // and install. Status 3 with a message of its own shows that the link itself is refused.
    const fs::path target = temp_ / "elsewhere.lock";
    writeTextFile(target, "");
    fs::create_symlink(target, files().helperLock());
    const auto result = run({"--update-helper", "install", dataDir_.string()});
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(logLine(result.out), "更新助手的锁文件不能用（" + files().helperLock().string() +
                                       " 是符号链接），这个退出");
    EXPECT_TRUE(fs::is_symlink(files().helperLock()));
    EXPECT_TRUE(fs::exists(files().plan()));
    EXPECT_EQ(versionOf(app()), "1.3.0");
}

TEST_F(EntryTest, APlanAnotherUserWroteIsNoPlan) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    writePlan(plan());
    // Root can still read the file and its content is sound, so its owner is the only thing to
    // object to.
    ASSERT_EQ(::chown(files().plan().c_str(), 65534, 65534), 0);
    const auto result = run({"--update-helper", "install", dataDir_.string()});
    EXPECT_EQ(result.status, 2);
    // Two lines are expected, why the file was passed over and then that no plan was found.
    // logLine accepts a single line only, hence the searches.
    EXPECT_NE(result.out.find("不采用 " + files().plan().string() + "：" + files().plan().string() +
                              ": belongs to another user\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("找不到安装计划 " + files().plan().string() + "\n"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(files().plan()));
    EXPECT_EQ(versionOf(app()), "1.3.0");
    EXPECT_TRUE(fs::exists(staged()));
}

TEST_F(EntryTest, AnUpdateFolderOfAnotherUserIsNotWorkedIn) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    writePlan(plan());
    ASSERT_EQ(::chown(files().dir().c_str(), 65534, 65534), 0);
    const auto result = run({"--update-helper", "install", dataDir_.string()});
    // Status 2 and not 3: the folder is judged before a lock file is made in it.
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(logLine(result.out), "更新文件夹不可信（" + files().dir().string() +
                                       " belongs to another user）：这个数据目录 " +
                                       dataDir_.string() + " 不做自动更新");
    EXPECT_FALSE(fs::exists(files().helperLock())) << "nothing is made there";
    EXPECT_EQ(versionOf(app()), "1.3.0");
}

TEST_F(EntryTest, PlanAndModeProblemsExit2) {
    // Nothing has created the update folder yet, so this run makes both the folder and the lock
    // file, and the modes below are the helper's own choice.
    auto result = run({"--update-helper", "install", dataDir_.string()});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(logLine(result.out), "找不到安装计划 " + files().plan().string());
    EXPECT_EQ(modeOf(files().dir()), 0700u);
    EXPECT_EQ(modeOf(files().helperLock()), 0600u);

    // Valid JSON with a number where a path belongs is treated like no plan at all, and rollback
    // reports it in the same words as install.
    writeTextFile(files().plan(), "{\"appPath\": 5}");
    result = run({"--update-helper", "rollback", dataDir_.string()});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(logLine(result.out), "找不到安装计划 " + files().plan().string());

    writePlan(plan());
    // The plan is sound now, so the mode name is the only thing wrong.
    result = run({"--update-helper", "uninstall", dataDir_.string()});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "") << "an unknown mode is not logged";
    EXPECT_TRUE(fs::exists(files().plan()));
}

TEST_F(EntryTest, ModesRunTheirFlows) {
    InstallPlan invalid = plan();
    // The plan can be read, so the flow starts and refuses it itself: status 1, where an
    // unreadable plan gave 2. The refused plan is deleted.
    invalid.appPath = "Larkspire.app";
    writePlan(invalid);
    auto result = run({"--update-helper", "install", dataDir_.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("安装计划不对，已放弃：App 路径不对\n"), std::string::npos)
        << result.out;
    EXPECT_FALSE(fs::exists(files().plan()));

    // The install above stopped before it made a trial record, so rollback has nothing to undo. It
    // leaves the plan, which it did not use.
    writePlan(plan(true));
    result = run({"--update-helper", "rollback", dataDir_.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(logLine(result.out), "没有正在试用的更新，不需要恢复");
    EXPECT_TRUE(fs::exists(files().plan()));
}

// An Info.plist with a NUL byte inside a key or a string is bad input like
// any other: the start test still answers and the install is refused with its
// reason, where libplist's assertions used to abort both (status 134).
TEST_F(EntryTest, AnInfoPlistWithANulByteIsRefusedWithoutAnAbort) {
    // The count is needed: a string made from the literal alone would end at the NUL and be empty.
    const std::string nul(1, '\0');
    const fs::path bundle = temp_ / "Probe/Larkspire.app";
    makeBundle(bundle, "1.4.0", UPDATE_HELPER_ENTRY);
    // The binary form replaces the XML that makeBundle wrote, because XML text cannot contain a
    // NUL.
    writeTextFile(bundle / "Contents/Info.plist", larkspire::testing::binaryPlistWithUtf16String(
                                                      "LarkspireVersion", "1.4.0" + nul));
    const auto probe =
        run({"--update-helper", "probe", "-", "x"}, bundle / "Contents/MacOS/Larkspire");
    EXPECT_EQ(probe.status, 0);
    EXPECT_TRUE(probe.out.starts_with("Larkspire ")) << probe.out;
    // The version text after the name is left open, but the NUL must not reach the output.
    EXPECT_EQ(probe.out.find(nul), std::string::npos);

    // The same damage gives two refusals: an app whose plist cannot be used counts as a wrong
    // path, a staged bundle as not being the product.
    const struct {
        fs::path bundle;
        std::string refusal;
    } cases[] = {
        {app(), "安装计划不对，已放弃：App 路径不对\n"},
        {staged(), "安装计划不对，已放弃：新版本不是 Larkspire\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bundle.string());
        // Put back at the end of the round, because the second case reaches the check of the
        // staged bundle only with a sound app beside it.
        const std::string good = readTextFile(c.bundle / "Contents/Info.plist");
        writeTextFile(c.bundle / "Contents/Info.plist",
                      larkspire::testing::binaryPlistWithUtf16String("CFBundleIdentifier",
                                                                     std::string(kBundleID) + nul));
        // Written in each round, since a refused install deletes the plan.
        writePlan(plan());
        const auto result = run({"--update-helper", "install", dataDir_.string()});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.out.find(c.refusal), std::string::npos) << result.out;
        EXPECT_EQ(versionOf(app()), "1.3.0") << "nothing was swapped";
        writeTextFile(c.bundle / "Contents/Info.plist", good);
    }
}

}  // namespace
}  // namespace larkspire::update_helper
