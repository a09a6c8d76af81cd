#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "diagnostics/diagnostics.h"
#include "diagnostics/diagnostics_test_support.h"
#include "diagnostics/loopback_server.h"
#include "platform/child_process.h"
#include "platform/loopback_http.h"
#include "platform/main_queue.h"
#include "platform/unique_fd.h"

namespace larkspire::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::FakeSystemFacts;
using testing::LoopbackServer;
using testing::TempDir;
using testing::writeFile;
using Clock = std::chrono::system_clock;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kMarker = "/opt/Larkspire.app/Contents/Resources/python/bin/python3.13";

unsigned modeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0u;
}

std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error))
        names.insert(entry.path().filename().string());
    return names;
}

class Export : public ::testing::Test {
  protected:
    TempDir root;
    std::shared_ptr<FakeSystemFacts> facts = std::make_shared<FakeSystemFacts>();
    Diagnostics::Context context;
    fs::path downloads;

    // Secrets planted in the machine's files; none may reach the archive.
    std::vector<std::string> secrets;

    void SetUp() override {
        platform::MainQueue::bindToCurrentThread();
        ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        facts->home = root / "home";
        facts->user = "demouser";
        facts->full = "Demo Person";
        facts->host = "myhost";
        downloads = facts->home / "Downloads";
        fs::create_directories(downloads);

        context.dataDir = facts->home / ".local/share/Larkspire";
        context.logDir = facts->home / ".local/state/Larkspire/logs";
        context.crashDir = facts->home / ".local/state/Larkspire/DiagnosticReports";
        context.app = {"1.2.3", "45", "/opt/Larkspire.app"};
        context.system = facts;
        context.appLines = {{"数据目录来源", "默认"}};
        context.now = Clock::now();

        const std::string home = facts->home.string();
        writeFile(context.dataDir / "larkspire.env",
                  "OPENAI_API_KEY=sk-proj-ConfigSecret123\nexport LARKSPIRE_UPDATE_CHECK=off\n");
        writeFile(context.logDir / "backend.log",
                  "Larkspire 1.2.3 port 8765 token " + kToken +
                      "\n"
                      "[desktop] data " +
                      home +
                      "/.local/share/Larkspire\n"
                      "INFO key sk-ant-api03-LogVendorKey99\n"
                      "INFO mail carol@example.net user demouser on myhost\n"
                      "INFO push https://hooks.slack.com/services/T0/B0/HookPath42\n"
                      "INFO owner Demo Person\n");
        writeFile(context.logDir / "backend.log.1", "old segment password=OldPass77\n");
        writeFile(context.crashDir / "Larkspire-2025-03-14-090000.crash",
                  "Signal: SIGSEGV\nPath: " + kMarker +
                      "\nframe /home/alice/src/x.cpp\n"
                      "env was never written, but: bob@example.com sk-ant-api03-CrashKey12345\n" +
                      kToken + "\n");
        writeFile(context.crashDir / "python3-2025-03-14-080000.ips",
                  "{\"procPath\": \"" + kMarker + "\", \"user\": \"" + home + "/x\"}\n");
        writeFile(context.crashDir / "Other-2025.crash", "not ours");
        secrets = {kToken,      "ConfigSecret123", "LogVendorKey99",  "carol@example.net",
                   "demouser",  "myhost",          "HookPath42",      "Demo Person",
                   "OldPass77", "alice",           "bob@example.com", "CrashKey12345",
                   home};
    }

    void TearDown() override { ::unsetenv("XDG_CACHE_HOME"); }

    Diagnostics::Result runExport(const fs::path& destination) {
        auto result = std::make_shared<std::optional<Diagnostics::Result>>();
        auto calls = std::make_shared<int>(0);
        Diagnostics::exportArchive(destination, context,
                                   [result, calls](const Diagnostics::Result& r) {
                                       EXPECT_TRUE(platform::MainQueue::isMainThread());
                                       ++*calls;
                                       *result = r;
                                   });
        EXPECT_FALSE(*result) << "the completion must not run before exportArchive returns";
        platform::MainQueue::runUntil([&] { return result->has_value(); },
                                      std::chrono::seconds(60));
        platform::MainQueue::runFor(std::chrono::milliseconds(50));
        EXPECT_EQ(*calls, 1);
        return result->value_or(Diagnostics::Failure{"no completion"});
    }

    void runningBackend(const LoopbackServer& server) {
        context.backend = {true,  4242,  server.port(), context.now - std::chrono::seconds(75),
                           false, kToken};
    }

    void expectNoLeftovers() {
        EXPECT_TRUE(namesIn(root / "cache" / "Larkspire" / "tmp").empty());
        for (const std::string& name : namesIn(downloads))
            EXPECT_FALSE(name.ends_with(".partial")) << name;
    }

    std::string base() const {
        return Diagnostics::baseName(context.now, facts->timeZoneIdentifier());
    }
};

TEST_F(Export, ArchiveHoldsEveryEntryRedacted) {
    LoopbackServer server(
        {{"/api/health", {200, R"({"status": "ok", "owner": "carol@example.net"})"}},
         {"/api/modules", {200, R"({"items": [{"key": "", "ready": false}]})"}}});
    runningBackend(server);
    const Diagnostics::Result result = runExport(downloads);
    ASSERT_TRUE(std::holds_alternative<fs::path>(result))
        << std::get<Diagnostics::Failure>(result).errorDescription;
    const fs::path zip = std::get<fs::path>(result);
    EXPECT_EQ(zip, downloads / (base() + ".zip"));
    EXPECT_EQ(modeOf(zip), 0600u);
    EXPECT_EQ(namesIn(downloads), std::set<std::string>{base() + ".zip"});
    expectNoLeftovers();

    const testing::ZipContents contents = testing::readZip(zip);
    ASSERT_EQ(contents.error, "");
    const std::string top = base() + "/";
    std::set<std::string> names;
    for (const auto& [name, data] : contents.files)
        names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{
                         top, top + "summary.txt", top + "backend.json", top + "config-keys.txt",
                         top + "logs/", top + "logs/backend.log", top + "logs/backend.log.1",
                         top + "crash/", top + "crash/Larkspire-2025-03-14-090000.crash",
                         top + "crash/python3-2025-03-14-080000.ips", top + "README.txt"}));
    EXPECT_EQ(contents.modes.at(top), 0700u);
    EXPECT_EQ(contents.modes.at(top + "summary.txt"), 0600u);

    for (const auto& [name, data] : contents.files)
        for (const std::string& secret : secrets)
            EXPECT_EQ(data.find(secret), std::string::npos) << secret << " in " << name;

    const std::string& summary = contents.files.at(top + "summary.txt");
    EXPECT_TRUE(summary.starts_with("Larkspire 诊断信息\n导出时间：")) << summary;
    EXPECT_TRUE(summary.ends_with("\n\n"));
    EXPECT_NE(summary.find("\n状态：运行中（PID 4242 · 127.0.0.1:" + std::to_string(server.port()) +
                           " · 已运行 1 分 15 秒）\n"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("\n健康检查（导出时）：HTTP 200，"), std::string::npos);
    EXPECT_NE(summary.find("\n模块接口：HTTP 200，"), std::string::npos);
    EXPECT_NE(summary.find("\n数据目录：~/.local/share/Larkspire\n"), std::string::npos);

    const auto answers = platform::parseJson(contents.files.at(top + "backend.json"));
    ASSERT_TRUE(answers);
    EXPECT_EQ((*answers)["health"]["status"], 200);
    EXPECT_EQ((*answers)["health"]["body"]["owner"], "<邮箱>");
    EXPECT_EQ((*answers)["modules"]["count"], 1);

    EXPECT_EQ(contents.files.at(top + "config-keys.txt"),
              "高级配置 larkspire.env 里生效的选项：2 项（只有名称，不含值）\n"
              "  OPENAI_API_KEY\n  LARKSPIRE_UPDATE_CHECK\n");
    EXPECT_NE(contents.files.at(top + "logs/backend.log").find("INFO owner <用户>\n"),
              std::string::npos);
    EXPECT_NE(contents.files.at(top + "crash/python3-2025-03-14-080000.ips").find("~/x"),
              std::string::npos);
    EXPECT_EQ(contents.files.at(top + "README.txt"),
              Diagnostics::readme({"backend.log", "backend.log.1"}, 2));

    // The backend was asked with its token, on both paths.
    std::set<std::string> asked;
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.authorization, "Bearer " + kToken);
        asked.insert(request.path);
    }
    EXPECT_EQ(asked, (std::set<std::string>{"/api/health", "/api/modules"}));
}

TEST_F(Export, StoppedBackendIsNotAskedAndStillGivesAnArchive) {
    LoopbackServer server({});
    context.backend = {false, std::nullopt, server.port(), std::nullopt, false, kToken};
    fs::remove_all(context.crashDir);
    fs::remove_all(context.logDir);
    const Diagnostics::Result result = runExport(downloads);
    ASSERT_TRUE(std::holds_alternative<fs::path>(result));
    EXPECT_TRUE(server.requests().empty());
    const testing::ZipContents contents = testing::readZip(std::get<fs::path>(result));
    const std::string top = base() + "/";
    EXPECT_EQ(contents.files.at(top + "backend.json"), "{\"note\": \"导出时后台没有运行\"}\n");
    EXPECT_TRUE(contents.files.count(top + "logs/"));
    EXPECT_FALSE(contents.files.count(top + "crash/"));
    const std::string& summary = contents.files.at(top + "summary.txt");
    EXPECT_TRUE(summary.ends_with("[后台服务]\n状态：未运行\n防 App Nap：未开启\n\n")) << summary;
    const std::string& readme = contents.files.at(top + "README.txt");
    EXPECT_NE(readme.find("后台日志：（没有日志）"), std::string::npos);
    EXPECT_NE(readme.find("崩溃报告：0 份"), std::string::npos);
}

TEST_F(Export, SilentBackendTimesOutAfterFiveSeconds) {
    LoopbackServer server({{"/api/health", {200, "{}", std::chrono::milliseconds(8000)}},
                           {"/api/modules", {401, R"({"detail": "unauthorized"})"}}});
    runningBackend(server);
    const auto started = std::chrono::steady_clock::now();
    const Diagnostics::Result result = runExport(downloads);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    ASSERT_TRUE(std::holds_alternative<fs::path>(result));
    const testing::ZipContents contents = testing::readZip(std::get<fs::path>(result));
    const std::string top = base() + "/";
    const std::string& summary = contents.files.at(top + "summary.txt");
    EXPECT_NE(summary.find("\n健康检查（导出时）：没有回应（5 秒内没有回应）\n"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("\n模块接口：HTTP 401，"), std::string::npos);
    const auto answers = platform::parseJson(contents.files.at(top + "backend.json"));
    ASSERT_TRUE(answers);
    EXPECT_EQ((*answers)["health"]["status"], 0);
    EXPECT_EQ((*answers)["health"]["error"], "5 秒内没有回应");
    EXPECT_TRUE((*answers)["health"]["body"].is_null());
    EXPECT_EQ((*answers)["modules"]["status"], 401);
}

TEST_F(Export, StagingFolderIsPrivate) {
    // Left open by someone: closed before the export stages anything there.
    const fs::path temporary = root / "cache" / "Larkspire" / "tmp";
    fs::create_directories(temporary);
    fs::permissions(temporary, fs::perms::all);
    const Diagnostics::Result result = runExport(downloads);
    ASSERT_TRUE(std::holds_alternative<fs::path>(result));
    EXPECT_EQ(modeOf(temporary), 0700u);

    // A link in its place is refused, and nothing is written through it.
    fs::remove_all(temporary);
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", temporary);
    const Diagnostics::Result refused = runExport(downloads);
    ASSERT_TRUE(std::holds_alternative<Diagnostics::Failure>(refused));
    EXPECT_TRUE(namesIn(root / "elsewhere").empty());
}

TEST_F(Export, TakenNamesGetANumber) {
    writeFile(downloads / (base() + ".zip"), "someone else's");
    writeFile(downloads / (base() + "-2.zip"), "and another");
    const Diagnostics::Result result = runExport(downloads);
    ASSERT_TRUE(std::holds_alternative<fs::path>(result));
    EXPECT_EQ(std::get<fs::path>(result), downloads / (base() + "-3.zip"));
    EXPECT_EQ(testing::readFile(downloads / (base() + ".zip")), "someone else's");
    expectNoLeftovers();
}

TEST_F(Export, AllNamesTakenFailsAndLeavesNothing) {
    writeFile(downloads / (base() + ".zip"), "x");
    for (int n = 2; n <= 99; ++n)
        writeFile(downloads / (base() + "-" + std::to_string(n) + ".zip"), "x");
    const Diagnostics::Result result = runExport(downloads);
    ASSERT_TRUE(std::holds_alternative<Diagnostics::Failure>(result));
    EXPECT_EQ(std::get<Diagnostics::Failure>(result).errorDescription,
              "「~/Downloads」里同名的诊断信息太多了");
    EXPECT_EQ(namesIn(downloads).size(), 99u);
    expectNoLeftovers();
}

TEST_F(Export, DestinationThatCannotTakeTheArchiveFailsWithItsText) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        std::string expected;
    };
    const Case cases[] = {
        {"missing", [](const fs::path&) {}, "无法保存到 ~/Missing：No such file or directory"},
        {"notAFolder", [](const fs::path& dir) { writeFile(dir, "file"); },
         "无法保存到 ~/Missing：Not a directory"},
    };
    for (const Case& c : cases) {
        const fs::path destination = facts->home / "Missing";
        fs::remove_all(destination);
        c.prepare(destination);
        const Diagnostics::Result result = runExport(destination);
        ASSERT_TRUE(std::holds_alternative<Diagnostics::Failure>(result)) << c.name;
        EXPECT_EQ(std::get<Diagnostics::Failure>(result).errorDescription, c.expected) << c.name;
        expectNoLeftovers();
    }
}

TEST_F(Export, UnwritableDownloadsFailsWithItsText) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    fs::permissions(downloads, fs::perms::owner_read | fs::perms::owner_exec);
    const Diagnostics::Result result = runExport(downloads);
    ASSERT_TRUE(std::holds_alternative<Diagnostics::Failure>(result));
    EXPECT_EQ(std::get<Diagnostics::Failure>(result).errorDescription,
              "无法保存到 ~/Downloads：Permission denied");
    expectNoLeftovers();
}

TEST_F(Export, OtherFileSystemGoesThroughAHiddenCopy) {
    const fs::path shm = "/dev/shm";
    struct stat shmInfo {
    }, rootInfo{};
    if (::stat(shm.c_str(), &shmInfo) != 0 || ::stat(root.path().c_str(), &rootInfo) != 0 ||
        shmInfo.st_dev == rootInfo.st_dev || ::access(shm.c_str(), W_OK) != 0)
        GTEST_SKIP() << "no second file system to write to";
    std::string pattern = (shm / "larkspire-diag-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    const fs::path destination = pattern;
    writeFile(destination / (base() + ".zip"), "taken");
    const Diagnostics::Result result = runExport(destination);
    ASSERT_TRUE(std::holds_alternative<fs::path>(result));
    EXPECT_EQ(std::get<fs::path>(result), destination / (base() + "-2.zip"));
    EXPECT_EQ(modeOf(std::get<fs::path>(result)), 0600u);
    EXPECT_EQ(testing::readZip(std::get<fs::path>(result)).error, "");
    EXPECT_EQ(namesIn(destination), (std::set<std::string>{base() + ".zip", base() + "-2.zip"}));
    EXPECT_TRUE(namesIn(root / "cache" / "Larkspire" / "tmp").empty());
    fs::remove_all(destination);
}

// A loopback port the system just handed out, or 0 when it gave none.
int freeLoopbackPort() {
    const platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// The stand-in backend as the application runs it: token on standard input,
// its output appended to backend.log, a module with a problem.
TEST_F(Export, AgainstTheStandInBackend) {
    const fs::path boot = fs::path(LARKSPIRE_SOURCE_DIR) / "backend/desktop/boot.py";
    if (!fs::exists(boot) || !fs::exists("/usr/bin/python3"))
        GTEST_SKIP() << "no stand-in backend";
    writeFile(context.dataDir / "larkspire-standin.json", R"({"module_problem": "news"})");
    const int port = freeLoopbackPort();
    ASSERT_GT(port, 0);
    const int log =
        ::open((context.logDir / "backend.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(log, 0);
    platform::SpawnOptions options;
    options.executable = "/usr/bin/python3";
    options.arguments = {"-s", "-B", boot.string()};
    options.environment = {
        "PATH=/usr/bin:/bin",
        "HOME=" + facts->home.string(),
        "PYTHONPATH=" + (fs::path(LARKSPIRE_SOURCE_DIR) / "backend/app").string(),
        "LARKSPIRE_HOST=127.0.0.1",
        "LARKSPIRE_PORT=" + std::to_string(port),
        "LARKSPIRE_DATA_DIR=" + context.dataDir.string()};
    options.workingDirectory = context.dataDir.string();
    options.in = platform::Stdio::pipe();
    options.out = platform::Stdio::from(log);
    options.err = platform::Stdio::from(log);
    auto child = platform::ChildProcess::spawn(std::move(options));
    ::close(log);
    ASSERT_TRUE(child.ok()) << child.error().message;
    const std::string line = kToken + "\n";
    ASSERT_EQ(::write((*child)->stdinPipe().get(), line.data(), line.size()),
              static_cast<ssize_t>(line.size()));

    platform::HttpRequest health;
    health.url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
    health.headers = {{"Authorization", "Bearer " + kToken}};
    health.timeout = std::chrono::seconds(2);
    bool ready = false;
    for (int attempt = 0; attempt < 150 && !ready; ++attempt) {
        const platform::HttpResponse response = platform::httpGet(health);
        ready = response.status == 200 && response.body.find("\"ready\"") != std::string::npos;
        if (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(ready) << testing::readFile(context.logDir / "backend.log");

    context.backend = {true, (*child)->pid(), port, context.now - std::chrono::seconds(5),
                       true, kToken};
    const Diagnostics::Result result = runExport(downloads);
    (*child)->stdinPipe().reset();  // end of standard input: the service exits
    (*child)->waitFor(std::chrono::seconds(10));

    ASSERT_TRUE(std::holds_alternative<fs::path>(result))
        << std::get<Diagnostics::Failure>(result).errorDescription;
    const testing::ZipContents contents = testing::readZip(std::get<fs::path>(result));
    ASSERT_EQ(contents.error, "");
    const std::string top = base() + "/";
    for (const auto& [name, data] : contents.files)
        for (const std::string& secret : secrets)
            EXPECT_EQ(data.find(secret), std::string::npos) << secret << " in " << name;
    const auto answers = platform::parseJson(contents.files.at(top + "backend.json"));
    ASSERT_TRUE(answers) << contents.files.at(top + "backend.json");
    EXPECT_EQ((*answers)["health"]["status"], 200);
    EXPECT_EQ((*answers)["modules"]["status"], 200);
    ASSERT_TRUE((*answers)["modules"].contains("problems"))
        << contents.files.at(top + "backend.json");
    EXPECT_GE((*answers)["modules"]["problems"].size(), 1u);
    const std::string& summary = contents.files.at(top + "summary.txt");
    EXPECT_NE(summary.find("\n健康检查（导出时）：HTTP 200，"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\n防 App Nap：已开启\n"), std::string::npos);
    // The service's own request lines reached the log and came through.
    EXPECT_NE(contents.files.at(top + "logs/backend.log").find("/api/health"), std::string::npos);
}

TEST_F(Export, RequestsDuringAnExportShareItsArchive) {
    LoopbackServer server({{"/api/health", {200, "{}", std::chrono::milliseconds(300)}},
                           {"/api/modules", {200, "{}"}}});
    runningBackend(server);
    std::vector<std::pair<int, Diagnostics::Result>> done;
    for (int i = 1; i <= 2; ++i)
        Diagnostics::exportArchive(downloads, context, [&done, i](const Diagnostics::Result& r) {
            done.emplace_back(i, r);
        });
    platform::MainQueue::runUntil([&] { return done.size() == 2; }, std::chrono::seconds(60));
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].first, 1);
    EXPECT_EQ(done[1].first, 2);
    ASSERT_TRUE(std::holds_alternative<fs::path>(done[0].second));
    ASSERT_TRUE(std::holds_alternative<fs::path>(done[1].second));
    EXPECT_EQ(std::get<fs::path>(done[0].second), std::get<fs::path>(done[1].second));
    EXPECT_EQ(namesIn(downloads).size(), 1u);
    EXPECT_EQ(server.requests().size(), 2u);

    // The next request after the completions makes a new archive.
    const Diagnostics::Result again = runExport(downloads);
    ASSERT_TRUE(std::holds_alternative<fs::path>(again));
    EXPECT_EQ(std::get<fs::path>(again), downloads / (base() + "-2.zip"));
}

}  // namespace
}  // namespace larkspire::diagnostics
