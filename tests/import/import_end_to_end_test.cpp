// The import end to end: the real runner and coordinator run the import
// program of the backend payload in a temporary bundle, with a temporary HOME
// holding a terminal edition, a desktop data directory and the program's test
// controls.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/backend.h"
#include "core/bundle_paths.h"
#include "core/import_paths.h"
#include "import/fake_import_ui.h"
#include "import/import_coordinator.h"
#include "import/import_io.h"
#include "import/import_json.h"
#include "import/import_text.h"
#include "platform/json.h"
#include "platform/main_queue.h"
#include "platform/remove_tree.h"

namespace larkspire::import {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = platform::Json;
using Outcome = ImportCoordinator::Outcome;

// The Python standard library folder of the system's python3.
fs::path systemPythonLibrary() {
    // The iteration order is unspecified, so with several versions installed the first match wins.
    // The os.py check skips a folder that has the name but no standard library in it.
    for (const auto& entry : fs::directory_iterator("/usr/lib")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("python3.", 0) == 0 && fs::exists(entry.path() / "os.py"))
            return entry.path();
    }
    // An empty path means no library was found; SetUp turns that into a fatal assertion instead of
    // building a bundle whose interpreter cannot start.
    return {};
}

class EndToEnd : public ::testing::Test {
  public:
    void SetUp() override {
        platform::MainQueue::bindToCurrentThread();
        std::string pattern = (fs::temp_directory_path() / "import-e2e-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = fs::canonical(pattern);
        // The bundle: its Python runtime and the backend payload.
        const fs::path resources = root_ / "Larkspire.app/Contents/Resources";
        fs::create_directories(resources / "python/bin");
        fs::create_directories(resources / "python/lib");
        fs::create_directories(resources / "desktop");
        fs::copy_file("/usr/bin/python3", resources / "python/bin/python3.13");
        const fs::path library = systemPythonLibrary();
        ASSERT_FALSE(library.empty());
        fs::create_directory_symlink(library, resources / "python/lib" / library.filename());
        fs::create_directory_symlink(fs::path(LARKSPIRE_SOURCE_DIR) / "backend/app",
                                     resources / "app");
        std::ofstream(resources / "desktop/larkspire.env.template") << "# template\n";
        core::BundlePaths::overrideBundle(root_ / "Larkspire.app");

        home_ = root_ / "home";
        terminal_ = home_ / "Downloads/larkspire-terminal";
        dataDir_ = home_ / ".local/share/Larkspire";
        fs::create_directories(home_ / "Downloads");
        fs::create_directories(dataDir_.parent_path());
        fs::create_directories(root_ / "tmp");
        fs::permissions(root_ / "tmp", fs::perms::owner_all, fs::perm_options::replace);
        fixture({"terminal", terminal_.string()});
        terminalDigest_ = digest(terminal_);
        ui_ = std::make_shared<FakeUI>(trace_);
    }
    void TearDown() override {
        core::BundlePaths::overrideBundle(std::nullopt);
        platform::removeTree(root_);
    }

    // Runs the fixture script and answers its output's first line.
    std::string fixture(std::vector<std::string> arguments) {
        platform::SpawnOptions options;
        options.executable = "/usr/bin/python3";
        options.arguments = {
            (fs::path(LARKSPIRE_SOURCE_DIR) / "tests/import/e2e_fixture.py").string()};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.environment = {"LC_ALL=C.UTF-8", "HOME=" + home_.string()};
        options.out = platform::Stdio::pipe();
        auto child = platform::ChildProcess::spawn(std::move(options));
        EXPECT_TRUE(child);
        if (!child)
            return {};
        std::string out;
        // The pipe is drained before waiting for the exit. In the other order a script with more
        // output than the pipe holds would block on writing while the test waits for it to end.
        readToEnd((*child)->stdoutPipe(), [&](std::string_view chunk) { out += chunk; });
        auto status = (*child)->waitFor(30s);
        // These are non-fatal expectations because a function returning a value cannot use ASSERT.
        // A failing script marks the test as failed, and the caller goes on with whatever was
        // printed.
        EXPECT_TRUE(status && status->code == 0 && !status->signalled);
        // Without a newline find() gives npos and substr() returns the whole output, so an empty
        // output gives an empty string.
        return out.substr(0, out.find('\n'));
    }
    std::string digest(const fs::path& dir) { return fixture({"digest", dir.string()}); }
    int count(const fs::path& dir, const char* table) {
        // std::stoi throws if the script printed no number, which ends the test at this point
        // rather than letting a made-up count through.
        return std::stoi(fixture({"count", dir.string(), table}));
    }

    void controls(const Json& value) {
        // Opening the stream truncates the file, so each call replaces all earlier controls, and
        // an empty object switches them off. The temporary stream closes at the end of the
        // statement, so the file is complete before the next command starts.
        std::ofstream(home_ / ".larkspire-datamove-test.json") << value.dump();
    }

    platform::Environment environment() const {
        const std::string home = home_.string();
        return core::Backend::pythonEnvironment(
            [home](const char* name) -> std::optional<std::string> {
                if (std::string(name) == "HOME")
                    return home;
                if (std::string(name) == "LANG")
                    return std::string("C.UTF-8");
                return std::nullopt;
            });
    }

    fs::path newWorkDir() {
        fs::path dir = root_ / "tmp" / ("larkspire-import-" + std::to_string(++workDirs_));
        fs::create_directory(dir);
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
        return dir;
    }

    // One command through the real runner, waited for.
    ImportResult command(std::vector<std::string> arguments,
                         ImportRunner::EventHandler onEvent = nullptr) {
        auto runner =
            ImportCoordinator::makeRunner(newWorkDir(), core::BundlePaths::python(), environment());
        runner->onLog = [this](const std::string& line) { stderrLines_.push_back(line); };
        std::optional<ImportResult> result;
        runner->run(std::move(arguments), std::move(onEvent),
                    [&](ImportResult r) { result = std::move(r); });
        platform::MainQueue::runUntil([&] { return result.has_value(); }, 60s);
        EXPECT_TRUE(result.has_value());
        return result ? *result : ImportResult::failure("test", "no answer");
    }
    ImportResult target(const char* name) { return command({name, "--target", dataDir_.string()}); }
    ImportResult prepare(bool withSecrets = false) {
        std::vector<std::string> args{"prepare", "--source", terminal_.string(), "--target",
                                      dataDir_.string()};
        if (withSecrets)
            args.emplace_back("--with-secrets");
        return command(std::move(args));
    }

    ImportCoordinator::Hooks hooks() {
        ImportCoordinator::Hooks h;
        h.backendRunning = [] { return false; };
        h.backendPort = []() -> std::optional<int> { return std::nullopt; };
        h.stopBackend = [this](std::function<void()> done) {
            trace_.steps.push_back("stop");
            platform::MainQueue::post(std::move(done));
        };
        h.startBackend = [this](const std::function<void(bool)>& done) {
            trace_.steps.push_back("start");
            platform::MainQueue::post([done] { done(true); });
        };
        h.window = [] { return nullptr; };
        h.showRoute = [](const std::string&) {};
        h.log = [this](const std::string& line) { logs_.push_back(line); };
        return h;
    }

    std::optional<Outcome> runCoordinator(bool firstRun) {
        ImportCoordinator::Setup setup;
        setup.python = core::BundlePaths::python();
        setup.pythonEnvironment = environment();
        setup.envTemplate = core::BundlePaths::resources() / "desktop/larkspire.env.template";
        setup.ui = ui_;
        setup.makeWorkDir = [this]() -> platform::Expected<fs::path> { return newWorkDir(); };
        ImportCoordinator coordinator(firstRun, dataDir_, hooks(), std::move(setup));
        std::optional<Outcome> outcome;
        coordinator.start([&](Outcome o) { outcome = o; });
        platform::MainQueue::runUntil([&] { return outcome.has_value(); }, 120s);
        EXPECT_FALSE(fs::exists(coordinator.scratch()));
        return outcome;
    }

    // Nothing of an import is left beside the data directory.
    void expectNoImportEntries() {
        EXPECT_FALSE(fs::exists(core::ImportPaths::journal(dataDir_)));
        EXPECT_FALSE(fs::exists(core::ImportPaths::staging(dataDir_)));
        EXPECT_FALSE(fs::exists(core::ImportPaths::inspectScratch(dataDir_)));
    }
    std::vector<fs::path> beside(const std::string& infix) const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dataDir_.parent_path())) {
            if (e.path().filename().string().find(infix) != std::string::npos)
                out.push_back(e.path());
        }
        return out;
    }
    std::string envText(const fs::path& dir) const {
        std::ifstream in(dir / "larkspire.env");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path root_, home_, terminal_, dataDir_;
    std::string terminalDigest_;
    // Shared record of the run: the fake UI adds the alerts it was shown, the hooks add the
    // backend stops and starts. SetUp does not clear it.
    Trace trace_;
    std::shared_ptr<FakeUI> ui_;
    Strings logs_, stderrLines_;
    int workDirs_ = 0;
};

TEST_F(EndToEnd, FirstRunImportMovesEverythingAndLeavesTheSourceAlone) {
    // A first run: not even the folder that will hold the data directory exists.
    fs::remove_all(home_ / ".local");
    // The first button answers every question but the one about secrets, where the second button
    // means yes. The replacing test below leaves that question on the first button and gets no
    // secrets.
    ui_->respond = [](const ImportAlert& a) {
        return a.title.rfind("要一并导入", 0) == 0 ? kSecondButton
                                                   : kFirstButton;  // import the secrets too
    };
    ASSERT_EQ(runCoordinator(true), Outcome::imported);
    Strings titles;
    for (const auto& a : trace_.alerts)
        titles.push_back(a.title);
    // The order matters for the checks below, which pick alerts by position: 1 is the choice of
    // folder, 2 the review and 4 the closing message.
    EXPECT_EQ(titles, (Strings{"欢迎使用 Larkspire 桌面版", "导入终端版数据", "导入终端版数据",
                               "要一并导入 2 项密钥吗？", "导入完成"}));
    // The choice offered the detected folder.
    ASSERT_EQ(trace_.alerts[1].choices.size(), 1u);
    // rfind with position 0 tests for a prefix. The text after it is a time that changes from run
    // to run, so it is left out of the comparison.
    EXPECT_EQ(
        trace_.alerts[1].choices[0].rfind("~/Downloads/larkspire-terminal\u3000· 最近使用 ", 0),
        0u);
    // The review named what it found, never a secret's value.
    const std::string review = trace_.alerts[2].text;
    // The announced numbers are checked against the database further down: 3 watchlist rows and 4
    // reports must really arrive.
    EXPECT_NE(review.find("自选 3 · 报告 4 · 自动任务 2"), std::string::npos) << review;
    for (const auto& a : trace_.alerts)
        EXPECT_EQ(a.text.find("sk-test-secret"), std::string::npos);
    EXPECT_NE(trace_.alerts[4].text.find("密钥已一并导入（模型、消息推送）。"), std::string::npos)
        << trace_.alerts[4].text;
    EXPECT_NE(trace_.alerts[4].text.find("自动任务和自动抓取已暂停"), std::string::npos);

    EXPECT_EQ(count(dataDir_, "watchlist"), 3);
    EXPECT_EQ(count(dataDir_, "reports"), 4);
    EXPECT_TRUE(fs::exists(dataDir_ / "files/notes/读书笔记.md"));
    EXPECT_EQ(fs::file_size(dataDir_ / "files/big.bin"), 3u * 1048576);
    // The link must arrive as a link; a copy that followed it would leave an ordinary file or
    // folder here.
    EXPECT_TRUE(fs::is_symlink(dataDir_ / "notes-link"));
    const std::string env = envText(dataDir_);
    // The new settings file starts from the template given in the setup, with the imported values
    // added after its text.
    EXPECT_EQ(env.rfind("# template\n", 0), 0u) << env;
    EXPECT_NE(env.find("REFRESH_MINUTES=15"), std::string::npos);
    EXPECT_NE(env.find("OPENAI_API_KEY=sk-test-secret-0123456789"), std::string::npos);
    EXPECT_EQ(env.find("LARKSPIRE_PORT"), std::string::npos);  // the desktop chooses its own port
    expectNoImportEntries();
    EXPECT_EQ(digest(terminal_), terminalDigest_);
    // No secret reached the log either.
    for (const std::string& line : logs_)
        EXPECT_EQ(line.find("sk-test-secret"), std::string::npos) << line;
}

// A new user who backs out at any dialog: the import ends as cancelled, the
// backend is never touched, and nothing of the import is left anywhere.
TEST_F(EndToEnd, CancellingAtEveryDialogChangesNothing) {
    struct Case {
        const char* name;
        bool firstRun;
        bool desktopData;
        const char* dialog;  // its first button names the dialog answered with `response`
        int response;
        bool running = false;          // the terminal edition still runs
        bool pickNotTerminal = false;  // the folder panel gives a folder without the data
    };
    const Case cases[] = {
        {"welcome: start fresh", true, false, "导入终端版数据…", kSecondButton},
        {"choice: cancel", true, false, "继续", kThirdButton},
        {"choice: other folder, panel dismissed", false, true, "继续", kSecondButton},
        {"review: cancel", true, false, "导入", kSecondButton},
        {"replace: cancel", false, true, "取消", kFirstButton},
        {"blocked: cancel", false, true, "重新检查", kSecondButton, true},
        {"not a terminal folder: cancel", false, true, "选择其他文件夹…", kSecondButton, false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.desktopData)
            fixture({"desktop", dataDir_.string()});
        if (c.running) {
            std::ofstream(terminal_ / "var/larkspire.pid") << ::getpid();
            terminalDigest_ = digest(terminal_);
        }
        const std::string before = c.desktopData ? digest(dataDir_) : "";
        bool asked = false;
        ui_->respond = [&](const ImportAlert& a) {
            if (!a.buttons.empty() && a.buttons[0] == c.dialog) {
                asked = true;
                return c.response;
            }
            // The choice dialog offers another folder when the case picks one.
            if (c.pickNotTerminal && !a.buttons.empty() && a.buttons[0] == "继续")
                return kSecondButton;
            return kFirstButton;
        };
        if (c.pickNotTerminal)
            ui_->folder = home_.string();
        ASSERT_EQ(runCoordinator(c.firstRun), Outcome::cancelled);
        EXPECT_TRUE(asked);
        EXPECT_EQ(std::count(trace_.steps.begin(), trace_.steps.end(), "stop"), 0);
        EXPECT_EQ(std::count(trace_.steps.begin(), trace_.steps.end(), "start"), 0);
        ASSERT_FALSE(logs_.empty());
        EXPECT_EQ(logs_.back(), "[desktop] 导入终端版数据：取消");
        if (c.desktopData)
            EXPECT_EQ(digest(dataDir_), before);
        else
            EXPECT_FALSE(fs::exists(dataDir_));
        expectNoImportEntries();
        EXPECT_TRUE(beside(".before-import-").empty());
        EXPECT_EQ(digest(terminal_), terminalDigest_);
    }
}

TEST_F(EndToEnd, ReplacingDesktopDataKeepsItBesideAndItsOwnSettings) {
    fixture({"desktop", dataDir_.string()});
    const std::string before = digest(dataDir_);
    ui_->respond = [](const ImportAlert& a) {
        // The second button confirms the replacement. The first button on every other alert also
        // declines the secrets, which the checks on the settings file rely on.
        return a.title == "替换桌面版现有的数据？" ? kSecondButton : kFirstButton;
    };
    ASSERT_EQ(runCoordinator(false), Outcome::imported);
    const auto backups = beside(".before-import-");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(digest(backups[0]), before);  // the old data, whole
    EXPECT_EQ(count(dataDir_, "watchlist"), 3);
    const std::string env = envText(dataDir_);
    // The desktop's own key has to survive although the whole directory was replaced, so the
    // settings are merged and not simply taken from the source.
    EXPECT_NE(env.find("DEEPSEEK_API_KEY=desk-secret"), std::string::npos);
    EXPECT_EQ(env.find("OPENAI_API_KEY"), std::string::npos);  // secrets not asked for
    EXPECT_TRUE(fs::exists(dataDir_ / "desktop-update/state.json"));
    EXPECT_TRUE(fs::exists(dataDir_ / "desktop.port"));
    const std::string finished = trace_.alerts.back().text;
    EXPECT_NE(finished.find("终端版的密钥没有导入；桌面版原有的密钥（模型）和模型选择继续使用。"),
              std::string::npos)
        << finished;
    EXPECT_NE(finished.find("导入前桌面版的数据保留在 ~/.local/share/Larkspire.before-import-"),
              std::string::npos);
    expectNoImportEntries();
    EXPECT_EQ(digest(terminal_), terminalDigest_);
}

TEST_F(EndToEnd, BlockedThenCheckedAgain) {
    // The terminal edition runs: its pid file names a live process (ours).
    std::ofstream(terminal_ / "var/larkspire.pid") << ::getpid();
    terminalDigest_ = digest(terminal_);
    // The counter is shared because the callback is stored in ui_, a member that outlives this
    // test body.
    auto blockedSeen = std::make_shared<int>(0);
    ui_->respond = [this, blockedSeen](const ImportAlert& a) {
        if (a.title == "请先退出终端版 Larkspire") {
            ++*blockedSeen;
            fs::remove(terminal_ / "var/larkspire.pid");  // the user stops it, then checks again
        }
        // For the blocked alert the first button means checking again. Since the pid file is
        // already gone by then, the second check passes, and the alert must have appeared exactly
        // once.
        return kFirstButton;
    };
    ASSERT_EQ(runCoordinator(false), Outcome::imported);
    EXPECT_EQ(*blockedSeen, 1);
    const ImportAlert* blocked = nullptr;
    for (const auto& a : trace_.alerts) {
        if (a.title == "请先退出终端版 Larkspire")
            blocked = &a;
    }
    ASSERT_NE(blocked, nullptr);
    EXPECT_NE(blocked->text.find("· 终端版 Larkspire 正在运行（进程 " + std::to_string(::getpid()) +
                                 "）"),
              std::string::npos);
    EXPECT_NE(blocked->text.find("\n1. "), std::string::npos);
    EXPECT_EQ(count(dataDir_, "watchlist"), 3);
}

TEST_F(EndToEnd, ListenerOnTheTerminalPortBlocksUnlessItIsOurOwnBackend) {
    platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener.valid());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    platform::removeTree(terminal_);
    fixture({"terminal", terminal_.string(), port});

    const std::vector<std::string> inspect{"inspect", "--source", terminal_.string(), "--target",
                                           dataDir_.string()};
    ImportResult blocked = command(inspect);
    ASSERT_TRUE(blocked.ok());
    auto report = ImportJSON::decode<ImportReport>(blocked.data());
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->blocked);
    ASSERT_EQ(report->reasons.size(), 1u);
    EXPECT_EQ(report->reasons[0].kind, "port");
    EXPECT_FALSE(report->howToStop.empty());
    // The same port answered by the desktop's own backend does not count.
    std::vector<std::string> own = inspect;
    own.insert(own.end(), {"--own-port", port});
    report = ImportJSON::decode<ImportReport>(command(own).data());
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->blocked);
    // prepare refuses while it is blocked.
    EXPECT_EQ(prepare().failure().code, "blocked");
    expectNoImportEntries();
}

TEST_F(EndToEnd, DiskFullStopsBeforeAnythingIsWritten) {
    // With 1000 bytes reported as free the need cannot be met, and the message has to show the
    // amount as less than 1 MB instead of rounding it to 0.
    controls({{"free_bytes", 1000}});
    ASSERT_EQ(runCoordinator(false), Outcome::failed);
    ASSERT_EQ(trace_.alerts.size(), 2u);
    EXPECT_EQ(trace_.alerts[1].title, "无法导入");
    EXPECT_EQ(trace_.alerts[1].text.rfind("磁盘空间不足：导入约需 ", 0), 0u)
        << trace_.alerts[1].text;
    EXPECT_NE(trace_.alerts[1].text.find("可用空间只有 不到 1 MB。"), std::string::npos);
    // The data directory did not exist before, so its absence shows that the check ran ahead of
    // the first write to it.
    EXPECT_FALSE(fs::exists(dataDir_));
    expectNoImportEntries();
}

TEST_F(EndToEnd, CancelledPrepareLeavesNoStagingAndNoJournal) {
    fixture({"desktop", dataDir_.string()});
    const std::string before = digest(dataDir_);
    // The delay stretches the copy, so that it is still running when the cancel from the panel
    // callback reaches the program.
    controls({{"progress_delay", 0.2}});
    ui_->respond = [](const ImportAlert& a) {
        return a.title == "替换桌面版现有的数据？" ? kSecondButton : kFirstButton;
    };
    bool pressed = false;
    std::size_t alertsAtPress = 0;
    ui_->onPanelUpdate = [&](FakePanel& panel, const std::string& text) {
        // The flag limits this to one press, although the panel may be updated again before the
        // program stops.
        if (!pressed && text.find("个文件）") != std::string::npos) {  // copying has begun
            pressed = true;
            alertsAtPress = trace_.alerts.size();
            panel.pressCancel();
        }
    };
    ASSERT_EQ(runCoordinator(false), Outcome::cancelled);
    EXPECT_TRUE(pressed);
    EXPECT_EQ(trace_.alerts.size(), alertsAtPress);  // no dialog after the cancel
    expectNoImportEntries();
    EXPECT_EQ(digest(dataDir_), before);
    EXPECT_TRUE(beside(".before-import-").empty());
    EXPECT_EQ(digest(terminal_), terminalDigest_);
}

// The terminal folder goes (moved away, its disk unplugged) while the copy
// runs: a clear answer, and nothing of the import is left.
TEST_F(EndToEnd, SourceThatDisappearsMidCopyFailsClearlyAndLeavesNothing) {
    fixture({"desktop", dataDir_.string()});
    const std::string before = digest(dataDir_);
    // The program holds at its first progress event, before it reads the
    // source's files, until the folder is gone.
    const fs::path gate = root_ / "source-removed";
    controls({{"progress_gate", gate.string()}});
    bool removed = false;
    ImportResult r =
        command({"prepare", "--source", terminal_.string(), "--target", dataDir_.string()},
                [&](const ImportEvent& e) {
                    if (!removed && e.asProgress()) {
                        removed = true;
                        platform::removeTree(terminal_);
                        std::ofstream(gate) << "";
                    }
                });
    ASSERT_TRUE(removed);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure().code, "not_found");
    EXPECT_NE(r.failure().message.find("~/Downloads/larkspire-terminal"), std::string::npos)
        << r.failure().message;
    EXPECT_NE(r.failure().message.find("原来的数据没有改动。"), std::string::npos);
    expectNoImportEntries();
    EXPECT_EQ(digest(dataDir_), before);
}

TEST_F(EndToEnd, ProgressEventsCoverTheCopy) {
    std::vector<ImportEvent> events;
    ImportResult r = prepare();
    ASSERT_TRUE(r.ok()) << r.failure().message;
    // Rolling back a prepared import that was not committed must clear all traces, or the second
    // prepare below would be refused as unfinished.
    ASSERT_TRUE(target("rollback").ok());
    expectNoImportEntries();
    r = command({"prepare", "--source", terminal_.string(), "--target", dataDir_.string()},
                [&](const ImportEvent& e) { events.push_back(e); });
    ASSERT_TRUE(r.ok());
    const ImportEvent::Progress* last = nullptr;
    int phases = 0;
    for (const auto& e : events) {
        if (e.asPhase())
            ++phases;
        // The last progress event wins. The pointer into the vector stays valid because no events
        // are added after the command has answered.
        if (e.asProgress())
            last = e.asProgress();
    }
    EXPECT_GE(phases, 3);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->done, last->total);
    EXPECT_EQ(last->files, last->filesTotal);
    // The file big.bin alone has 3 × 1048576 = 3145728 bytes, so the total has to be larger once
    // the database and the other files are counted.
    EXPECT_GT(last->total, 3 * 1048576);
}

// For every point where the program can die while it changes the user's
// files, the recovery at the next launch leaves the data directory either the
// complete old data or the complete imported data, never mixed, and the source
// as it was. A row may also have the backend started again on what the failed
// commit left (as the coordinator does) and the recovery itself killed once.
TEST_F(EndToEnd, CrashDuringImportIsRecoveredWhole) {
    enum class Layout { desktopData, firstRun, symlinked };
    struct Case {
        Layout layout;
        const char* point;  // where prepare or commit dies
        // The backend started again on what was left: after the failed commit,
        // or, with a recovery point, after the failed recovery (the launch goes on).
        bool backendRestarted = false;
        const char* recoverPoint = nullptr;  // where the first recovery dies
    };
    std::vector<Case> cases;
    const char* points[] = {"prepare:preparing", "prepare:copying",   "prepare:copied",
                            "prepare:prepared",  "commit:committing", "commit:after-backup",
                            "commit:after-swap", "commit:committed"};
    for (Layout layout : {Layout::desktopData, Layout::firstRun, Layout::symlinked}) {
        for (const char* point : points)
            cases.push_back({layout, point});
    }
    for (const char* point :
         {"commit:committing", "commit:after-backup", "commit:after-swap", "commit:committed"}) {
        cases.push_back({Layout::desktopData, point, true});
        cases.push_back({Layout::firstRun, point, true});
    }
    for (const char* point : {"commit:after-swap", "commit:committed"}) {
        for (const char* again : {"restore:restoring", "restore:moving-imported",
                                  "restore:moved-imported", "restore:moved-back"}) {
            cases.push_back({Layout::desktopData, point, false, again});
            cases.push_back({Layout::symlinked, point, false, again});
        }
    }
    cases.push_back({Layout::desktopData, "commit:after-backup", false, "restore:restoring"});
    cases.push_back({Layout::desktopData, "commit:after-backup", true, "restore:restoring"});
    cases.push_back({Layout::desktopData, "commit:after-swap", true, "restore:moved-imported"});
    cases.push_back({Layout::desktopData, "commit:after-swap", true, "restore:moved-back"});
    cases.push_back({Layout::firstRun, "commit:after-swap", true, "restore:moved-imported"});
    cases.push_back({Layout::symlinked, "commit:committed", true, "restore:moved-imported"});

    for (const Case& c : cases) {
        const std::string point = c.point;
        SCOPED_TRACE(point +
                     (c.layout == Layout::firstRun    ? " (first run)"
                      : c.layout == Layout::symlinked ? " (symlinked)"
                                                      : "") +
                     (c.backendRestarted ? " + backend restarted" : "") +
                     (c.recoverPoint ? std::string(" + recover killed at ") + c.recoverPoint : ""));
        TearDown();
        SetUp();
        // Where the data really lies; the kept-aside copies go beside it.
        fs::path real = dataDir_;
        if (c.layout == Layout::symlinked) {
            real = root_ / "store/data";
            fs::create_directories(real.parent_path());
            fs::create_directory_symlink(real, dataDir_);
        }
        if (c.layout != Layout::firstRun)
            fixture({"desktop", real.string()});
        const std::string before = fs::exists(real) ? digest(real) : "";
        const auto besideReal = [&](const std::string& infix) {
            std::vector<fs::path> out;
            for (const auto& e : fs::directory_iterator(real.parent_path())) {
                if (e.path().filename().string().find(infix) != std::string::npos)
                    out.push_back(e.path());
            }
            return out;
        };

        controls({{"kill_at", point}});
        ImportResult prepared = prepare();
        if (point.rfind("prepare:", 0) != 0) {
            ASSERT_TRUE(prepared.ok()) << prepared.failure().message;
            ImportResult committed = target("commit");
            ASSERT_FALSE(committed.ok());
            EXPECT_EQ(committed.failure().code, "crashed");
        } else {
            ASSERT_FALSE(prepared.ok());
            EXPECT_EQ(prepared.failure().code, "crashed");
        }
        EXPECT_TRUE(fs::exists(core::ImportPaths::journal(dataDir_)));
        controls(Json::object());
        auto runner =
            ImportCoordinator::makeRunner(newWorkDir(), core::BundlePaths::python(), environment());
        if (c.recoverPoint) {
            controls({{"kill_at", c.recoverPoint}});
            ImportResult killed = runner->runSync({"recover", "--target", dataDir_.string()});
            controls(Json::object());
            ASSERT_FALSE(killed.ok());
            EXPECT_EQ(killed.failure().code, "crashed");
        }
        if (c.backendRestarted) {
            // What a backend start does first, its data directory and a runtime
            // file, and then the user's new work in whatever data it found.
            fs::create_directories(real);
            std::ofstream(real / "desktop.port") << "9000\n";
            if (fs::exists(real / "larkspire.db"))
                fixture({"touch", real.string()});
        }
        const bool swapped = point == "commit:after-swap" || point == "commit:committed";
        const std::string again = c.recoverPoint ? c.recoverPoint : "";
        // Where the backend started: the imported data was not in the data folder,
        // and whether the old data lay aside.
        const bool importOut =
            !swapped || again == "restore:moved-imported" || again == "restore:moved-back";
        const bool oldAside = c.layout != Layout::firstRun && again != "restore:moved-back" &&
                              (point == "commit:after-backup" || swapped);
        // The old data lay aside and the backend made a new folder in its place.
        const bool newFolder = c.backendRestarted && importOut && oldAside;
        // The backend ran on the imported data and new work went into it.
        const bool usedImport = c.backendRestarted && !importOut;
        const std::string atRecovery = fs::exists(real) ? digest(real) : "";

        // The launch recovery: synchronously, as the application runs it.
        ImportResult recovered = runner->runSync({"recover", "--target", dataDir_.string()});
        ASSERT_TRUE(recovered.ok()) << recovered.failure().message;
        const auto answer = ImportJSON::recoverAnswer(recovered.data());
        if (c.layout == Layout::symlinked) {
            ASSERT_TRUE(fs::is_symlink(dataDir_));
            EXPECT_EQ(fs::read_symlink(dataDir_), real);
        }
        if (usedImport) {
            // The imported data with the new work stays where it is; the old data
            // lies whole beside it (none on a first run, and nothing to tell).
            // (Reading the databases may add SQLite's own side files.)
            EXPECT_EQ(count(real, "watchlist"), 4);
            EXPECT_EQ(count(real, "reports"), 4);
            EXPECT_TRUE(fs::exists(real / "files/big.bin"));
            const auto backups = besideReal(".before-import-");
            if (c.layout == Layout::firstRun) {
                EXPECT_EQ(answer.kind, ImportJSON::RecoverAnswer::Kind::nothing);
                EXPECT_TRUE(backups.empty());
            } else {
                EXPECT_EQ(answer.kind, ImportJSON::RecoverAnswer::Kind::recoveredBesideNewData);
                ASSERT_EQ(backups.size(), 1u);
                EXPECT_EQ(digest(backups[0]), before);
            }
        } else if (newFolder) {
            // Nothing is swapped and nothing claimed: the new folder stays, the
            // old data lies whole beside it and the answer says where.
            EXPECT_EQ(answer.kind, ImportJSON::RecoverAnswer::Kind::recoveredBesideNewData);
            EXPECT_EQ(digest(real), atRecovery);
            const auto backups = besideReal(".before-import-");
            ASSERT_EQ(backups.size(), 1u);
            EXPECT_EQ(digest(backups[0]), before);
            const std::string backup = backups[0].string();
            EXPECT_EQ(answer.backupShown, backup.rfind(home_.string() + "/", 0) == 0
                                              ? "~" + backup.substr(home_.string().size())
                                              : backup);
        } else {
            EXPECT_EQ(answer.kind, ImportJSON::RecoverAnswer::Kind::recovered);
            // The complete old data, never mixed; where the swap had not happened,
            // as the restarted backend left it.
            const std::string expected = c.backendRestarted && importOut ? atRecovery : before;
            if (expected.empty()) {
                EXPECT_FALSE(fs::exists(real));  // as before the import: nothing
            } else {
                ASSERT_TRUE(fs::is_directory(real));
                EXPECT_EQ(digest(real), expected);
            }
            EXPECT_TRUE(besideReal(".before-import-").empty());
        }
        expectNoImportEntries();
        const auto kept = besideReal(".import-unfinished-");
        if (swapped && !usedImport) {
            // The imported copy that had been switched in is kept, whole.
            ASSERT_EQ(kept.size(), 1u);
            ASSERT_TRUE(answer.keptShown.has_value());
            EXPECT_EQ(count(kept[0], "watchlist"), 3);
            EXPECT_EQ(count(kept[0], "reports"), 4);
        } else {
            EXPECT_TRUE(kept.empty());
        }
        EXPECT_EQ(digest(terminal_), terminalDigest_);
        // A second recovery finds nothing to do.
        EXPECT_EQ(ImportJSON::recoverAnswer(
                      runner->runSync({"recover", "--target", dataDir_.string()}).data())
                      .kind,
                  ImportJSON::RecoverAnswer::Kind::nothing);
    }
}

TEST_F(EndToEnd, RecoverKeepsBothWhenImportedDataWasUsedSince) {
    fixture({"desktop", dataDir_.string()});
    const std::string before = digest(dataDir_);
    ASSERT_TRUE(prepare().ok());
    ASSERT_TRUE(target("commit").ok());
    // This change decides the outcome. Without it, as the crash test shows, recovery would put the
    // old data back; now that would lose what was written since.
    fixture({"touch", dataDir_.string()});  // the backend wrote new data on the imported copy
    ImportResult recovered = target("recover");
    ASSERT_TRUE(recovered.ok());
    const auto answer = ImportJSON::recoverAnswer(recovered.data());
    EXPECT_EQ(answer.kind, ImportJSON::RecoverAnswer::Kind::recoveredBesideNewData);
    EXPECT_EQ(answer.backupShown.rfind("~/.local/share/Larkspire.before-import-", 0), 0u)
        << answer.backupShown;
    // Three imported rows plus the one added by "touch" make 4.
    EXPECT_EQ(count(dataDir_, "watchlist"), 4);  // the imported data with its new row stays
    const auto backups = beside(".before-import-");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(digest(backups[0]), before);
    expectNoImportEntries();
}

TEST_F(EndToEnd, RollbackAfterCommitRestoresTheOldData) {
    fixture({"desktop", dataDir_.string()});
    const std::string before = digest(dataDir_);
    ASSERT_TRUE(prepare().ok());
    ASSERT_TRUE(target("commit").ok());
    ASSERT_TRUE(target("rollback").ok());
    // The backup is moved back into place rather than copied, so the digest matches and no backup
    // folder remains.
    EXPECT_EQ(digest(dataDir_), before);
    EXPECT_TRUE(beside(".before-import-").empty());
    expectNoImportEntries();
    // Commands out of order answer with a failure and change nothing.
    EXPECT_EQ(target("commit").failure().code, "not_prepared");
    EXPECT_EQ(target("finish").failure().code, "not_committed");
    EXPECT_EQ(digest(dataDir_), before);
}

TEST_F(EndToEnd, InterruptedRollbackIsFinishedByTheNextRecover) {
    // Both points lie inside the rollback: the first after the imported data was moved away, the
    // second after the old data was moved back. Recovery has to finish from either state and reach
    // the same result.
    for (const char* point : {"restore:moved-imported", "restore:moved-back"}) {
        SCOPED_TRACE(point);
        TearDown();
        SetUp();
        fixture({"desktop", dataDir_.string()});
        const std::string before = digest(dataDir_);
        ASSERT_TRUE(prepare().ok());
        ASSERT_TRUE(target("commit").ok());
        controls({{"kill_at", point}});
        EXPECT_EQ(target("rollback").failure().code, "crashed");
        controls(Json::object());
        // A new import is refused until the unfinished one is settled.
        EXPECT_EQ(prepare().failure().code, "unfinished");
        ImportResult recovered = target("recover");
        ASSERT_TRUE(recovered.ok()) << recovered.failure().message;
        EXPECT_EQ(ImportJSON::recoverAnswer(recovered.data()).kind,
                  ImportJSON::RecoverAnswer::Kind::recovered);
        EXPECT_EQ(digest(dataDir_), before);
        EXPECT_TRUE(beside(".before-import-").empty());
        EXPECT_TRUE(
            beside(".import-unfinished-").empty());  // the rollback had chosen to drop the copy
        expectNoImportEntries();
    }
}

TEST_F(EndToEnd, RecoverWaitsForACommandStillHoldingItsLock) {
    fixture({"desktop", dataDir_.string()});
    ASSERT_TRUE(prepare().ok());
    // Another command holds the lock beside the data directory.
    const fs::path lock = dataDir_.parent_path() / ".Larkspire.import.lock";
    platform::UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::flock(fd.get(), LOCK_EX), 0);
    auto runner =
        ImportCoordinator::makeRunner(newWorkDir(), core::BundlePaths::python(), environment());
    std::optional<ImportResult> result;
    runner->run({"recover", "--target", dataDir_.string()}, nullptr,
                [&](ImportResult r) { result = std::move(r); });
    platform::MainQueue::runUntil([&] { return result.has_value(); }, 1500ms);
    EXPECT_FALSE(result.has_value());
    EXPECT_TRUE(fs::exists(core::ImportPaths::staging(dataDir_)));
    fd.reset();
    platform::MainQueue::runUntil([&] { return result.has_value(); }, 30s);
    ASSERT_TRUE(result && result->ok());
    expectNoImportEntries();
}

TEST_F(EndToEnd, SymlinkedDataDirectorySwapsTheRealFolderAndKeepsTheLink) {
    const fs::path real = root_ / "store/data";
    fs::create_directories(real.parent_path());
    fixture({"desktop", real.string()});
    const std::string before = digest(real);
    fs::create_directory_symlink(real, dataDir_);
    ASSERT_TRUE(prepare().ok());
    // The journal stays beside the link, under the link's name.
    EXPECT_TRUE(fs::exists(dataDir_.parent_path() / ".Larkspire.import-journal.json"));
    ASSERT_TRUE(target("commit").ok());
    ASSERT_TRUE(target("finish").ok());
    EXPECT_TRUE(fs::is_symlink(dataDir_));
    EXPECT_EQ(fs::read_symlink(dataDir_), real);
    EXPECT_EQ(count(real, "watchlist"), 3);
    std::vector<fs::path> backups;
    for (const auto& e : fs::directory_iterator(real.parent_path())) {
        if (e.path().filename().string().rfind("Larkspire.before-import-", 0) == 0)
            backups.push_back(e.path());
    }
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(digest(backups[0]), before);
    expectNoImportEntries();
    // The lock file of the application follows the resolved path.
    EXPECT_EQ(core::ImportPaths::lockFile(dataDir_), real.parent_path() / ".data.desktop.lock");
}

TEST_F(EndToEnd, ProgramAnswersEveryFaultWithAResultLine) {
    // One faulty call: the test controls in force, the command line, and the failure code the
    // runner must report for it.
    struct Case {
        const char* name;
        Json controls;
        std::vector<std::string> arguments;
        const char* code;
    };
    const std::string d = dataDir_.string();
    // The last two rows concern the answer's form. An exit status of 0 without a result line still
    // counts as "crashed", and any text after the result line spoils the answer and gives
    // "internal".
    const Case cases[] = {
        {"usage", Json::object(), {"detect"}, "usage"},
        {"unknown command", Json::object(), {"explode", "--target", d}, "usage"},
        {"relative target", Json::object(), {"detect", "--target", "relative"}, "usage"},
        {"missing source",
         Json::object(),
         {"inspect", "--source", (root_ / "nowhere").string(), "--target", d},
         "not_found"},
        {"not a terminal edition",
         Json::object(),
         {"inspect", "--source", home_.string(), "--target", d},
         "not_found"},
        {"injected failure",
         {{"inspect", {{"fail", {{"error", "permission"}, {"message", "不许"}}}}}},
         {"inspect", "--source", terminal_.string(), "--target", d},
         "permission"},
        {"silent exit", {{"detect", {{"exit", 0}}}}, {"detect", "--target", d}, "crashed"},
        {"text after the answer",
         {{"detect", {{"lines_after", {"done."}}}}},
         {"detect", "--target", d},
         "internal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        controls(c.controls);
        ImportResult r = command(c.arguments);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.failure().code, c.code) << r.failure().message;
        // Each failure must carry a message as well as its code, even where the program itself
        // said nothing.
        EXPECT_FALSE(r.failure().message.empty());
    }
    // The data directory itself as the source.
    controls(Json::object());
    fs::create_directories(dataDir_);
    // A real terminal edition is built inside the data directory, since otherwise the command
    // would answer "not_found" before comparing the two paths.
    fixture({"terminal", dataDir_.string()});
    EXPECT_EQ(command({"inspect", "--source", dataDir_.string(), "--target", dataDir_.string()})
                  .failure()
                  .code,
              "same_dir");
}

TEST_F(EndToEnd, CorruptDatabaseIsRefused) {
    {
        std::ofstream(terminal_ / "var/larkspire.db", std::ios::trunc)
            << "this is not a database at all";
    }
    // The write-ahead log belongs to the former database. With it gone, the damaged main file is
    // judged alone. fs::remove does not fail if there is no such file.
    fs::remove(terminal_ / "var/larkspire.db-wal");
    // Taken after the damage, so the final comparison shows that inspecting did not alter or try
    // to repair the broken source.
    terminalDigest_ = digest(terminal_);
    ImportResult r =
        command({"inspect", "--source", terminal_.string(), "--target", dataDir_.string()});
    EXPECT_EQ(r.failure().code, "corrupt") << r.failure().message;
    expectNoImportEntries();
    EXPECT_EQ(digest(terminal_), terminalDigest_);
}

}  // namespace
}  // namespace larkspire::import
