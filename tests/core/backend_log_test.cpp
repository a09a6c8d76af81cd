// The backend log: opening, rotation, the tail and concurrent writers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <thread>

#include "backend_test_support.h"
#include "platform/loopback_http.h"

namespace larkspire::core {
namespace {

using namespace testing_support;

constexpr std::uint64_t kLimit = Backend::logRotateBytes;

class BackendLogTest : public BackendFixture {
  protected:
    // A bundle without a Python runtime: start() reopens the log, then fails.
    void useBundleWithoutPython() {
        fs::create_directories(root_ / "NoPython.app/Contents/Resources");
        BundlePaths::overrideBundle(root_ / "NoPython.app");
    }
};

TEST_F(BackendLogTest, FirstLineBeforeAnyStartCreatesThePrivateLog) {
    options_.logDir = root_ / "state" / "Larkspire" / "logs";
    Backend& backend = makeBackend();
    backend.log("[desktop] one");
    backend.log("两");
    EXPECT_EQ(readText(backend.logFile()), "[desktop] one\n两\n");
    EXPECT_EQ(modeOf(backend.logFile()), 0600u);
    EXPECT_EQ(modeOf(root_ / "state"), 0700u);
    EXPECT_EQ(modeOf(options_.logDir), 0700u);
}

TEST_F(BackendLogTest, TailIsTheEndOfTheLogAsText) {
    Backend& backend = makeBackend();
    EXPECT_EQ(backend.logTail(4096), "");  // no log yet

    std::string hundred(99, 'x');
    backend.log(hundred);
    EXPECT_EQ(backend.logTail(4096), hundred + "\n");
    EXPECT_EQ(backend.logTail(3), "xx\n");

    backend.log("端");  // three bytes; a cut through it shows replacement characters
    EXPECT_EQ(backend.logTail(4), "端\n");
    EXPECT_EQ(backend.logTail(3), "\xEF\xBF\xBD\xEF\xBF\xBD\n");
}

TEST_F(BackendLogTest, StartMovesALogAboveTheLimitAsideAndKeepsOneAtTheLimit) {
    struct Case {
        std::uint64_t size;
        bool moved;
    };
    for (Case c : {Case{kLimit, false}, Case{kLimit + 1, true}}) {
        SCOPED_TRACE(c.size);
        fs::remove_all(options_.logDir);
        fs::create_directories(options_.logDir);
        const std::string old(c.size, 'o');
        writeText(options_.logDir / "backend.log", old);
        writeText(options_.logDir / "backend.log.1", "older segment\n");

        Backend& backend = makeBackend();
        auto result = startAndWait(backend);
        ASSERT_TRUE(result && result->ok());
        backend.stopSync(2s);

        std::string log = logText();
        if (c.moved) {
            EXPECT_EQ(readText(options_.logDir / "backend.log.1"), old);
            EXPECT_TRUE(log.starts_with("==== Larkspire ")) << log.substr(0, 40);
        } else {
            EXPECT_EQ(readText(options_.logDir / "backend.log.1"), "older segment\n");
            EXPECT_TRUE(log.starts_with(old));
            EXPECT_EQ(log.compare(old.size(), 15, "==== Larkspire "), 0);
        }
    }
}

TEST_F(BackendLogTest, RotationOfTheOpenLogCopiesAsideAndTruncatesInPlace) {
    struct Case {
        std::uint64_t limit;
        std::uint64_t size;
        bool rotates;
        const char* line;
    };
    for (Case c : {Case{1000, 1000, false, ""},
                   Case{1000, 1001, true,
                        "[desktop] backend.log 超过 0 MB，已轮转（上一段在 backend.log.1）\n"},
                   Case{kLimit, kLimit, false, ""},
                   Case{kLimit, kLimit + 1, true,
                        "[desktop] backend.log 超过 10 MB，已轮转（上一段在 backend.log.1）\n"}}) {
        SCOPED_TRACE(c.size);
        fs::remove_all(options_.logDir);
        Backend& backend = makeBackend();
        EXPECT_FALSE(backend.rotateLogIfNeeded(c.limit));  // no open log: nothing to do
        const std::string content = std::string(c.size - 1, 'a') + "\n";
        backend.log(content.substr(0, content.size() - 1));
        ASSERT_EQ(fs::file_size(backend.logFile()), c.size);

        EXPECT_EQ(backend.rotateLogIfNeeded(c.limit), c.rotates);
        if (c.rotates) {
            EXPECT_EQ(readText(backend.oldLogFile()), content);
            EXPECT_EQ(modeOf(backend.oldLogFile()), 0600u);
            EXPECT_EQ(readText(backend.logFile()), c.line);
            EXPECT_FALSE(fs::exists(options_.logDir / ".backend.log.1.tmp"));
            backend.log("after");  // appended at the new end, no hole
            EXPECT_EQ(readText(backend.logFile()), std::string(c.line) + "after\n");
        } else {
            EXPECT_FALSE(fs::exists(backend.oldLogFile()));
            EXPECT_EQ(readText(backend.logFile()), content);
        }
    }
}

TEST_F(BackendLogTest, RotationRefusesAnEntryThatIsNotTheOpenLog) {
    Backend& backend = makeBackend();
    backend.log(std::string(2000, 'a'));
    const fs::path victim = root_ / "victim";
    writeText(victim, "precious\n");
    for (bool link : {true, false}) {
        SCOPED_TRACE(link);
        // Someone swapped the entry under the open log for a link or another file.
        fs::remove(options_.logDir / "moved");
        fs::rename(backend.logFile(), options_.logDir / "moved");
        if (link) {
            fs::create_symlink(victim, backend.logFile());
        } else {
            writeText(backend.logFile(), std::string(5000, 'b'));
        }
        EXPECT_FALSE(backend.rotateLogIfNeeded(1000));
        EXPECT_FALSE(fs::exists(backend.oldLogFile()));
        EXPECT_EQ(readText(victim), "precious\n");
        EXPECT_EQ(fs::file_size(options_.logDir / "moved"), 2001u);  // not truncated
        fs::remove(backend.logFile());
        fs::rename(options_.logDir / "moved", backend.logFile());
    }
}

TEST_F(BackendLogTest, RunningChildKeepsWritingIntoTheRotatedLog) {
    Backend& backend = makeBackend();
    auto result = startAndWait(backend);
    ASSERT_TRUE(result && result->ok());
    const std::string before = logText();

    ASSERT_TRUE(backend.rotateLogIfNeeded(100));
    EXPECT_EQ(readText(backend.oldLogFile()), before);

    // The child writes a line of its own when it stops.
    backend.stopSync(5s);
    const std::string rotated =
        "[desktop] backend.log 超过 0 MB，已轮转（上一段在 backend.log.1）\n";
    std::string after = logText();
    EXPECT_TRUE(after.starts_with(rotated));
    EXPECT_GT(after.size(), rotated.size()) << "nothing of the child after the rotation";
    EXPECT_EQ(after.find('\0'), std::string::npos) << "the child wrote at its old offset";
}

TEST_F(BackendLogTest, ConcurrentLinesNeverInterleaveOrLandInAReusedDescriptor) {
    useBundleWithoutPython();
    Backend& backend = makeBackend();
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    writers.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < kLines; ++i) {
                std::string line =
                    "[desktop] writer " + std::to_string(t) + " line " + std::to_string(i) + " ";
                line.append(300, static_cast<char>('a' + t));
                backend.log(line);
            }
        });
    }
    // Meanwhile the main thread replaces the log descriptor again and again, and
    // opens files that would take over a closed descriptor's number.
    go = true;
    std::vector<fs::path> decoys;
    for (int round = 0; round < 60; ++round) {
        backend.start([](const Backend::StartResult&) {});
        fs::path decoy = root_ / ("decoy-" + std::to_string(round));
        int fd = ::open(decoy.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ::close(fd);
        decoys.push_back(decoy);
    }
    for (auto& writer : writers)
        writer.join();

    std::map<std::string, int> seen;
    std::istringstream lines(logText());
    int writerLines = 0;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("[desktop] writer ")) {
            ADD_FAILURE() << "unexpected line: " << line.substr(0, 80);
            continue;
        }
        ++writerLines;
        int t = line[17] - '0';
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        std::string expectedTail(300, static_cast<char>('a' + t));
        EXPECT_TRUE(line.ends_with(" " + expectedTail)) << line.substr(0, 80);
        ++seen[line.substr(0, line.size() - 300)];
    }
    EXPECT_EQ(writerLines, kThreads * kLines);
    for (const auto& [head, count] : seen)
        EXPECT_EQ(count, 1) << head;
    for (const auto& decoy : decoys)
        EXPECT_EQ(fs::file_size(decoy), 0u) << decoy;
}

TEST(MakePrivateDirTest, CreatesParentsPrivateAndLeavesExistingFoldersAlone) {
    fs::path root = makeTempDir("larkspire-private-dir");
    fs::path existing = root / "shared";
    fs::create_directory(existing);
    fs::permissions(existing, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);

    ASSERT_TRUE(Backend::makePrivateDir(existing / "a" / "b"));
    EXPECT_EQ(modeOf(existing), 0755u);
    EXPECT_EQ(modeOf(existing / "a"), 0700u);
    EXPECT_EQ(modeOf(existing / "a" / "b"), 0700u);
    EXPECT_TRUE(Backend::makePrivateDir(existing));
    EXPECT_EQ(modeOf(existing), 0755u);

    writeText(root / "file", "x");
    auto failed = Backend::makePrivateDir(root / "file" / "sub");
    EXPECT_FALSE(failed);
    EXPECT_FALSE(failed.error().message.empty());
    fs::remove_all(root);
}

}  // namespace
}  // namespace larkspire::core
