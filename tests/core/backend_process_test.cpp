// The backend child process against the stand-in service: real processes,
// real sockets, no display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <ostream>
#include <regex>
#include <set>

#include "backend_test_support.h"
#include "core/core_test_support.h"
#include "platform/loopback_http.h"

namespace larkspire::core {
namespace {

using namespace testing_support;

std::string sha256Hex(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : digest) {
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 15]);
    }
    return out;
}

bool processExists(pid_t pid) {
    // A zombie still "exists" for kill(); read its state instead.
    std::string status = readText("/proc/" + std::to_string(pid) + "/stat");
    auto close = status.rfind(')');
    return close != std::string::npos && close + 2 < status.size() && status[close + 2] != 'Z';
}

std::vector<int> intList(const platform::Json& json) {
    std::vector<int> values;
    if (json.is_array()) {
        for (const auto& item : json) {
            if (auto value = platform::jsonInt(item))
                values.push_back(static_cast<int>(*value));
        }
    }
    return values;
}

class BackendProcessTest : public BackendFixture {};

// --- the child's set-up ------------------------------------------------------

TEST_F(BackendProcessTest, ChildGetsExactlyTheWhitelistedEnvironment) {
    Listener dead;  // a proxy that never answers: a readiness request through it would hang
    const std::string proxy = "http://127.0.0.1:" + std::to_string(dead.port());
    setenv("PYTHONPATH", "/evil", 1);
    setenv("PYTHONHOME", "/evil", 1);
    setenv("PATH", "/evil/bin:/usr/bin:/bin", 1);
    setenv("http_proxy", proxy.c_str(), 1);
    setenv("HTTP_PROXY", proxy.c_str(), 1);
    setenv("LARKSPIRE_PORT", "1", 1);
    setenv("EVIL_SETTING", "1", 1);
    setenv("USER", "", 1);  // empty: dropped
    unsetenv("HOME");
    unsetenv("LANG");

    Backend& backend = makeBackend();
    auto result = startAndWait(backend);
    ASSERT_TRUE(result && result->ok()) << (result ? result->error().message() : "no answer");

    std::map<std::string, std::string> expected{
        {"HOME", getpwuid(getuid())->pw_dir},
        {"LANG", "zh_CN.UTF-8"},
        {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
        {"PYTHONHOME", (builtBundle() / "Contents/Resources/python").string()},
        {"PYTHONPATH", (builtBundle() / "Contents/Resources/app").string()},
        {"PYTHONDONTWRITEBYTECODE", "1"},
        {"PYTHONNOUSERSITE", "1"},
        {"PYTHONUNBUFFERED", "1"},
        {"PYTHONUTF8", "1"},
        {"http_proxy", proxy},
        {"HTTP_PROXY", proxy},
        {"LARKSPIRE_HOST", "127.0.0.1"},
        {"LARKSPIRE_PORT", std::to_string(backend.port())},
        {"LARKSPIRE_DATA_DIR", options_.dataDir.string()},
        {"LARKSPIRE_DESKTOP", "9.8.7"},
        {"LARKSPIRE_OCR_BIN_DIR", (builtBundle() / "Contents/Resources/desktop/bin").string()},
    };
    for (const char* name : {"LOGNAME", "SHELL", "TMPDIR", "LC_ALL", "LC_CTYPE", "https_proxy",
                             "all_proxy", "no_proxy", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) {
        if (const char* value = getenv(name); value && *value)
            expected[name] = value;
    }

    platform::Json seen = record();
    std::map<std::string, std::string> environment;
    for (const auto& [name, value] : seen["env"].items())
        environment[name] = value.get<std::string>();
    EXPECT_EQ(environment, expected);

    const std::string python =
        (builtBundle() / "Contents/Resources/python/bin/python3.13").string();
    EXPECT_EQ(seen["argv"], platform::Json::array(
                                {python, "-s", "-B",
                                 (builtBundle() / "Contents/Resources/desktop/boot.py").string()}));
    EXPECT_EQ(seen["cwd"], options_.dataDir.string());
}

TEST_F(BackendProcessTest, ChildHasDefaultSignalsAndOnlyTheStandardDescriptors) {
    // A parent that ignores SIGTERM and blocks SIGHUP and SIGINT, and holds an
    // inheritable descriptor, passes none of that on.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    sigaction(SIGTERM, &ignore, &previous);
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGHUP);
    sigaddset(&blocked, SIGINT);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
    ASSERT_GE(leaked, 3);

    Backend& backend = makeBackend();
    auto result = startAndWait(backend);
    ::close(leaked);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGTERM, &previous, nullptr);
    ASSERT_TRUE(result && result->ok());

    platform::Json seen = record();
    for (int signo : {SIGHUP, SIGINT, SIGTERM}) {
        auto ignored = intList(seen["ignored_signals"]);
        auto blockedNow = intList(seen["blocked_signals"]);
        EXPECT_EQ(std::count(ignored.begin(), ignored.end(), signo), 0) << signo;
        EXPECT_EQ(std::count(blockedNow.begin(), blockedNow.end(), signo), 0) << signo;
    }
    EXPECT_EQ(intList(seen["blocked_signals"]), std::vector<int>{});
    EXPECT_EQ(intList(seen["open_fds"]), (std::vector<int>{0, 1, 2}));
}

TEST_F(BackendProcessTest, TokenArrivesOnStdinWhichStaysOpenAndIsNeverWritten) {
    Backend& backend = makeBackend();
    auto result = startAndWait(backend);
    ASSERT_TRUE(result && result->ok());

    platform::Json seen = record();
    EXPECT_EQ(seen["token_sha256"], sha256Hex(backend.token()));
    EXPECT_EQ(seen["stdin_open"], true);
    EXPECT_TRUE(backend.isRunning());

    // The health request carries it; without it the service refuses.
    auto request = backend.healthRequest(2s);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->url, "http://127.0.0.1:" + std::to_string(backend.port()) + "/api/health");
    EXPECT_TRUE(Backend::isHealthy(platform::httpGet(*request)));
    request->headers.clear();
    EXPECT_EQ(platform::httpGet(*request).status, 401);

    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(readText(entry.path()).find(backend.token()), std::string::npos)
                << entry.path();
        }
    }
}

// --- readiness and the start answers -------------------------------------------

TEST_F(BackendProcessTest, BannerLineNamesVersionBuildPortAndUtcTime) {
    Backend& backend = makeBackend();
    auto result = startAndWait(backend);
    ASSERT_TRUE(result && result->ok());
    std::string log = logText();
    std::string firstLine = log.substr(0, log.find('\n'));
    std::regex banner("==== Larkspire 9\\.8\\.7 \\(42\\) · 启动后台服务 · 127\\.0\\.0\\.1:" +
                      std::to_string(result->port()) +
                      " · \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} \\+0000 ====");
    EXPECT_TRUE(std::regex_match(firstLine, banner)) << firstLine;
    EXPECT_NE(
        log.find("[desktop] 后台服务已就绪（127.0.0.1:" + std::to_string(result->port()) + "）\n"),
        std::string::npos);
    EXPECT_TRUE(backend.readySince().has_value());
    EXPECT_TRUE(backend.preventsAppNap());
}

TEST_F(BackendProcessTest, StartsWhileStartingAllGetTheReadyPortAndLaterStartsAnswerAtOnce) {
    writeControl(R"({"start_delay": 1.0})");
    Backend& backend = makeBackend();
    std::vector<Backend::StartResult> answers;
    int launches = 0;
    backend.onLaunched = [&](pid_t) { ++launches; };
    auto collect = [&](const Backend::StartResult& result) { answers.push_back(result); };
    backend.start(collect);
    backend.start(collect);  // still starting: joins the wait, no second launch
    EXPECT_TRUE(answers.empty());
    waitUntil([&] { return answers.size() == 2; }, 40s);
    ASSERT_EQ(answers.size(), 2u);
    ASSERT_TRUE(answers[0].ok());
    EXPECT_EQ(answers[1], answers[0]);
    EXPECT_EQ(launches, 1);

    backend.start(collect);  // ready: answered before start() returns
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[2], answers[0]);
}

TEST_F(BackendProcessTest, ExitBeforeReadyAnswersEveryWaiterWithTheStatus) {
    writeControl(R"({"exit_status": 3})");
    Backend& backend = makeBackend();
    bool unexpected = false;
    backend.onUnexpectedExit = [&](int) { unexpected = true; };
    std::vector<Backend::StartResult> answers;
    auto collect = [&](const Backend::StartResult& result) { answers.push_back(result); };
    backend.start(collect);
    backend.start(collect);
    waitUntil([&] { return answers.size() == 2; });
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& answer : answers) {
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), BackendError::exited({false, 3}));
    }
    platform::MainQueue::runFor(200ms);
    EXPECT_FALSE(unexpected);
    EXPECT_FALSE(backend.isRunning());
    EXPECT_FALSE(backend.preventsAppNap());
    EXPECT_NE(logText().find("[desktop] 后台服务启动失败，退出码 3\n"), std::string::npos);
}

TEST_F(BackendProcessTest, KilledBeforeReadyTellsTheSignalFromAnExitStatus) {
    writeControl(R"({"start_delay": 60})");
    Backend& backend = makeBackend();
    std::optional<pid_t> launched;
    backend.onLaunched = [&](pid_t pid) { launched = pid; };
    std::vector<Backend::StartResult> answers;
    backend.start([&](const Backend::StartResult& result) { answers.push_back(result); });
    ASSERT_TRUE(launched);
    ::kill(*launched, SIGKILL);
    waitUntil([&] { return !answers.empty(); });
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_FALSE(answers[0].ok());
    EXPECT_EQ(answers[0].error(), BackendError::exited({true, SIGKILL}));
    EXPECT_EQ(answers[0].error().message(),
              "后台服务启动时意外退出（被信号 SIGKILL 结束，信号编号 9）。");
    EXPECT_NE(logText().find("[desktop] 后台服务启动失败，被信号 SIGKILL 结束，信号编号 9\n"),
              std::string::npos)
        << logText();
}

// A data directory that exists but that this user cannot write: the start
// fails at once with the reason, instead of a child that never becomes ready.
TEST_F(BackendProcessTest, UnwritableDataDirectoryFailsTheStartAtOnce) {
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    fs::permissions(root_, fs::perms(0755));
    fs::create_directories(options_.dataDir);  // root's, 0755
    fs::permissions(options_.dataDir, fs::perms(0755));
    fs::create_directories(options_.logDir);
    ASSERT_EQ(::chown(options_.logDir.c_str(), testing::kOtherUid, testing::kOtherGid), 0);
    const fs::path answerFile = options_.logDir / "answer.txt";
    const int result = testing::runAsOtherUser([&] {
        platform::MainQueue::bindToCurrentThread();  // the forked child's own thread
        Backend backend(options_, shortTiming());
        std::optional<Backend::StartResult> answer;
        backend.start([&](const Backend::StartResult& r) { answer = r; });
        if (!answer || answer->ok())
            return 1;
        std::ofstream(answerFile) << answer->error().message();
        return backend.isRunning() ? 2 : 0;
    });
    ASSERT_EQ(result, 0);
    EXPECT_EQ(readText(answerFile), "后台服务无法启动：数据目录无法写入：" +
                                        options_.dataDir.string() +
                                        "（权限不够）。请检查这个文件夹的权限。");
}

struct UnreadyCase {
    const char* name;
    const char* control;
};

// Names the case in test listings instead of a byte dump.
void PrintTo(const UnreadyCase& c, std::ostream* os) {
    *os << '"' << c.name << '"';
}

class BackendUnready : public BackendFixture, public ::testing::WithParamInterface<UnreadyCase> {};

TEST_P(BackendUnready, TimesOutAndLeavesTheChildRunning) {
    writeControl(GetParam().control);
    BackendTiming timing = shortTiming();
    timing.startTimeout = 1500ms;
    timing.healthTimeout = 500ms;
    Backend& backend = makeBackend(timing);
    auto result = startAndWait(backend);
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error(), BackendError::timeout());
    EXPECT_TRUE(backend.isRunning());
    EXPECT_FALSE(backend.readySince().has_value());
    EXPECT_FALSE(fs::exists(options_.dataDir / "desktop.backend.pid"));
    EXPECT_FALSE(fs::exists(options_.dataDir / "desktop.port"));
    EXPECT_NE(logText().find("[desktop] 等待后台服务超时\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Answers,
                         BackendUnready,
                         ::testing::Values(UnreadyCase{"NeverReady", R"({"never_ready": true})"},
                                           UnreadyCase{"ReadyWithoutTools",
                                                       R"({"no_tools": true})"},
                                           UnreadyCase{"Status500", R"({"health_status": 500})"},
                                           UnreadyCase{"Hangs", R"({"hang": true})"},
                                           UnreadyCase{"NeverListens", R"({"start_delay": 60})"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ReplaceCase {
    const char* name;
    const char* control;
    bool killed;
};

// Names the case in test listings instead of a byte dump.
void PrintTo(const ReplaceCase& c, std::ostream* os) {
    *os << '"' << c.name << '"';
}

class BackendTimedOut : public BackendFixture, public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(BackendTimedOut, NextStartStopsTheHungChildAndLaunchesANewOne) {
    writeControl(GetParam().control);
    BackendTiming timing = shortTiming();
    timing.startTimeout = 1500ms;
    timing.replaceTimeout = 1s;
    timing.stopGiveUp = 3s;
    Backend& backend = makeBackend(timing);
    std::vector<pid_t> launched;
    std::vector<int> unexpected;
    backend.onLaunched = [&](pid_t pid) { launched.push_back(pid); };
    backend.onUnexpectedExit = [&](int status) { unexpected.push_back(status); };

    auto first = startAndWait(backend);
    ASSERT_TRUE(first && !first->ok());
    ASSERT_EQ(launched.size(), 1u);
    ASSERT_TRUE(backend.isRunning());

    writeControl(R"({})");  // the next child becomes ready
    auto second = startAndWait(backend);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->ok()) << second->error().message();
    ASSERT_EQ(launched.size(), 2u);
    EXPECT_NE(launched[1], launched[0]);
    EXPECT_EQ(backend.pid(), launched[1]);
    EXPECT_FALSE(processExists(launched[0]));
    EXPECT_TRUE(unexpected.empty());

    std::string log = logText();
    EXPECT_NE(
        log.find("[desktop] 正在停止后台服务（SIGTERM → PID " + std::to_string(launched[0]) + "）"),
        std::string::npos);
    EXPECT_EQ(log.find("SIGKILL → PID " + std::to_string(launched[0])) != std::string::npos,
              GetParam().killed);
    EXPECT_EQ(countOf(log, "==== Larkspire "), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Children,
    BackendTimedOut,
    ::testing::Values(ReplaceCase{"EndsOnSigterm", R"({"never_ready": true})", false},
                      ReplaceCase{"IgnoresSigterm",
                                  R"({"never_ready": true, "ignore_sigterm": true})", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BackendProcessTest, ExitAfterTimeOutCountsAsUnexpected) {
    writeControl(R"({"never_ready": true})");
    BackendTiming timing = shortTiming();
    timing.startTimeout = 1s;
    Backend& backend = makeBackend(timing);
    std::vector<int> unexpected;
    backend.onUnexpectedExit = [&](int status) { unexpected.push_back(status); };
    auto result = startAndWait(backend);
    ASSERT_TRUE(result && !result->ok());
    ASSERT_TRUE(backend.pid());
    ::kill(*backend.pid(), SIGKILL);
    waitUntil([&] { return !unexpected.empty(); });
    EXPECT_EQ(unexpected, std::vector<int>{9});
}

// --- the address-in-use retry ----------------------------------------------------

TEST_F(BackendProcessTest, PortTakenIsRetriedTwiceOnNewPortsWithABudgetSharedUntilReady) {
    writeControl(R"({"start_delay": 0.4})");
    Backend& backend = makeBackend();
    std::vector<std::unique_ptr<Listener>> squatters;
    std::vector<int> ports;
    bool occupy = true;
    backend.onLaunched = [&](pid_t) {
        ports.push_back(backend.port());
        // Taken between the choice and the child's listen: only the child sees it.
        if (occupy)
            squatters.push_back(std::make_unique<Listener>(backend.port()));
    };

    auto first = startAndWait(backend);
    ASSERT_TRUE(first);
    ASSERT_FALSE(first->ok());
    EXPECT_EQ(first->error().kind(), BackendError::Kind::Exited);
    ASSERT_EQ(ports.size(), 3u);  // the launch and two retries
    EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), 3u);
    for (const auto& squatter : squatters)
        EXPECT_TRUE(squatter->listening());
    std::string log = logText();
    EXPECT_EQ(countOf(log, "==== Larkspire "), 3u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(
            log.find("[desktop] 端口 " + std::to_string(ports[i]) + " 已被占用，换一个端口重试\n"),
            std::string::npos);
    }

    // The budget is spent until a child becomes ready: no retry now.
    auto second = startAndWait(backend);
    ASSERT_TRUE(second && !second->ok());
    EXPECT_EQ(ports.size(), 4u);

    // Failed ports are never chosen again, not even from "desktop.port".
    occupy = false;
    squatters.clear();
    fs::create_directories(options_.dataDir);
    writeText(options_.dataDir / "desktop.port", std::to_string(ports[0]) + "\n");
    auto third = startAndWait(backend);
    ASSERT_TRUE(third && third->ok());
    EXPECT_EQ(std::count(ports.begin(), ports.end() - 1, third->port()), 0);

    // Ready again: the budget is back.
    backend.stopSync(2s);
    platform::MainQueue::runFor(100ms);
    occupy = true;
    const std::size_t before = ports.size();
    auto fourth = startAndWait(backend);
    ASSERT_TRUE(fourth && !fourth->ok());
    EXPECT_EQ(ports.size() - before, 3u);
}

// --- runtime files -----------------------------------------------------------------

TEST_F(BackendProcessTest, RuntimeFilesArePrivateAndThePidFileGoesWithTheStop) {
    Backend& backend = makeBackend();
    auto result = startAndWait(backend);
    ASSERT_TRUE(result && result->ok());
    const fs::path portFile = options_.dataDir / "desktop.port";
    const fs::path pidFile = options_.dataDir / "desktop.backend.pid";
    EXPECT_EQ(readText(portFile), std::to_string(result->port()) + "\n");
    EXPECT_EQ(readText(pidFile), std::to_string(*backend.pid()) + "\n");
    EXPECT_EQ(modeOf(portFile), 0600u);
    EXPECT_EQ(modeOf(pidFile), 0600u);
    EXPECT_EQ(modeOf(options_.dataDir), 0700u);
    EXPECT_EQ(modeOf(options_.logDir), 0700u);
    EXPECT_EQ(modeOf(options_.logDir / "backend.log"), 0600u);

    bool stopped = false;
    backend.stop(5s, [&] { stopped = true; });
    waitUntil([&] { return stopped; });
    EXPECT_FALSE(fs::exists(pidFile));
    EXPECT_EQ(readText(portFile), std::to_string(result->port()) + "\n");
    waitUntil([&] {
        return logText().find("[desktop] 后台服务已停止（退出码 0）") != std::string::npos;
    });

    // The next run of the application tries the same port first.
    Backend& next = makeBackend();
    auto again = startAndWait(next);
    ASSERT_TRUE(again && again->ok());
    EXPECT_EQ(again->port(), result->port());
}

TEST_F(BackendProcessTest, PlantedLinksInTheDataFolderAreNeverWrittenThrough) {
    const fs::path victim = root_ / "victim";
    writeText(victim, "precious\n");
    fs::create_directories(options_.dataDir);
    fs::create_symlink(victim, options_.dataDir / "desktop.backend.pid");
    fs::create_symlink(victim, options_.dataDir / "desktop.port");
    fs::create_symlink(victim, options_.dataDir / ".desktop.port.tmp");

    Backend& backend = makeBackend();
    auto result = startAndWait(backend);
    ASSERT_TRUE(result && result->ok());
    EXPECT_EQ(readText(victim), "precious\n");
    // Someone else's entries are refused, not followed: the links stay as they are.
    EXPECT_TRUE(fs::is_symlink(options_.dataDir / "desktop.backend.pid"));
    EXPECT_TRUE(fs::is_symlink(options_.dataDir / "desktop.port"));

    backend.stopSync(2s);
    EXPECT_TRUE(fs::exists(victim));
}

TEST_F(BackendProcessTest, UnexpectedExitAfterReadyIsReportedAndCleansUp) {
    Backend& backend = makeBackend();
    std::vector<int> unexpected;
    backend.onUnexpectedExit = [&](int status) { unexpected.push_back(status); };
    auto result = startAndWait(backend);
    ASSERT_TRUE(result && result->ok());
    ::kill(*backend.pid(), SIGKILL);
    waitUntil([&] { return !unexpected.empty(); });
    EXPECT_EQ(unexpected, std::vector<int>{9});
    EXPECT_FALSE(backend.isRunning());
    EXPECT_FALSE(backend.pid());
    EXPECT_FALSE(backend.readySince());
    EXPECT_FALSE(backend.preventsAppNap());
    EXPECT_FALSE(fs::exists(options_.dataDir / "desktop.backend.pid"));
    EXPECT_NE(logText().find("[desktop] 后台服务意外停止（被信号 SIGKILL 结束，信号编号 9）\n"),
              std::string::npos);
    EXPECT_EQ(backend.baseURL(), "http://127.0.0.1:" + std::to_string(result->port()) + "/");

    auto again = startAndWait(backend);
    ASSERT_TRUE(again && again->ok());
}

// --- stop --------------------------------------------------------------------------

TEST_F(BackendProcessTest, StopWhileStartingDropsEveryWaiterUnanswered) {
    writeControl(R"({"start_delay": 1.5})");
    Backend& backend = makeBackend();
    int answers = 0;
    bool unexpected = false;
    backend.onUnexpectedExit = [&](int) { unexpected = true; };
    backend.start([&](const Backend::StartResult&) { ++answers; });
    backend.start([&](const Backend::StartResult&) { ++answers; });
    bool stopped = false;
    backend.stop(5s, [&] { stopped = true; });
    waitUntil([&] { return stopped; });
    platform::MainQueue::runFor(2500ms);  // past the moment it would have been ready
    EXPECT_EQ(answers, 0);
    EXPECT_FALSE(unexpected);
    EXPECT_FALSE(backend.isRunning());
    EXPECT_NE(logText().find("[desktop] 后台服务已停止（"), std::string::npos);
}

TEST_F(BackendProcessTest, StopWithoutAChildCompletesBeforeReturning) {
    Backend& backend = makeBackend();
    fs::create_directories(options_.dataDir);
    writeText(options_.dataDir / "desktop.backend.pid", "123\n");
    bool stopped = false;
    backend.stop(5s, [&] { stopped = true; });
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(fs::exists(options_.dataDir / "desktop.backend.pid"));

    writeControl(R"({"exit_status": 0})");
    auto result = startAndWait(backend);
    ASSERT_TRUE(result && !result->ok());
    stopped = false;
    backend.stop(5s, [&] { stopped = true; });  // the child has already ended
    EXPECT_TRUE(stopped);
}

TEST_F(BackendProcessTest, ChildIgnoringSigtermIsKilledAtTheTimeOut) {
    writeControl(R"({"ignore_sigterm": true})");
    Backend& backend = makeBackend();
    bool unexpected = false;
    backend.onUnexpectedExit = [&](int) { unexpected = true; };
    auto result = startAndWait(backend);
    ASSERT_TRUE(result && result->ok());
    const pid_t pid = *backend.pid();

    bool stopped = false;
    auto began = std::chrono::steady_clock::now();
    backend.stop(1s, [&] { stopped = true; });
    EXPECT_FALSE(stopped);
    waitUntil([&] { return stopped; });
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
    waitUntil([&] {
        return logText().find("[desktop] 后台服务已停止（被信号 SIGKILL 结束，信号编号 9）") !=
               std::string::npos;
    });
    EXPECT_NE(logText().find("[desktop] 后台服务 1 秒内未退出，强制结束（SIGKILL → PID " +
                             std::to_string(pid) + "）"),
              std::string::npos);
    EXPECT_FALSE(unexpected);
    EXPECT_FALSE(processExists(pid));
}

TEST_F(BackendProcessTest, StopSyncKillsAStubbornChildWithinItsTimeOut) {
    writeControl(R"({"ignore_sigterm": true})");
    Backend& backend = makeBackend();
    auto result = startAndWait(backend);
    ASSERT_TRUE(result && result->ok());
    const pid_t pid = *backend.pid();
    auto began = std::chrono::steady_clock::now();
    backend.stopSync(500ms);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    EXPECT_FALSE(fs::exists(options_.dataDir / "desktop.backend.pid"));
    waitUntil([&] { return !processExists(pid); }, 5s);
}

TEST_F(BackendProcessTest, StartDuringAStopWaitsForTheEndAndLaunchesAfresh) {
    writeControl(R"({"ignore_sigterm": true})");
    Backend& backend = makeBackend();
    std::vector<pid_t> launched;
    backend.onLaunched = [&](pid_t pid) { launched.push_back(pid); };
    auto first = startAndWait(backend);
    ASSERT_TRUE(first && first->ok());

    bool stopped = false;
    backend.stop(1s, [&] { stopped = true; });
    auto second = startAndWait(backend);  // never the port of the child being stopped
    EXPECT_TRUE(stopped);
    ASSERT_TRUE(second && second->ok());
    ASSERT_EQ(launched.size(), 2u);
    EXPECT_FALSE(processExists(launched[0]));
    EXPECT_EQ(backend.pid(), launched[1]);
}

TEST_F(BackendProcessTest, StopDuringAReplacementDropsItsWaiters) {
    writeControl(R"({"never_ready": true, "ignore_sigterm": true})");
    BackendTiming timing = shortTiming();
    timing.startTimeout = 1s;
    Backend& backend = makeBackend(timing);
    int launches = 0;
    backend.onLaunched = [&](pid_t) { ++launches; };
    auto first = startAndWait(backend);
    ASSERT_TRUE(first && !first->ok());

    int answers = 0;
    backend.start([&](const Backend::StartResult&) { ++answers; });  // begins replacing
    bool stopped = false;
    backend.stop(1s, [&] { stopped = true; });
    waitUntil([&] { return stopped; });
    platform::MainQueue::runFor(1500ms);
    EXPECT_EQ(answers, 0);
    EXPECT_EQ(launches, 1);
    EXPECT_FALSE(backend.isRunning());
}

// --- launch failures -----------------------------------------------------------------

struct LaunchFailureCase {
    const char* name;
    // Prepares the bundle (python) and folders; returns the expected text prefix.
    std::function<std::string(const fs::path& bundle, const LaunchOptions&)> prepare;
    bool bannerWritten;
};

// Names the case in test listings instead of a byte dump.
void PrintTo(const LaunchFailureCase& c, std::ostream* os) {
    *os << '"' << c.name << '"';
}

class BackendLaunchFailure : public BackendFixture,
                             public ::testing::WithParamInterface<LaunchFailureCase> {};

TEST_P(BackendLaunchFailure, IsAnsweredBeforeStartReturns) {
    const fs::path bundle = root_ / "Broken.app";
    fs::create_directories(bundle / "Contents/Resources/python/bin");
    fs::create_directories(bundle / "Contents/Resources/desktop");
    writeText(bundle / "Contents/Resources/desktop/boot.py", "");
    BundlePaths::overrideBundle(bundle);
    const std::string expected = GetParam().prepare(bundle, options_);

    Backend& backend = makeBackend();
    std::optional<Backend::StartResult> answer;
    backend.start([&](const Backend::StartResult& result) { answer = result; });
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->ok());
    EXPECT_EQ(answer->error().kind(), BackendError::Kind::Launch);
    EXPECT_TRUE(answer->error().text().starts_with(expected)) << answer->error().text();
    EXPECT_FALSE(answer->error().text().empty());
    EXPECT_FALSE(backend.isRunning());
    EXPECT_EQ(logText().find("==== Larkspire ") != std::string::npos, GetParam().bannerWritten);
}

INSTANTIATE_TEST_SUITE_P(
    Causes,
    BackendLaunchFailure,
    ::testing::Values(
        LaunchFailureCase{"PythonMissing",
                          [](const fs::path&, const LaunchOptions&) {
                              return std::string(
                                  "应用内的 Python 运行环境缺失，请重新安装 Larkspire。");
                          },
                          false},
        LaunchFailureCase{
            "PythonNotExecutable",
            [](const fs::path& bundle, const LaunchOptions&) {
                fs::path python = bundle / "Contents/Resources/python/bin/python3.13";
                writeText(python, "#!/bin/sh\n");
                fs::permissions(python, fs::perms::owner_read | fs::perms::owner_write);
                return std::string("应用内的 Python 运行环境缺失，请重新安装 Larkspire。");
            },
            false},
        LaunchFailureCase{"SystemRefusesTheProgram",
                          [](const fs::path& bundle, const LaunchOptions&) {
                              fs::path python = bundle / "Contents/Resources/python/bin/python3.13";
                              writeText(python, std::string("\x7f"
                                                            "ELF garbage",
                                                            12));
                              fs::permissions(python, fs::perms::owner_all);
                              return std::string();  // the system's own text
                          },
                          true},
        LaunchFailureCase{"LogFolderIsAFile",
                          [](const fs::path&, const LaunchOptions& options) {
                              writeText(options.logDir, "not a folder");
                              return std::string("无法创建数据或日志目录（");
                          },
                          false},
        LaunchFailureCase{"LogIsAPlantedLink",
                          [](const fs::path&, const LaunchOptions& options) {
                              fs::create_directories(options.logDir);
                              writeText(options.logDir.parent_path() / "victim", "precious\n");
                              fs::create_symlink(options.logDir.parent_path() / "victim",
                                                 options.logDir / "backend.log");
                              return std::string("无法创建数据或日志目录（");
                          },
                          false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BackendProcessTest, PlantedLogLinkIsNeverWrittenThrough) {
    fs::create_directories(options_.logDir);
    const fs::path victim = root_ / "victim";
    writeText(victim, "precious\n");
    fs::create_symlink(victim, options_.logDir / "backend.log");
    Backend& backend = makeBackend();
    backend.log("[desktop] a line");
    bool answered = false;
    backend.start([&](const Backend::StartResult&) { answered = true; });
    EXPECT_TRUE(answered);
    EXPECT_EQ(readText(victim), "precious\n");
}

}  // namespace
}  // namespace larkspire::core
