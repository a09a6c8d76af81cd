// The coordinator headless: a recording fake UI and fake application hooks,
// the real runner, and a scripted import program that logs its arguments and
// answers as each test plans.
#include "import/import_coordinator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/import_paths.h"
#include "import/fake_import_ui.h"
#include "import/import_io.h"
#include "platform/json.h"
#include "platform/main_queue.h"
#include "platform/remove_tree.h"

namespace larkspire::import {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = platform::Json;
using Outcome = ImportCoordinator::Outcome;

// A complete inspect answer: no data in the target, no secrets, enough space.
Json reportAnswer() {
    // The default answer to inspect leads through the shortest path: has_data is false, so no
    // replace dialog appears, and secrets is empty, so no question about them. Tests that need
    // another path change the returned object. Its source path is /term, which is also the folder
    // the fake UI picks by default.
    return *platform::parseJson(
        R"({"ok":true,"source":{"path":"/term","shown":"~/term","data_shown":"~/term/var","via":"run.sh"},)"
        R"("blocked":false,"reasons":[],"how_to_stop":[],"target":{"path":"/d","has_data":false,"counts":[]},)"
        R"("settings":[],"secrets":[],"files":{"count":1,"bytes":10,"cache_bytes":0,"db_bytes":10},)"
        R"("disk":{"free":1000,"need":100,"enough":true,"enough_without_cache":true},"counts":[{"label":"自选","n":2}],)"
        R"("warnings":[]})");
}

// The answer to finish. The finished dialog is built from it: source and counts become "已从 ~/term
// 导入：自选 2". An answer with only ok set does not decode as a record, and a row of BackendPhases
// relies on that.
const char* kRecord =
    R"({"ok":true,"source":"~/term","counts":[{"label":"自选","n":2}],"settings":[],"secrets_imported":false,)"
    R"("secrets":[],"warnings":[],"paused":true})";

class Coordinator : public ::testing::Test {
  public:  // rows of the tables below arrange the fixture through a reference
    void SetUp() override {
        platform::MainQueue::bindToCurrentThread();
        std::string pattern = (fs::temp_directory_path() / "import-coordinator-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        dataDir_ = root_ / "share/Larkspire";
        fs::create_directories(root_ / "share");
        fs::create_directories(root_ / "tmp");
        fs::permissions(root_ / "tmp", fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(root_ / "pkg/larkspire/datamove");
        fs::copy_file(fs::path(LARKSPIRE_SOURCE_DIR) / "tests/import/fake_import_program.py",
                      root_ / "pkg/larkspire/datamove/__main__.py");
        plan_ = Json::object();
        plan_["detect"] = {{"answer", {{"ok", true}, {"candidates", Json::array()}}}};
        plan_["inspect"] = {{"answer", reportAnswer()}};
        plan_["finish"] = {{"answer", *platform::parseJson(kRecord)}};
        ui_ = std::make_shared<FakeUI>(trace_);
        ui_->folder = "/term";
    }
    void TearDown() override { platform::removeTree(root_); }

    // Replaces the command's whole step instead of merging into it. The plan reaches the program
    // only when it is written to plan.json, so call this before runImport.
    void plan(const std::string& command, Json step) { plan_[command] = std::move(step); }

    // The closures capture the fixture by pointer, so the fixture has to outlive the coordinator
    // that holds them. State changes happen at once inside a hook, while completions are posted to
    // the queue and arrive on a later turn.
    ImportCoordinator::Hooks hooks() {
        ImportCoordinator::Hooks h;
        h.backendRunning = [this] {
            trace_.steps.push_back("running?");
            return backendRunning_;
        };
        h.backendPort = [this]() -> std::optional<int> {
            // A port is reported only while the backend runs; 8123 is the value the tests then
            // look for after --own-port.
            return backendRunning_ ? std::optional<int>(8123) : std::nullopt;
        };
        h.stopBackend = [this](std::function<void()> done) {
            trace_.steps.push_back("stop");
            backendRunning_ = false;
            // Runs inside the hook, before the completion is posted. A test that calls
            // cancelForQuit here quits while the coordinator is still waiting for the stop to
            // finish.
            if (onStop_)
                onStop_();
            platform::MainQueue::post(done);
        };
        h.startBackend = [this](std::function<void(bool)> done) {
            trace_.steps.push_back("start");
            bool ok = true;
            // Each start takes the next planned result from the front, and an empty list means
            // success. With {false, true} the start on the imported data fails and the start after
            // the rollback succeeds.
            if (!startResults_.empty()) {
                ok = startResults_.front();
                startResults_.erase(startResults_.begin());
            }
            // A failed start leaves the backend marked as not running, so backendPort returns
            // nothing afterwards.
            backendRunning_ = ok;
            // As with onStop_, this runs before the coordinator learns the result, so a quit from
            // here falls into the starting phase.
            if (onStart_)
                onStart_();
            platform::MainQueue::post([done, ok] { done(ok); });
        };
        h.window = [] { return nullptr; };
        h.showRoute = [this](const std::string& route) {
            trace_.steps.push_back("route:" + route);
        };
        h.log = [this](const std::string& line) { logs_.push_back(line); };
        return h;
    }

    // What a test can tell about the end of a run. The outcome stays empty if the run timed out,
    // and scratchLeft starts as true so that an unfilled result fails the tests' checks.
    struct Result {
        std::optional<Outcome> outcome;
        int doneCalls = 0;
        bool scratchLeft = true;
    };

    // Runs one import to its end (bounded).
    Result runImport(bool firstRun) {
        Result result;
        const fs::path scratch = startImport(firstRun, [&result](Outcome outcome) {
            ++result.doneCalls;
            result.outcome = outcome;
        });
        platform::MainQueue::runUntil([&] { return result.outcome.has_value(); }, 30s);
        platform::MainQueue::runFor(100ms);  // nothing may follow the end
        result.scratchLeft = !scratch.empty() && fs::exists(scratch);
        return result;
    }

    // Makes and starts the coordinator; its work folder.
    fs::path startImport(bool firstRun, std::function<void(Outcome)> onDone) {
        std::ofstream(root_ / "plan.json") << plan_.dump();
        ImportCoordinator::Setup setup;
        setup.python = "/usr/bin/python3";
        setup.pythonEnvironment = {{"PYTHONPATH", (root_ / "pkg").string()},
                                   {"FAKE_PLAN", (root_ / "plan.json").string()},
                                   {"FAKE_LOG", (root_ / "argv.log").string()},
                                   {"LC_ALL", "C.UTF-8"}};
        setup.envTemplate = root_ / "larkspire.env.template";
        setup.ui = ui_;
        const fs::path tmp = root_ / "tmp";
        setup.makeWorkDir = [tmp]() -> platform::Expected<fs::path> {
            const fs::path dir = tmp / ("larkspire-import-" + std::to_string(::getpid()));
            fs::create_directory(dir);
            fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
            return dir;
        };
        if (noWorkDir_)
            setup.makeWorkDir = [] {
                return platform::Expected<fs::path>(platform::Error{13, "denied"});
            };
        coordinator_ =
            std::make_unique<ImportCoordinator>(firstRun, dataDir_, hooks(), std::move(setup));
        const fs::path scratch = coordinator_->scratch();
        coordinator_->start(std::move(onDone));
        return scratch;
    }

    // The commands the import program was started with, in order.
    std::vector<Strings> commands() const {
        // Each line of the log is one start of the program, as a JSON array of its arguments. If
        // no program was started the log does not exist, the loop body is skipped and the list is
        // empty, which is what the rows expecting no commands compare with.
        std::vector<Strings> out;
        std::ifstream log(root_ / "argv.log");
        for (std::string line; std::getline(log, line);)
            out.push_back(platform::parseJson(line)->get<Strings>());
        return out;
    }
    // Runs task once the program has started the command (and handles SIGTERM).
    void whenStarted(const std::string& command, std::function<void()> task) {
        // The function reschedules itself, so it refers to itself through a weak pointer; a shared
        // one would form a cycle and never be freed. The owning reference is in polls_, and once
        // that is cleared a pending poll can run but not schedule another.
        auto poll = std::make_shared<std::function<void()>>();
        *poll = [this, command, task, weakPoll = std::weak_ptr<std::function<void()>>(poll)] {
            // The log is read again on every poll, because the program appends to it from another
            // process.
            const Strings names = commandNames();
            if (std::find(names.begin(), names.end(), command) != names.end()) {
                task();
                return;
            }
            if (auto again = weakPoll.lock())
                platform::postDelayed(20ms, *again);
        };
        polls_.push_back(poll);
        platform::postDelayed(20ms, *poll);
    }
    // The first argument of each start is the command, so {"inspect", "--source", "/term", ...}
    // becomes "inspect".
    Strings commandNames() const {
        Strings names;
        for (const Strings& c : commands())
            names.push_back(c.at(0));
        return names;
    }
    // The trace without the panel's own steps and backendRunning queries.
    Strings mainSteps() const {
        Strings out;
        for (const std::string& s : trace_.steps) {
            // rfind with position 0 tests for a prefix. Panel steps and state queries are left out
            // so that the expected lists hold only dialogs, folder choosers, backend stops and
            // starts, and routes.
            if (s.rfind("panel:", 0) != 0 && s != "running?")
                out.push_back(s);
        }
        return out;
    }
    Strings alertTitles() const {
        Strings out;
        for (const ImportAlert& a : trace_.alerts)
            out.push_back(a.title);
        return out;
    }

    // SetUp renews root_, dataDir_, plan_ and ui_ only. The trace, logs, flags, start results and
    // callbacks keep their values, so a test that runs several rows has to reset the ones its rows
    // touch.
    fs::path root_;
    fs::path dataDir_;
    Json plan_;
    Trace trace_;
    std::shared_ptr<FakeUI> ui_;
    Strings logs_;
    bool backendRunning_ = false;
    bool noWorkDir_ = false;
    // Lets a row's onStop_ tell the stop before the commit from the second one, made while
    // restoring.
    bool backendStoppedOnce_ = false;
    std::vector<bool> startResults_;
    std::function<void()> onStop_;
    std::function<void()> onStart_;
    std::unique_ptr<ImportCoordinator> coordinator_;
    // Owns the functions made by whenStarted; without this reference a poll would run once and
    // then stop.
    std::vector<std::shared_ptr<std::function<void()>>> polls_;
};

// Starts the coordinator's own log lines. Lines from the program's standard error carry "[import]
// " instead, so the two can be told apart in logs_.
const std::string kTag = "[desktop] 导入终端版数据：";

// Follows the whole first run with no backend running and no data in the target, and pins the
// exact dialogs, commands, progress texts and log lines.
TEST_F(Coordinator, FirstRunImportFromWelcomeToFinish) {
    plan("prepare",
         {{"events",
           {{{"event", "phase"}, {"text", "正在复制"}},
            {{"event", "progress"}, {"done", 5}, {"total", 0}, {"files", 1}, {"files_total", 2}},
            {{"event", "progress"}, {"done", 50}, {"total", 100}, {"files", 1}, {"files_total", 2}},
            {{"event", "progress"},
             {"done", 150},
             {"total", 100},
             {"files", 2},
             {"files_total", 2}}}},
          {"stderr", "copying a\ncopying b\n"}});
    // Only the finished dialog gets its second button, "前往自动任务", which is what produces the route
    // step at the end of the trace.
    ui_->respond = [](const ImportAlert& a) {
        return a.title == "导入完成" ? kSecondButton : kFirstButton;
    };
    Result r = runImport(true);
    EXPECT_EQ(r.outcome, Outcome::imported);
    EXPECT_EQ(r.doneCalls, 1);
    EXPECT_FALSE(r.scratchLeft);
    // No welcome in the menu path, the welcome first here; the backend is not
    // running, so nothing is stopped before the commit.
    EXPECT_EQ(
        mainSteps(),
        (Strings{
            "alert:欢迎使用 Larkspire 桌面版",
            "folder:选择:选择终端版 Larkspire 的文件夹（里面有 run.sh），或者它的数据文件夹 var",
            "alert:导入终端版数据", "start", "alert:导入完成", "route:#/tasks"}));
    const std::string d = dataDir_.string();
    const std::string t = (root_ / "larkspire.env.template").string();
    // The prepare command has neither --own-port nor --with-secrets here, because no backend runs
    // and the report lists no secrets. The menu test below covers both.
    EXPECT_EQ(commands(), (std::vector<Strings>{
                              {"detect", "--target", d},
                              {"inspect", "--source", "/term", "--target", d},
                              {"prepare", "--source", "/term", "--target", d, "--env-template", t},
                              {"commit", "--target", d},
                              {"finish", "--target", d}}));
    // Escape answers the welcome's "全新开始"; the finished dialog has no Escape.
    EXPECT_EQ(trace_.alerts[0].buttons, (Strings{"导入终端版数据…", "全新开始"}));
    // The index counts from zero, so 1 is the second button, "全新开始".
    EXPECT_EQ(trace_.alerts[0].escapeButton, 1u);
    EXPECT_EQ(trace_.alerts[2].buttons, (Strings{"好", "前往自动任务"}));
    EXPECT_EQ(trace_.alerts[2].escapeButton, std::nullopt);
    EXPECT_EQ(trace_.alerts[2].text.rfind("已从 ~/term 导入：自选 2\n", 0), 0u);
    // Progress: indeterminate until a total of at least 1, the raw fraction
    // otherwise (the panel clamps it), and never cancellable once switching.
    std::vector<std::optional<double>> fractions;
    Strings texts;
    for (const auto& u : trace_.panelUpdates) {
        fractions.push_back(u.fraction);
        texts.push_back(u.text);
    }
    // The first two texts and the last two come from the coordinator's own phases; the four
    // between them follow the planned events. A byte count above zero but under one megabyte reads
    // "不到 1 MB", while a total of zero reads "0 MB".
    EXPECT_EQ(texts, (Strings{"正在读取终端版的数据…", "正在准备…", "正在复制",
                              "正在复制 不到 1 MB / 0 MB（1/2 个文件）",
                              "正在复制 不到 1 MB / 不到 1 MB（1/2 个文件）",
                              "正在复制 不到 1 MB / 不到 1 MB（2/2 个文件）",
                              "正在切换到导入的数据…", "正在启动…"}));
    // The planned events give the middle values: 5 of 0 has no fraction, 50 of 100 gives 0.5, and
    // 150 of 100 gives 1.5. The phases have none.
    EXPECT_EQ(fractions, (std::vector<std::optional<double>>{std::nullopt, std::nullopt,
                                                             std::nullopt, std::nullopt, 0.5, 1.5,
                                                             std::nullopt, std::nullopt}));
    // Index 2 is the copying phase, while 6 and 7 are switching to the new data and starting on
    // it.
    EXPECT_TRUE(trace_.panelUpdates[2].cancellable);
    EXPECT_FALSE(trace_.panelUpdates[6].cancellable);
    EXPECT_FALSE(trace_.panelUpdates[7].cancellable);
    // The program's two lines of standard error are logged between the preparation and the end,
    // one entry per line.
    EXPECT_EQ(logs_, (Strings{kTag + "开始（首次启动）", kTag + "准备（不含密钥）",
                              "[import] copying a", "[import] copying b", kTag + "完成"}));
}

// The longest path of dialogs: a choice between candidates, the review, the replace question and
// the question about secrets, with a backend that has to be stopped before the commit.
TEST_F(Coordinator, MenuImportWithRunningBackendPassesItsPortAndStopsIt) {
    backendRunning_ = true;
    plan("detect",
         {{"answer",
           {{"ok", true},
            {"candidates",
             {{{"path", "/other"}, {"shown", "~/o"}, {"modified", "m"}, {"db_bytes", 1}},
              {{"path", "/cand"}, {"shown", "~/c"}, {"modified", "m"}, {"db_bytes", 1}}}}}}});
    Json report = reportAnswer();
    report["target"]["has_data"] = true;
    report["secrets"] = {{{"name", "K"}, {"category", "模型"}}};
    plan("inspect", {{"answer", report}});
    // Counts from zero, so 1 picks /cand, the second candidate. The fake passes it on only for
    // alerts that offer choices.
    ui_->choice = 1;
    // In the replace and secrets dialogs the first button is the refusal, so agreeing takes the
    // second one.
    ui_->respond = [](const ImportAlert& a) {
        if (a.title == "替换桌面版现有的数据？")
            return kSecondButton;
        if (a.title.find("密钥") != std::string::npos)
            return kSecondButton;
        return kFirstButton;
    };
    Result r = runImport(false);
    EXPECT_EQ(r.outcome, Outcome::imported);
    // The first two alerts share a title: one offers the candidates, the other is the review of
    // the chosen one.
    EXPECT_EQ(alertTitles(), (Strings{"导入终端版数据", "导入终端版数据", "替换桌面版现有的数据？",
                                      "要一并导入 1 项密钥吗？", "导入完成"}));
    EXPECT_EQ(trace_.alerts[0].choices.size(), 2u);
    EXPECT_EQ(trace_.alerts[0].escapeButton, 2u);
    EXPECT_EQ(trace_.alerts[2].buttons, (Strings{"取消", "替换"}));
    EXPECT_EQ(trace_.alerts[2].escapeButton, std::nullopt);
    EXPECT_EQ(trace_.alerts[3].buttons, (Strings{"不导入", "一并导入"}));
    const std::string d = dataDir_.string();
    const std::string t = (root_ / "larkspire.env.template").string();
    auto c = commands();
    ASSERT_EQ(c.size(), 5u);
    // Inspect gets the chosen candidate, /cand, but prepare below gets /term, the path in the
    // report's source. The source for the copy is thus taken from the inspect answer and not from
    // the choice.
    EXPECT_EQ(c[1], (Strings{"inspect", "--source", "/cand", "--target", d, "--own-port", "8123"}));
    EXPECT_EQ(c[2], (Strings{"prepare", "--source", "/term", "--target", d, "--env-template", t,
                             "--own-port", "8123", "--with-secrets"}));
    EXPECT_EQ(mainSteps(), (Strings{"alert:导入终端版数据", "alert:导入终端版数据",
                                    "alert:替换桌面版现有的数据？", "alert:要一并导入 1 项密钥吗？",
                                    "stop", "start", "alert:导入完成"}));
    // The log line names both decisions, to take the secrets and to replace the existing data.
    EXPECT_EQ(logs_[1], kTag + "准备（含密钥，替换现有数据）");
}

// One row per way the import ends (the quit table and its neighbours).
TEST_F(Coordinator, EndsWithoutTouchingTheBackend) {
    // A row's arrange step runs on a fresh fixture just before the import. The titles and commands
    // are complete lists, so an additional dialog or command fails the row.
    struct Row {
        const char* name;
        bool firstRun;
        std::function<void(Coordinator&)> arrange;
        Outcome outcome;
        Strings titles;
        Strings commands;
    };
    const Row rows[] = {
        {"welcome answered 全新开始",
         true,
         [](Coordinator& t) { t.ui_->respond = [](const ImportAlert&) { return kSecondButton; }; },
         Outcome::cancelled,
         {"欢迎使用 Larkspire 桌面版"},
         {}},
        {"folder panel dismissed",
         false,
         [](Coordinator& t) { t.ui_->folder.reset(); },
         Outcome::cancelled,
         {},
         {"detect"}},
        {"review cancelled",
         false,
         [](Coordinator& t) { t.ui_->respond = [](const ImportAlert&) { return kSecondButton; }; },
         Outcome::cancelled,
         {"导入终端版数据"},
         {"detect", "inspect"}},
        {"replace refused",
         false,
         [](Coordinator& t) {
             Json report = reportAnswer();
             report["target"]["has_data"] = true;
             t.plan("inspect",
                    {{"answer", report}});  // the replace dialog's first button is "取消"
         },
         Outcome::cancelled,
         {"导入终端版数据", "替换桌面版现有的数据？"},
         {"detect", "inspect"}},
        {"failure without another folder",
         false,
         [](Coordinator& t) {
             // The program ends with a status and no planned answer, which has to count as a
             // failure.
             t.plan("inspect", {{"exit", 3}});
         },
         Outcome::failed,
         {"无法导入"},
         {"detect", "inspect"}},
        {"retryable failure, then cancel",
         false,
         [](Coordinator& t) {
             t.plan("inspect",
                    {{"answer", {{"ok", false}, {"error", "same_dir"}, {"message", "同一个"}}}});
             // The second button declines to pick another folder, so this ends as cancelled,
             // although the alert reported a failure.
             t.ui_->respond = [](const ImportAlert&) { return kSecondButton; };
         },
         Outcome::cancelled,
         {"无法导入"},
         {"detect", "inspect"}},
        {"unreadable report",
         false,
         [](Coordinator& t) {
             // The answer says ok but lacks the report's fields, so it can't be decoded and is
             // treated as a failure.
             t.plan("inspect", {{"answer", {{"ok", true}}}});
         },
         Outcome::failed,
         {"无法导入"},
         {"detect", "inspect"}},
        {"blocked, checked again, cancelled",
         false,
         [](Coordinator& t) {
             Json report = reportAnswer();
             report["blocked"] = true;
             report["reasons"] = {{{"kind", "pid"}, {"text", "在运行"}}};
             t.plan("inspect", {{"answer", report}});
             // The counter is shared because the response is stored in a std::function, and copies
             // of that must count together. The first alert gets "check again", which starts the
             // second inspect, and the second alert gets the cancel.
             auto n = std::make_shared<int>(0);
             t.ui_->respond = [n](const ImportAlert&) {
                 return (*n)++ == 0 ? kFirstButton : kSecondButton;
             };
         },
         Outcome::cancelled,
         {"请先退出终端版 Larkspire", "请先退出终端版 Larkspire"},
         {"detect", "inspect", "inspect"}},
        {"detection fails: folder panel without a message",
         false,
         [](Coordinator& t) {
             // A failed detection raises no alert; the run goes on to the folder chooser, which is
             // dismissed here.
             t.plan("detect", {{"answer", {{"ok", false}, {"error", "x"}, {"message", "y"}}}});
             t.ui_->folder.reset();
         },
         Outcome::cancelled,
         {},
         {"detect"}},
        {"preparation fails",
         false,
         [](Coordinator& t) {
             t.plan("prepare",
                    {{"answer", {{"ok", false}, {"error", "disk_full"}, {"message", "磁盘满了"}}}});
         },
         Outcome::failed,
         {"导入终端版数据", "导入没有完成"},
         {"detect", "inspect", "prepare"}},
        {"no work folder: every command fails to launch",
         false,
         [](Coordinator& t) { t.noWorkDir_ = true; },
         Outcome::failed,
         {"无法导入"},
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The tree must go before SetUp replaces root_. SetUp also builds a new UI, so a row's
        // answers do not carry over to the next one.
        TearDown();
        trace_ = Trace{};
        logs_.clear();
        noWorkDir_ = false;
        SetUp();
        row.arrange(*this);
        Result r = runImport(row.firstRun);
        EXPECT_EQ(r.outcome, row.outcome);
        EXPECT_EQ(r.doneCalls, 1);
        EXPECT_FALSE(r.scratchLeft);
        EXPECT_EQ(alertTitles(), row.titles);
        EXPECT_EQ(commandNames(), row.commands);
        // Up to and including a failed preparation the backend must be left alone, whichever way
        // the import ends.
        for (const std::string& s : trace_.steps)
            EXPECT_TRUE(s != "stop" && s != "start") << s;
        ASSERT_FALSE(logs_.empty());
        const char* word = row.outcome == Outcome::cancelled ? "取消" : "未完成";
        EXPECT_EQ(logs_.back(), kTag + word);
    }
}

TEST_F(Coordinator, FailureDialogsCarryTheProgramsMessage) {
    plan("prepare", {{"answer", {{"ok", false}, {"error", "disk_full"}, {"message", "磁盘满了"}}}});
    runImport(false);
    ASSERT_EQ(trace_.alerts.size(), 2u);
    // Compares the whole alert: the program's message is shown unchanged, with one button, no
    // Escape button and no choices.
    EXPECT_EQ(
        trace_.alerts[1],
        (ImportAlert{
            ImportAlert::Style::warning, "导入没有完成", "磁盘满了", {"好"}, std::nullopt, {}}));
}

// Detect can't be launched either, but its failure is silent. The one alert therefore comes from
// inspect, after the folder was picked.
TEST_F(Coordinator, LaunchFailureWithoutWorkFolderIsShownAtInspection) {
    noWorkDir_ = true;
    runImport(false);
    ASSERT_EQ(trace_.alerts.size(), 1u);
    EXPECT_EQ(trace_.alerts[0].text.rfind("无法启动导入程序：", 0), 0u) << trace_.alerts[0].text;
    EXPECT_EQ(trace_.alerts[0].buttons, (Strings{"好"}));
}

// Cancels a command that is still running, once in each of the two cancellable stages, and expects
// the run to end without a further dialog.
TEST_F(Coordinator, CancelFromThePanel) {
    struct Row {
        const char* name;
        const char* command;  // the one the panel cancels
        Strings expectedCommands;
    };
    const Row rows[] = {
        {"during inspection", "inspect", {"detect", "inspect"}},
        {"during preparation", "prepare", {"detect", "inspect", "prepare"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        trace_ = Trace{};
        logs_.clear();
        SetUp();
        plan(row.command,
             {{"events", {{{"event", "phase"}, {"text", "工作中"}}}}, {"wait_term", true}});
        const std::string command = row.command;
        // For inspect the trigger is the coordinator's own text, which can appear before the
        // program is running; for prepare it is the phase the program sent. Waiting for the
        // command's log entry makes the cancel hit a running program in both cases.
        ui_->onPanelUpdate = [this, command](FakePanel& panel, const std::string& text) {
            // Press cancel once the command runs.
            if (text == (command == "inspect" ? "正在读取终端版的数据…" : "工作中")) {
                whenStarted(command, [&panel] { panel.pressCancel(); });
            }
        };
        Result r = runImport(false);
        EXPECT_EQ(r.outcome, Outcome::cancelled);
        EXPECT_FALSE(r.scratchLeft);
        EXPECT_EQ(commandNames(), row.expectedCommands);
        // No dialog after the cancel, and the panel said so.
        EXPECT_EQ(alertTitles(), command == "inspect" ? Strings{} : Strings{"导入终端版数据"});
        bool sawCancelling = false;
        for (const auto& u : trace_.panelUpdates) {
            if (u.text == "正在取消…") {
                sawCancelling = true;
                EXPECT_FALSE(u.cancellable);
            }
        }
        EXPECT_TRUE(sawCancelling);
    }
}

TEST_F(Coordinator, CancelAfterPreparationSucceededDiscardsTheCopy) {
    // The program finishes the copy although SIGTERM came late.
    plan("prepare", {{"events", {{{"event", "phase"}, {"text", "工作中"}}}},
                     {"sleep", 0.4},
                     {"ignore_term", true}});
    // Deleting the copy is made to fail as well. The outcome stays cancelled and no alert is
    // raised; the failure shows only in the log.
    plan("rollback", {{"answer", {{"ok", false}, {"error", "rollback"}, {"message", "删不掉"}}}});
    ui_->onPanelUpdate = [](FakePanel& panel, const std::string& text) {
        if (text == "工作中")
            panel.pressCancel();
    };
    Result r = runImport(false);
    EXPECT_EQ(r.outcome, Outcome::cancelled);
    // The late cancel is answered with a rollback where a commit would otherwise follow.
    EXPECT_EQ(commandNames(), (Strings{"detect", "inspect", "prepare", "rollback"}));
    EXPECT_EQ(alertTitles(), (Strings{"导入终端版数据"}));
    EXPECT_EQ(logs_, (Strings{kTag + "开始（菜单）", kTag + "准备（不含密钥）",
                              kTag + "准备好后取消，删除导入的副本",
                              kTag + "删除导入的副本失败（rollback）", kTag + "取消"}));
}

TEST_F(Coordinator, BackendPhases) {
    struct Row {
        const char* name;
        std::function<void(Coordinator&)> arrange;
        Outcome outcome;
        Strings steps;              // hooks and alerts in order
        Strings commands;           // after detect, inspect, prepare
        const char* lastAlertText;  // nullptr: no alert after the review
    };
    const std::string advice = "\n\n如果反复出现，请从「帮助 → 导出诊断信息…」导出后发给发行方。";
    const std::string restored =
        "导入的数据没能正常启动，已经恢复到导入前的数据，终端版原来的数据也没有改动。" + advice;
    const std::string rollbackFailed = "回不去了" + advice;
    const Row rows[] = {
        {"commit fails: started again before the alert",
         [](Coordinator& t) {
             t.plan("commit",
                    {{"answer", {{"ok", false}, {"error", "commit"}, {"message", "换不了"}}}});
         },
         Outcome::failed,
         {"stop", "start", "alert:导入没有完成"},
         {"commit"},
         "换不了"},
        {"new data does not start, rollback succeeds",
         [](Coordinator& t) {
             t.startResults_ = {false, true};
         },
         Outcome::failed,
         {"stop", "start", "stop", "start", "alert:导入没有完成"},
         {"commit", "rollback"},
         restored.c_str()},
        {"new data does not start, rollback fails",
         [](Coordinator& t) {
             t.startResults_ = {false, true};
             t.plan("rollback",
                    {{"answer", {{"ok", false}, {"error", "rollback"}, {"message", "回不去了"}}}});
         },
         Outcome::failed,
         {"stop", "start", "stop", "start", "alert:导入没有完成"},
         {"commit", "rollback"},
         rollbackFailed.c_str()},
        {"finish fails: imported, journal removed, fixed text",
         [](Coordinator& t) {
             t.plan("finish", {{"answer", {{"ok", false}, {"error", "io"}, {"message", "x"}}}});
             std::ofstream(core::ImportPaths::journal(t.dataDir_)) << "{}";
         },
         Outcome::imported,
         {"stop", "start", "alert:导入完成"},
         {"commit", "finish"},
         "终端版的数据已经导入。自动任务和自动抓取已暂停，确认终端版已经停用后，到「自动任务」页点"
         "「解除紧急停止」。"},
        {"finish answer unreadable: fixed text",
         [](Coordinator& t) {
             t.plan("finish", {{"answer", {{"ok", true}}}});
         },
         Outcome::imported,
         {"stop", "start", "alert:导入完成"},
         {"commit", "finish"},
         "终端版的数据已经导入。自动任务和自动抓取已暂停，确认终端版已经停用后，到「自动任务」页点"
         "「解除紧急停止」。"},
        {"quit while the backend is being stopped: left for recovery",
         [](Coordinator& t) { t.onStop_ = [&t] { t.coordinator_->cancelForQuit(); }; },
         Outcome::cancelled,
         {"stop"},
         {},
         nullptr},
        {"quit before the commit answered",
         [](Coordinator& t) {
             t.plan("commit", {{"sleep", 0.5}, {"ignore_term", true}});
             t.onStop_ = [&t] {
                 t.whenStarted("commit", [&t] { t.coordinator_->cancelForQuit(); });
             };
         },
         Outcome::cancelled,
         {"stop"},
         {"commit"},
         nullptr},
        {"quit while the backend starts on the new data",
         [](Coordinator& t) { t.onStart_ = [&t] { t.coordinator_->cancelForQuit(); }; },
         Outcome::cancelled,
         {"stop", "start"},
         {"commit"},
         nullptr},
        {"quit while restoring",
         [](Coordinator& t) {
             t.startResults_ = {false};
             t.onStop_ = [&t] {
                 if (!t.backendStoppedOnce_) {
                     t.backendStoppedOnce_ = true;
                 } else {
                     t.coordinator_->cancelForQuit();
                 }
             };
         },
         Outcome::failed,
         {"stop", "start", "stop"},
         {"commit"},
         nullptr},
        {"quit while finish runs",
         [](Coordinator& t) {
             t.plan("finish", {{"sleep", 0.5},
                               {"ignore_term", true},
                               {"answer", *platform::parseJson(kRecord)}});
             t.onStart_ = [&t] {
                 t.whenStarted("finish", [&t] { t.coordinator_->cancelForQuit(); });
             };
         },
         Outcome::imported,
         {"stop", "start"},
         {"commit", "finish"},
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        trace_ = Trace{};
        logs_.clear();
        startResults_.clear();
        onStop_ = nullptr;
        onStart_ = nullptr;
        polls_.clear();
        backendStoppedOnce_ = false;
        SetUp();
        backendRunning_ = true;
        row.arrange(*this);
        Result r = runImport(false);
        EXPECT_EQ(r.outcome, row.outcome);
        EXPECT_EQ(r.doneCalls, 1);
        EXPECT_FALSE(r.scratchLeft);
        Strings steps = mainSteps();
        ASSERT_GE(steps.size(), 2u);
        EXPECT_EQ(steps[0].rfind("folder:", 0), 0u);  // nothing detected
        EXPECT_EQ(steps[1], "alert:导入终端版数据");  // the review
        EXPECT_EQ(Strings(steps.begin() + 2, steps.end()), row.steps);
        Strings names = commandNames();
        ASSERT_GE(names.size(), 3u);
        EXPECT_EQ(Strings(names.begin() + 3, names.end()), row.commands);
        if (row.lastAlertText) {
            EXPECT_EQ(trace_.alerts.back().text, row.lastAlertText);
        } else {
            EXPECT_EQ(trace_.alerts.size(), 1u);
        }
        if (std::string(row.name).rfind("finish fails", 0) == 0) {
            EXPECT_FALSE(fs::exists(core::ImportPaths::journal(dataDir_)));
            EXPECT_NE(
                std::find(logs_.begin(), logs_.end(), kTag + "完成记录失败（io），移除导入日志"),
                logs_.end());
        }
        if (std::string(row.name).rfind("new data does not start", 0) == 0) {
            EXPECT_NE(std::find(logs_.begin(), logs_.end(),
                                kTag + "后台在导入的数据上没有启动，恢复导入前的数据"),
                      logs_.end());
            bool sawRestoring = false;
            for (const auto& u : trace_.panelUpdates)
                sawRestoring |= u.text == "导入的数据没能启动，正在恢复…";
            EXPECT_TRUE(sawRestoring);
        }
    }
}

// The application quits while the welcome question is up: the question is
// never answered, and the work folder must not outlive the process. Destroying
// the coordinator without an end (the shell's teardown) removes it too.
TEST_F(Coordinator, QuitWhileTheWelcomeIsUpLeavesNoWorkFolder) {
    for (const bool destroyed : {false, true}) {
        SCOPED_TRACE(destroyed ? "coordinator destroyed" : "quit");
        TearDown();
        trace_ = Trace{};
        SetUp();
        bool asked = false;
        ui_->respond = [&asked](const ImportAlert&) {
            asked = true;
            return FakeUI::kNoAnswer;
        };
        int doneCalls = 0;
        const fs::path scratch = startImport(true, [&doneCalls](Outcome) { ++doneCalls; });
        ASSERT_FALSE(scratch.empty());
        ASSERT_TRUE(platform::MainQueue::runUntil([&] { return asked; }, 30s));
        EXPECT_TRUE(fs::exists(scratch));
        if (destroyed)
            coordinator_.reset();
        else
            coordinator_->cancelForQuit();
        EXPECT_FALSE(fs::exists(scratch));
        // No end is reported: the question was not answered, so the next
        // launch asks it again.
        EXPECT_EQ(doneCalls, 0);
        EXPECT_EQ(trace_.alerts.size(), 1u);
    }
}

// The program's LARKSPIRE_DATA_DIR is redirected from the user's real data folder to
// config-scratch inside the work folder, while other variables such as HOME pass through. Nothing
// is launched here, so the paths need not exist.
TEST_F(Coordinator, RunnerPointsTheProgramsOwnDataDirIntoTheWorkFolder) {
    const fs::path work = root_ / "tmp/work";
    auto runner = ImportCoordinator::makeRunner(
        work, "/bundle/python3.13",
        {{"LARKSPIRE_DATA_DIR", "/home/u/.local/share/Larkspire"}, {"HOME", "/h"}});
    EXPECT_EQ(runner->python(), fs::path("/bundle/python3.13"));
    EXPECT_EQ(runner->workDir(), work);
    EXPECT_EQ(runner->environment(),
              (platform::Environment{{"LARKSPIRE_DATA_DIR", (work / "config-scratch").string()},
                                     {"HOME", "/h"}}));
    EXPECT_FALSE(fs::exists(work));  // nothing is created for it
}

// With no response set, the fake presses the first button in each alert, which is "好" in the
// finished dialog.
TEST_F(Coordinator, OkInTheFinishedDialogShowsNoRoute) {
    Result r = runImport(false);
    EXPECT_EQ(r.outcome, Outcome::imported);
    for (const std::string& s : trace_.steps)
        EXPECT_EQ(s.rfind("route:", 0), std::string::npos) << s;
}

// Destroys the coordinator while detect is still running. The late answer must neither reach the
// done callback nor open a dialog.
TEST_F(Coordinator, GoneCoordinatorIgnoresLateAnswers) {
    plan("detect", {{"sleep", 0.3}});
    // runImport isn't used here, because it waits for an outcome and keeps the coordinator alive,
    // so the plan and setup are written out by hand.
    std::ofstream(root_ / "plan.json") << plan_.dump();
    ImportCoordinator::Setup setup;
    setup.python = "/usr/bin/python3";
    setup.pythonEnvironment = {{"PYTHONPATH", (root_ / "pkg").string()},
                               {"FAKE_PLAN", (root_ / "plan.json").string()},
                               {"FAKE_LOG", (root_ / "argv.log").string()}};
    setup.ui = ui_;
    auto coordinator =
        std::make_unique<ImportCoordinator>(false, dataDir_, hooks(), std::move(setup));
    bool called = false;
    coordinator->start([&](Outcome) { called = true; });
    coordinator.reset();
    // Longer than the 0.3 seconds that detect sleeps, so that a late answer has time to arrive
    // before the checks.
    platform::MainQueue::runFor(800ms);
    EXPECT_FALSE(called);
    EXPECT_TRUE(trace_.alerts.empty());
}

}  // namespace
}  // namespace larkspire::import
