// The runner against scripted children: each test writes the import module as
// a small Python script and runs it through the real runner and child process.
#include "import/import_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "import/import_io.h"
#include "platform/json.h"
#include "platform/main_queue.h"
#include "platform/remove_tree.h"

namespace larkspire::import {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ScriptedChild : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::MainQueue::bindToCurrentThread();
        std::string pattern = (fs::temp_directory_path() / "import-runner-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        work_ = root_ / "work";
        fs::create_directory(work_);
        fs::permissions(work_, fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(root_ / "pkg/larkspire/datamove");
        std::ofstream(root_ / "pkg/larkspire/__init__.py");
        std::ofstream(root_ / "pkg/larkspire/datamove/__init__.py");
    }
    void TearDown() override { platform::removeTree(root_); }

    // The module the runner starts ("-m larkspire.datamove").
    void script(const std::string& code) {
        std::ofstream(root_ / "pkg/larkspire/datamove/__main__.py")
            << "import os, sys, time, signal, json\n"
            << "out = sys.stdout.buffer\n"
            << "def w(b):\n    out.write(b); out.flush()\n"
            << code << "\n";
    }

    platform::Environment environment() const {
        return {{"PYTHONPATH", (root_ / "pkg").string()},
                {"LC_ALL", "C.UTF-8"},
                {"LARKSPIRE_MARK", "given"}};
    }

    std::unique_ptr<ImportRunner> runner() {
        return std::make_unique<ImportRunner>("/usr/bin/python3", environment(), work_);
    }

    struct Outcome {
        std::vector<ImportEvent> events;
        std::vector<std::string> logs;
        std::optional<ImportResult> result;
        // Events that arrived after the completion (must stay empty).
        int eventsAfterCompletion = 0;
    };

    // Runs the command and waits (bounded) for its completion.
    Outcome runToEnd(ImportRunner& r,
                     std::vector<std::string> arguments = {"detect"},
                     std::chrono::milliseconds limit = 20s) {
        auto outcome = std::make_shared<Outcome>();
        r.onLog = [outcome](const std::string& line) { outcome->logs.push_back(line); };
        r.run(
            std::move(arguments),
            [outcome](const ImportEvent& event) {
                if (outcome->result)
                    ++outcome->eventsAfterCompletion;
                outcome->events.push_back(event);
            },
            [outcome](ImportResult result) { outcome->result = std::move(result); });
        platform::MainQueue::runUntil([&] { return outcome->result.has_value(); }, limit);
        // Give stray late events a moment to show up.
        platform::MainQueue::runFor(50ms);
        return *outcome;
    }

    fs::path root_;
    fs::path work_;
};

TEST_F(ScriptedChild, EventsArriveInOrderBeforeTheCompletion) {
    script(R"(
w(b'{"event":"phase","text":"\xe5\xa4\x8d\xe5\x88\xb6"}\n')
for i in range(200):
    w(('{"event":"progress","done":%d,"total":200,"files":%d,"files_total":200}\n' % (i, i)).encode())
w(b'{"ok":true,"n":1}\n')
)");
    auto r = runner();
    Outcome o = runToEnd(*r);
    ASSERT_TRUE(o.result && o.result->ok());
    EXPECT_EQ(o.result->data(), R"({"ok":true,"n":1})");
    ASSERT_EQ(o.events.size(), 201u);
    EXPECT_EQ(o.events[0], ImportEvent::phase("复制"));
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(o.events[i + 1], ImportEvent::progress(i, 200, i, 200));
    EXPECT_EQ(o.eventsAfterCompletion, 0);
    EXPECT_FALSE(r->isRunning());
}

TEST_F(ScriptedChild, WhichLineIsTheAnswer) {
    struct Case {
        const char* name;
        const char* code;
        ImportResult expected;
    };
    const Case cases[] = {
        {"no final line feed", R"(w(b'{"ok":true}'))", ImportResult::success(R"({"ok":true})")},
        {"progress after the answer", R"(w(b'{"ok":true}\n{"event":"progress","done":1}\n'))",
         ImportResult::success(R"({"ok":true})")},
        {"text after the answer", R"(w(b'{"ok":true}\nbye\n'))",
         ImportResult::failure(
             "internal", "导入程序没有给出结果，原来的数据没有改动。请导出诊断信息联系我们。")},
        {"blank and space-only lines",
         "w(b'{\"ok\":true}\\n\\n   \\n\\t \\xe3\\x80\\x80\\xc2\\xa0\\n')",
         ImportResult::success(R"({"ok":true})")},
        {"padded and with a carriage return", "w(b'  {\"ok\":true} \\r\\n')",
         ImportResult::success("  {\"ok\":true} \r")},
        {"unknown event is an answer candidate", R"(w(b'{"ok":true}\n{"event":"Phase"}\n'))",
         ImportResult::failure(
             "internal", "导入程序没有给出结果，原来的数据没有改动。请导出诊断信息联系我们。")},
        {"failure passes through",
         R"(w('{"ok":false,"error":"same_dir","message":"同一个文件夹"}\n'.encode()))",
         ImportResult::failure("same_dir", "同一个文件夹")},
        {"exit 1 after ok", "w(b'{\"ok\":true}\\n')\nsys.exit(1)",
         ImportResult::success(R"({"ok":true})")},
        {"exit 0 without output", "pass",
         ImportResult::failure("crashed", "导入程序意外退出（退出码 0），原来的数据没有改动。")},
        {"only events, then exit 3", "w(b'{\"event\":\"phase\",\"text\":\"x\"}\\n')\nsys.exit(3)",
         ImportResult::failure("crashed", "导入程序意外退出（退出码 3），原来的数据没有改动。")},
        {"killed", "os.kill(os.getpid(), signal.SIGKILL)",
         ImportResult::failure("crashed", "导入程序意外退出（退出码 9），原来的数据没有改动。")},
        {"invalid UTF-8 is replaced, not dropped", "w(b'{\"ok\":true,\"x\":\"\\xff\"}\\n')",
         ImportResult::success("{\"ok\":true,\"x\":\"\xEF\xBF\xBD\"}")},
    };
    for (const Case& c : cases) {
        script(c.code);
        auto r = runner();
        Outcome o = runToEnd(*r);
        ASSERT_TRUE(o.result) << c.name;
        EXPECT_EQ(*o.result, c.expected) << c.name;
    }
}

TEST_F(ScriptedChild, CharacterSplitAcrossReadsStaysWhole) {
    // "数" is e6 95 b0: its bytes arrive in separate writes with pauses.
    script(R"(
w(b'{"event":"phase","text":"\xe6')
time.sleep(0.2)
w(b'\x95')
time.sleep(0.2)
w(b'\xb0"}\n{"ok":true}')
sys.stderr.buffer.write(b'err \xe6'); sys.stderr.flush()
time.sleep(0.2)
sys.stderr.buffer.write(b'\x95\xb0 tail\nsecond\n\n'); sys.stderr.flush()
)");
    auto r = runner();
    Outcome o = runToEnd(*r);
    ASSERT_TRUE(o.result && o.result->ok());
    ASSERT_EQ(o.events.size(), 1u);
    EXPECT_EQ(o.events[0], ImportEvent::phase("数"));
    // Standard error is split chunk by chunk: the cut character becomes
    // replacement characters, and empty pieces are dropped.
    ASSERT_EQ(o.logs.size(), 3u);
    EXPECT_EQ(o.logs[0], "err \xEF\xBF\xBD");
    EXPECT_EQ(o.logs[1].substr(o.logs[1].size() - 5), " tail");
    EXPECT_EQ(o.logs[2], "second");
}

TEST_F(ScriptedChild, ChildGetsExactlyTheEnvironmentAndNoInheritedDescriptors) {
    // A descriptor of ours without close-on-exec must not reach the child.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    script(R"(
env = dict(e.split('=', 1) for e in open('/proc/self/environ').read().split('\0') if e)
fds = sorted(int(f) for f in os.listdir('/proc/self/fd'))
print(json.dumps({"ok": True, "env": env, "fds": fds, "cwd": os.getcwd(), "argv": sys.argv[1:],
                  "stdin": os.readlink('/proc/self/fd/0')}), flush=True)
)");
    auto r = runner();
    Outcome o = runToEnd(*r, {"inspect", "--source", "/a b", "--target", "/d"});
    ::close(leaked);
    ASSERT_TRUE(o.result && o.result->ok()) << (o.result ? o.result->failure().message : "");
    platform::Json answer = *platform::parseJson(o.result->data());
    std::map<std::string, std::string> env =
        answer["env"].get<std::map<std::string, std::string>>();
    const platform::Environment given = environment();
    EXPECT_EQ(env, (std::map<std::string, std::string>(given.begin(), given.end())));
    // 0–2 and the descriptor listdir itself opens.
    std::vector<int> fds = answer["fds"].get<std::vector<int>>();
    EXPECT_LE(fds.size(), 4u);
    for (int fd : fds)
        EXPECT_TRUE(fd <= 2 || fd == fds.back()) << fd;
    EXPECT_EQ(answer["cwd"].get<std::string>(), fs::canonical(work_).string());
    EXPECT_EQ(answer["argv"].get<std::vector<std::string>>(),
              (std::vector<std::string>{"inspect", "--source", "/a b", "--target", "/d"}));
    EXPECT_EQ(answer["stdin"].get<std::string>(), "/dev/null");
}

TEST_F(ScriptedChild, GrandchildHoldingStdoutDelaysTheResultOnlyForTheWait) {
    // The grandchild keeps standard output open for 30 s after its parent
    // answered and exited.
    script(R"(
w(b'{"ok":true}\n')
if os.fork() == 0:
    open(os.path.join(os.getcwd(), 'grandchild.pid'), 'w').write(str(os.getpid()))
    time.sleep(30)
    os._exit(0)
time.sleep(0.2)
)");
    auto r = runner();
    r->setOutputWaitAfterExit(300ms);
    const auto start = std::chrono::steady_clock::now();
    Outcome o = runToEnd(*r, {"detect"}, 10s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(o.result);
    EXPECT_TRUE(o.result->ok());
    EXPECT_LT(took, 8s);
    std::ifstream pidFile(work_ / "grandchild.pid");
    pid_t grandchild = 0;
    pidFile >> grandchild;
    if (grandchild > 0)
        ::kill(grandchild, SIGKILL);
}

TEST_F(ScriptedChild, LaunchFailuresAreSynchronous) {
    script("w(b'{\"ok\":true}')");
    struct Case {
        const char* name;
        fs::path python;
        std::function<void(const fs::path&)> spoilWorkDir;
    };
    const Case cases[] = {
        {"missing python", root_ / "no-such-python", nullptr},
        {"work folder missing", "/usr/bin/python3", [](const fs::path& w) { fs::remove(w); }},
        {"work folder open to others", "/usr/bin/python3",
         [](const fs::path& w) {
             fs::permissions(w, fs::perms::group_read | fs::perms::group_exec,
                             fs::perm_options::add);
         }},
        {"work folder is a link", "/usr/bin/python3",
         [this](const fs::path& w) {
             fs::remove(w);
             fs::create_directory(root_ / "elsewhere");
             fs::permissions(root_ / "elsewhere", fs::perms::owner_all, fs::perm_options::replace);
             fs::create_directory_symlink(root_ / "elsewhere", w);
         }},
    };
    for (const Case& c : cases) {
        SetUp();
        if (c.spoilWorkDir)
            c.spoilWorkDir(work_);
        script("w(b'{\"ok\":true}')");
        ImportRunner r(c.python, environment(), work_);
        std::optional<ImportResult> result;
        r.run({"detect"}, nullptr, [&](ImportResult res) { result = std::move(res); });
        ASSERT_TRUE(result) << c.name << ": the completion must come before run returns";
        EXPECT_EQ(result->failure().code, "launch") << c.name;
        EXPECT_EQ(result->failure().message.rfind("无法启动导入程序：", 0), 0u) << c.name;
        EXPECT_FALSE(r.isRunning());
        TearDown();
    }
}

// Blocks and ignores SIGTERM in this process for one test.
class SigtermIgnored {
  public:
    SigtermIgnored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGTERM, &ignore, &old_);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, &oldMask_);
    }
    ~SigtermIgnored() {
        pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
        sigaction(SIGTERM, &old_, nullptr);
    }

  private:
    struct sigaction old_ {};
    sigset_t oldMask_{};
};

TEST_F(ScriptedChild, CancelStopsTheChildEvenWhenWeIgnoreSigterm) {
    script("w(b'{\"event\":\"phase\",\"text\":\"x\"}\\n')\ntime.sleep(60)\nw(b'{\"ok\":true}')");
    SigtermIgnored ignored;
    auto r = runner();
    std::optional<ImportResult> result;
    bool sawPhase = false;
    r->run(
        {"prepare"}, [&](const ImportEvent&) { sawPhase = true; },
        [&](ImportResult res) { result = std::move(res); });
    ASSERT_TRUE(r->isRunning());
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return sawPhase; }, 10s));
    r->cancel();
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return result.has_value(); }, 10s));
    EXPECT_EQ(result->failure(),
              (ImportFailure{"crashed", "导入程序意外退出（退出码 15），原来的数据没有改动。"}));
    EXPECT_FALSE(r->isRunning());
    r->cancel();  // nothing runs: nothing happens
}

TEST_F(ScriptedChild, RunSyncTimeOutEndsAndReapsTheChild) {
    // The child ignores SIGTERM, so only the SIGKILL after the grace ends it.
    script(R"(
signal.signal(signal.SIGTERM, signal.SIG_IGN)
open(os.path.join(os.getcwd(), 'child.pid'), 'w').write(str(os.getpid()))
time.sleep(60)
)");
    auto r = runner();
    r->setTerminateGrace(300ms);
    const ImportResult result = r->runSync({"recover", "--target", "/d"}, 3000ms);
    EXPECT_EQ(result.failure(), (ImportFailure{"timeout", "导入程序长时间没有回应。"}));
    EXPECT_FALSE(ImportRunner::anyRunning());
    pid_t pid = 0;
    std::ifstream(work_ / "child.pid") >> pid;
    // Reaped: the process id no longer names a process of ours.
    if (pid > 0) {
        EXPECT_EQ(::kill(pid, 0), -1);
    }
}

TEST_F(ScriptedChild, RunSyncAnswersAndKeepsTheMainQueueTurning) {
    script("time.sleep(0.3)\nw(b'{\"ok\":true,\"recovered\":true}\\n')");
    auto r = runner();
    bool timerRan = false;
    platform::Timer timer;
    timer.startOneShot(50ms, [&] { timerRan = true; });
    const ImportResult result = r->runSync({"recover", "--target", "/d"});
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.data(), R"({"ok":true,"recovered":true})");
    EXPECT_TRUE(timerRan);
}

TEST_F(ScriptedChild, RunSyncWithZeroTimeoutTerminatesAtOnce) {
    script("time.sleep(30)");
    auto r = runner();
    r->setTerminateGrace(5s);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(r->runSync({"recover"}, 0ms).failure().code, "timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // SIGTERM ended it, no SIGKILL wait
    EXPECT_FALSE(ImportRunner::anyRunning());
}

TEST_F(ScriptedChild, TerminationOfEveryImportChildIsAwaited) {
    // The child finishes what it does under SIGTERM before it exits, as the
    // import program does with its renames.
    script(R"(
stop = []
signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
w(b'{"event":"phase","text":"x"}\n')
while not stop:
    time.sleep(0.02)
time.sleep(0.5)
w(b'{"ok":false,"error":"cancelled","message":"x"}\n')
)");
    auto r = runner();
    std::optional<ImportResult> result;
    bool started = false;
    r->run(
        {"commit"}, [&](const ImportEvent&) { started = true; },
        [&](ImportResult res) { result = std::move(res); });
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return started; }, 10s));
    EXPECT_TRUE(ImportRunner::anyRunning());
    ImportRunner::terminateAll();
    EXPECT_TRUE(ImportRunner::waitForAll(10s));
    EXPECT_FALSE(ImportRunner::anyRunning());
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return result.has_value(); }, 10s));
    EXPECT_EQ(result->failure().code, "cancelled");
}

TEST_F(ScriptedChild, QuitDuringRunSyncEndsTheChildAndReturns) {
    // A recovery that finishes its current step under SIGTERM and answers.
    script(R"(
stop = []
signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
open(os.path.join(os.getcwd(), 'ready'), 'w').close()
while not stop:
    time.sleep(0.02)
w(b'{"ok":true,"recovered":true}\n')
)");
    auto r = runner();
    // The application's quit, arriving while the launch waits.
    platform::Timer quit;
    const fs::path ready = work_ / "ready";
    quit.startRepeating(20ms, [&quit, ready] {
        if (!fs::exists(ready))
            return;
        quit.stop();
        ImportRunner::terminateAll();
    });
    const auto start = std::chrono::steady_clock::now();
    const ImportResult result = r->runSync({"recover", "--target", "/d"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.data(), R"({"ok":true,"recovered":true})");
    EXPECT_TRUE(ImportRunner::waitForAll(5s));
}

TEST_F(ScriptedChild, CompletionIsDeliveredAfterTheRunnerIsGone) {
    script("time.sleep(0.2)\nw(b'{\"ok\":true}')");
    auto r = runner();
    std::optional<ImportResult> result;
    r->run({"detect"}, nullptr, [&](ImportResult res) { result = std::move(res); });
    r.reset();
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return result.has_value(); }, 10s));
    EXPECT_TRUE(result->ok());
}

}  // namespace
}  // namespace larkspire::import
