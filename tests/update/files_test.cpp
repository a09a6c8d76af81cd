/*
 * Checks what the update code leaves on disk and what it reads back: private files replaced in one
 * step, the log, the cache folder and the JSON state record. Tests that touch the disk work in a
 * temporary folder of their own and inspect the result through small helpers for mode, contents
 * and file names. Listing the names is how a leftover temporary file is noticed. The log sink, the
 * umask and the environment belong to the whole process, so a test that changes one saves the old
 * value and puts it back. Two tests fork writers and must reap them before they read the file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "test_support.h"
#include "update/private_write.h"
#include "update/update_log.h"
#include "update/update_state.h"

namespace larkspire::update {
namespace {

namespace fs = std::filesystem;

// Builds a record inside an expression, so a case table can name just the members that differ from
// a default state.
UpdateState with(const std::function<void(UpdateState&)>& fill) {
    UpdateState state;
    fill(state);
    return state;
}

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// but keeps the set-id and sticky bits, so an unexpected one also breaks a comparison with 0700 or
// 0600. If lstat fails, the test is marked failed and the zeroed struct gives 0.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Dot files are listed too, which is what makes a temporary such as .state.json.123.tmp visible.
std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir))
        out.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted before callers compare them with a
    // fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

class UmaskTest : public ::testing::TestWithParam<mode_t> {
  protected:
    // umask returns the mask it replaces, which TearDown needs to keep later tests unaffected.
    void SetUp() override { previous_ = ::umask(GetParam()); }
    void TearDown() override { ::umask(previous_); }
    mode_t previous_ = 0;
};

// The kernel clears the umask's bits from the mode a caller asks for. Under 000 nothing is
// cleared, so a folder asked for as 0777 would stay 0777 and fail the 0700 check here.
TEST_P(UmaskTest, PrivateFileModesDoNotDependOnTheUmask) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "a" / "b" / "state.json";
    // Neither a nor b exists yet, so the write has to create both parents as well as the file.
    ASSERT_TRUE(writePrivateAtomically("{}", file));
    EXPECT_EQ(modeOf(dir.path() / "a"), 0700u);
    EXPECT_EQ(modeOf(dir.path() / "a" / "b"), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(contents(file), "{}");

    // The second write meets an existing file and must replace its contents whole.
    ASSERT_TRUE(writePrivateAtomically("{\"x\":1}", file));
    EXPECT_EQ(contents(file), "{\"x\":1}");
    EXPECT_EQ(names(file.parent_path()),
              std::vector<std::string>{"state.json"});  // no temporary left

    const fs::path log = dir.path() / "logs" / "deep" / "update.log";
    // The log's parents are missing too, so appending has to create them with the same private
    // mode.
    UpdateLog::appending(log)("line");
    EXPECT_EQ(modeOf(dir.path() / "logs"), 0700u);
    EXPECT_EQ(modeOf(log), 0600u);
}

INSTANTIATE_TEST_SUITE_P(Umasks,
                         UmaskTest,
                         ::testing::Values(mode_t{000}, mode_t{077}, mode_t{022}));

// A regular file cannot be renamed over a folder, so the write has to report false, and the
// temporary name must be gone afterwards.
TEST(PrivateWriteTest, FolderAtTheDestinationFailsWithoutLeftovers) {
    testing::TempDir dir;
    fs::create_directory(dir.path() / "state.json");
    EXPECT_FALSE(writePrivateAtomically("{}", dir.path() / "state.json"));
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"state.json"});
    EXPECT_TRUE(fs::is_directory(dir.path() / "state.json"));
}

TEST(PrivateWriteTest, PlantedLinkAtTheTemporaryNameIsNotFollowed) {
    testing::TempDir dir;
    const fs::path target = dir.path() / "precious";
    std::ofstream(target) << "keep me";
    const fs::path file = dir.path() / "state.json";
    // The temporary name is predictable within one process: for pid 4711 it is
    // .state.json.4711.tmp. A change to the writer's naming must be repeated here and in the stale
    // file test, or the planted file is never met.
    const fs::path temporary = dir.path() / (".state.json." + std::to_string(::getpid()) + ".tmp");
    fs::create_symlink(target, temporary);
    (void)writePrivateAtomically("{\"new\":true}", file);
    // Opening the temporary name through the link would have overwritten this text.
    EXPECT_EQ(contents(target), "keep me");
    // Either the write refused the planted name or it went to the real file.
    if (fs::exists(file)) {
        EXPECT_EQ(contents(file), "{\"new\":true}");
    }
    // symlink_status looks at the name itself. The link may remain or be gone, but a regular file
    // left at that name fails.
    EXPECT_TRUE(fs::is_symlink(temporary) || !fs::exists(fs::symlink_status(temporary)));
}

TEST(PrivateWriteTest, StaleTemporaryOfOurOwnIsReplaced) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "trial.json";
    ASSERT_TRUE(writePrivateAtomically("old", file));
    // What a writer killed between its write and its rename leaves behind.
    std::ofstream(dir.path() / (".trial.json." + std::to_string(::getpid()) + ".tmp")) << "half";
    // A half-written temporary must not affect readers, who still see the last complete file.
    EXPECT_EQ(contents(file), "old");
    ASSERT_TRUE(writePrivateAtomically("new", file));
    EXPECT_EQ(contents(file), "new");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"trial.json"});
}

TEST(PrivateWriteTest, WriterKilledAtAnyMomentLeavesAWholeFile) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "state.json";
    // A quarter of a mebibyte makes each write long enough for a kill to have a fair chance of
    // landing inside it.
    const std::string a(std::size_t{256} * 1024, 'a');
    const std::string b(std::size_t{256} * 1024, 'b');
    ASSERT_TRUE(writePrivateAtomically(a, file));
    // The delay grows from 2 ms in round 0 to 15.5 ms in round 9, so the kills land at different
    // points of the write loop.
    for (int round = 0; round < 10; ++round) {
        const pid_t child = ::fork();
        // Must stop here on a failed fork: kill with a pid of -1 would signal every process this
        // user may signal.
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never leaves this loop by itself. It starts with b at i = 0, so its first
            // write already changes the a file made above.
            for (int i = 0;; ++i)
                (void)writePrivateAtomically(i % 2 ? a : b, file);
        }
        ::usleep(2000 + round * 1500);
        ::kill(child, SIGKILL);
        // kill merely sends the signal. Reaping the child first ensures that it can no longer
        // rename a file while the contents are read.
        int status = 0;
        ::waitpid(child, &status, 0);
        const std::string now = contents(file);
        // A truncated or mixed file equals neither string, and the size in the message shows how
        // much was there.
        EXPECT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
    }
}

TEST(UpdateLogTest, PrefixAndSink) {
    // A copy of the sink, since the assignment below overwrites the shared one.
    const UpdateLogSink saved = UpdateLog::sink();
    UpdateLog::log("dropped by the initial sink");  // must not fail
    std::vector<std::string> lines;
    UpdateLog::sink() = [&](const std::string& line) { lines.push_back(line); };
    UpdateLog::log("检查更新");
    // Restored before the assertions, because a failed ASSERT returns at once and would leave a
    // sink that refers to the destroyed lines vector.
    UpdateLog::sink() = saved;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[desktop] 自动更新：检查更新");
    // Counted in UTF-8 bytes: 10 for "[desktop] ", 12 for the four Chinese characters and 3 for
    // the full-width colon.
    EXPECT_EQ(UpdateLog::kPrefix.size(), 25u);
}

TEST(UpdateLogTest, AppendingWritesStampedLines) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "update.log";
    // Existing text shows that the sink appends and does not truncate.
    std::ofstream(file) << "earlier\n";
    const UpdateLogSink sink = UpdateLog::appending(file);
    sink("[desktop] 自动更新：一");
    sink("[desktop] 自动更新：二");
    const std::string text = contents(file);
    std::istringstream in(text);
    std::string first, second, third;
    std::getline(in, first);
    std::getline(in, second);
    std::getline(in, third);
    EXPECT_EQ(first, "earlier");
    // "yyyy-MM-dd HH:mm:ss " then the line.
    const std::string shape = "dddd-dd-dd dd:dd:dd ";
    // Guards the indexing below, which would run past the end of a short line.
    ASSERT_GE(second.size(), shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // A d stands for one digit, and other characters must match exactly. The cast is needed
        // because isdigit is undefined for negative char values.
        if (shape[i] == 'd') {
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(second[i]))) << second;
        } else {
            EXPECT_EQ(second[i], shape[i]) << second;
        }
    }
    // The stamp takes 20 characters: 10 for the date, 8 for the time and a space after each.
    EXPECT_EQ(second.substr(20), "[desktop] 自动更新：一");
    EXPECT_EQ(third.substr(20), "[desktop] 自动更新：二");

    // Local time: the stamp matches strftime of the local zone within a minute.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char expected[20];
    // Produces 14 characters, from the year to the colon after the hour, so minutes and seconds
    // stay out of the comparison.
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H:", &local);
    EXPECT_EQ(third.substr(0, 14), std::string(expected).substr(0, 14));
}

TEST(UpdateLogTest, AppendingToAFolderDropsTheLine) {
    testing::TempDir dir;
    fs::create_directory(dir.path() / "update.log");
    // The sink returns nothing, so the untouched folder is the evidence that the line was dropped
    // quietly.
    UpdateLog::appending(dir.path() / "update.log")("lost");
    EXPECT_TRUE(fs::is_directory(dir.path() / "update.log"));
    EXPECT_TRUE(fs::is_empty(dir.path() / "update.log"));
}

TEST(UpdateLogTest, ConcurrentWritersKeepLinesWhole) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "update.log";
    const std::string payload(3000, 'x');
    std::vector<pid_t> children;
    for (int c = 0; c < 4; ++c) {
        const pid_t child = ::fork();
        // The child ends with _exit, so neither the temporary folder's destructor nor the test
        // runner's exit handlers run in it. A normal return would delete the folder under its
        // siblings.
        if (child == 0) {
            const UpdateLogSink sink = UpdateLog::appending(file);
            for (int i = 0; i < 50; ++i)
                sink(std::to_string(c) + payload);
            ::_exit(0);
        }
        children.push_back(child);
    }
    // All writers must have finished before the file is read and counted.
    for (pid_t child : children)
        ::waitpid(child, nullptr, 0);
    std::istringstream in(contents(file));
    std::string l;
    int count = 0;
    while (std::getline(in, l)) {
        ++count;
        // Each line is 20 characters of stamp, one digit for the child and 3000 of payload, 3021
        // in all. Two interleaved writes would give another length.
        ASSERT_EQ(l.size(), 20u + 1 + payload.size());
    }
    // Four children with 50 lines each; a lower count means lost lines.
    EXPECT_EQ(count, 200);
}

TEST(PrivateTreeTest, TemporaryFolderLivesInTheCacheHome) {
    testing::TempDir cache;
    const char* saved = std::getenv("XDG_CACHE_HOME");
    // Copied at once, since setenv may invalidate the pointer that getenv returned.
    const std::string previous = saved ? saved : "";
    ::setenv("XDG_CACHE_HOME", (cache.path() / "cache").c_str(), 1);
    const auto folder = privateTemporaryFolder();
    EXPECT_EQ(folder, cache.path() / "cache" / "Larkspire" / "tmp");
    EXPECT_EQ(modeOf(cache.path() / "cache" / "Larkspire"), 0700u);
    // A folder of ours opened up to others is closed again before it is used.
    fs::permissions(cache.path() / "cache" / "Larkspire", fs::perms::others_exec,
                    fs::perm_options::add);
    // Adding execute for others made the mode 0701, and this call has to bring it back to 0700.
    EXPECT_EQ(privateTemporaryFolder(), cache.path() / "cache" / "Larkspire" / "tmp");
    EXPECT_EQ(modeOf(cache.path() / "cache" / "Larkspire"), 0700u);
    // A link in its place is refused and not followed.
    fs::remove_all(cache.path() / "cache" / "Larkspire");
    fs::create_directories(cache.path() / "real");
    fs::create_directory_symlink(cache.path() / "real", cache.path() / "cache" / "Larkspire");
    EXPECT_EQ(privateTemporaryFolder(), std::nullopt);
    // Still empty, so no tmp folder was created through the link.
    EXPECT_TRUE(fs::is_empty(cache.path() / "real"));
    // A variable that was unset is removed again, as an empty value is not the same as none.
    if (saved) {
        ::setenv("XDG_CACHE_HOME", previous.c_str(), 1);
    } else {
        ::unsetenv("XDG_CACHE_HOME");
    }
}

TEST(UpdateStateTest, Bytes) {
    struct Case {
        const char* name;
        UpdateState state;
        std::string bytes;
    };
    // The expected bytes fix the format: failed and seq appear even when empty, other members only
    // when set, keys are sorted and a solidus is escaped.
    const std::vector<Case> cases = {
        {"empty", {}, "{\"failed\":[],\"seq\":{}}"},
        {"one channel", with([](UpdateState& s) {
             s.seq = {{"stable", 42}};
         }),
         "{\"failed\":[],\"seq\":{\"stable\":42}}"},
        {"both channels sorted", with([](UpdateState& s) {
             s.seq = {{"stable", 42}, {"beta", 7}};
         }),
         "{\"failed\":[],\"seq\":{\"beta\":7,\"stable\":42}}"},
        {"full", with([](UpdateState& s) {
             s.seq = {{"stable", 3}};
             // A quarter is exact in binary, so the encoded number has no rounding tail.
             s.lastCheck = Date{1797638400.25};
             s.lastResult = "已是最新版本 1.2.0 / 正式版";
             s.skipped = "1.3.0";
             s.failed = {"1.2.1", "1.2.2"};
         }),
         "{\"failed\":[\"1.2.1\",\"1.2.2\"],\"lastCheck\":1797638400.25,\"lastResult\":"
         "\"已是最新版本 1.2.0 \\/ "
         "正式版\",\"seq\":{\"stable\":3},\"skipped\":\"1.3.0\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.state.encode(), c.bytes);
        EXPECT_EQ(UpdateState::decode(c.bytes), c.state);
    }
}

TEST(UpdateStateTest, Reading) {
    struct Case {
        const char* name;
        const char* bytes;
        std::optional<UpdateState> expected;
    };
    // The two required members must be present, and a wrong type rejects the whole record. A null
    // lastCheck counts as absent, and unknown members are ignored.
    const std::vector<Case> cases = {
        {"no failed", "{\"seq\":{}}", std::nullopt},
        {"no seq", "{\"failed\":[]}", std::nullopt},
        {"null lastCheck", "{\"failed\":[],\"seq\":{},\"lastCheck\":null,\"skipped\":\"1.0.0\"}",
         with([](UpdateState& s) { s.skipped = "1.0.0"; })},
        {"lastCheck string", "{\"failed\":[],\"seq\":{},\"lastCheck\":\"2026\"}", std::nullopt},
        {"lastCheck integer", "{\"failed\":[],\"seq\":{},\"lastCheck\":1797638400}",
         with([](UpdateState& s) { s.lastCheck = Date{1797638400}; })},
        {"seq value fraction", "{\"failed\":[],\"seq\":{\"stable\":1.5}}", std::nullopt},
        {"seq value bool", "{\"failed\":[],\"seq\":{\"stable\":true}}", std::nullopt},
        {"failed with a number", "{\"failed\":[1],\"seq\":{}}", std::nullopt},
        {"unknown member", "{\"failed\":[],\"seq\":{},\"extra\":1}", UpdateState{}},
        {"not an object", "[]", std::nullopt},
        {"escaped solidus accepted", "{\"failed\":[],\"seq\":{},\"lastResult\":\"a\\/b\"}",
         with([](UpdateState& s) { s.lastResult = "a/b"; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UpdateState::decode(c.bytes), c.expected);
    }
}

TEST(UpdateStateTest, LoadAndSave) {
    testing::TempDir dir;
    const fs::path folder = dir.path() / "data" / "desktop-update";
    // A folder that does not exist yet loads as the default state.
    EXPECT_EQ(UpdateState::load(folder), UpdateState{});
    const UpdateState state = with([](UpdateState& s) {
        s.seq = {{"beta", 9}};
        // Has 16 significant digits, so an encoder that prints fewer would fail the equality after
        // loading.
        s.lastCheck = Date{1797638400.123456};
        s.failed = {"1.0.0"};
    });
    state.save(folder);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "state.json"), 0600u);
    EXPECT_EQ(UpdateState::load(folder), state);

    // Members the reader does not know are dropped by the next save.
    std::ofstream(folder / "state.json", std::ios::trunc)
        << "{\"failed\":[],\"seq\":{},\"future\":true}";
    UpdateState::load(folder).save(folder);
    EXPECT_EQ(contents(folder / "state.json"), "{\"failed\":[],\"seq\":{}}");

    // Unreadable contents load as the default state, just like a missing file.
    std::ofstream(folder / "state.json", std::ios::trunc) << "garbage";
    EXPECT_EQ(UpdateState::load(folder), UpdateState{});
}

TEST(UpdateStateTest, FailedSaveIsLogged) {
    testing::TempDir dir;
    fs::create_directories(dir.path() / "state.json");  // the file's place is taken by a folder
    std::vector<std::string> lines;
    const UpdateLogSink saved = UpdateLog::sink();
    UpdateLog::sink() = [&](const std::string& line) { lines.push_back(line); };
    // The failure is visible here only through the log line, which has to name the file.
    UpdateState{}.save(dir.path());
    UpdateLog::sink() = saved;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("state.json"), std::string::npos);
}

}  // namespace
}  // namespace larkspire::update
