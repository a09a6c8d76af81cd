// The assembled Larkspire.app with the stand-in backend, on the test display
// and session bus: single instance, hand-over, the page with its cookie,
// restarts, the start-failed alert and orderly ends.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "app/fake_bus_service.h"
#include "core/core_test_support.h"
#include "core/import_paths.h"
#include "platform/child_process.h"
#include "platform/file_lock.h"
#include "platform/json.h"
#include "platform/main_queue.h"
#include "platform/proc.h"

namespace larkspire::app {
namespace {

using namespace std::chrono_literals;
using core::testing::readText;
using core::testing::TempDir;
using core::testing::writeText;
namespace fs = std::filesystem;

const fs::path kExecutable =
    fs::path(LARKSPIRE_BUILD_DIR) / "Larkspire.app" / "Contents" / "MacOS" / "Larkspire";

// Asks every 100 ms and once more after the deadline, so a condition that comes true during the
// last sleep still counts. The time spent in `done` is not cut off: a condition that runs tools
// can outlast the timeout.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

class AppEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::MainQueue::bindToCurrentThread();
        // A skip here leaves the test body out; TearDown still runs and finds empty lists.
        if (!fs::exists(kExecutable))
            GTEST_SKIP() << "the bundle is not assembled: " << kExecutable;
        if (!platform::environmentValue("DISPLAY"))
            GTEST_SKIP() << "needs a display (xvfb-run)";
        // The environment is built from nothing, with the home and XDG folders inside the
        // temporary folder, so the app neither reads nor changes the settings of whoever runs the
        // tests. Just the variables that lead to the display and the bus are passed on, and those
        // only if set.
        environment = {"HOME=" + (root / "home").string(),
                       "XDG_CONFIG_HOME=" + (root / "config").string(),
                       "XDG_DATA_HOME=" + (root / "share").string(),
                       "XDG_CACHE_HOME=" + (root / "cache").string(),
                       "XDG_STATE_HOME=" + (root / "state").string(),
                       "PATH=/usr/bin:/bin",
                       "LANG=C.UTF-8"};
        for (const char* name :
             {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
            if (auto value = platform::environmentValue(name))
                environment.push_back(std::string(name) + "=" + *value);
        }
        fs::create_directories(root / "home");
    }
    void TearDown() override {
        // The apps go before the backends: a running app would answer the death of its backend
        // with a new one.
        for (auto& app : apps) {
            if (app->isRunning())
                app->signal(SIGKILL);
            // Also for an app that has ended already, so that its exit status is collected.
            app->waitFor(10s);
        }
        for (pid_t pid : backendPids) {
            if (platform::isProcessAlive(pid))
                ::kill(pid, SIGKILL);
        }
    }

    platform::ChildProcess& launch(const fs::path& dataDir,
                                   const std::vector<std::string>& runAs = {}) {
        // Returns a reference to a child owned by `apps`. The list holds pointers, so the
        // reference stays good when later launches make the list grow. The log folder is the data
        // directory's name with "-logs" added, so two data directories do not share a log.
        platform::SpawnOptions options;
        options.executable = kExecutable.string();
        options.arguments = {"--data-dir", dataDir.string(), "--log-dir",
                             (dataDir.string() + "-logs")};
        if (!runAs.empty()) {
            // Through setpriv, as another user.
            options.arguments.insert(options.arguments.begin(), kExecutable.string());
            // Put in front of the executable inserted just before, which gives setpriv its
            // options, then the program, then the program's own arguments.
            options.arguments.insert(options.arguments.begin(), runAs.begin(), runAs.end());
            options.executable = "/usr/bin/setpriv";
        }
        options.environment = environment;
        options.workingDirectory = root.string();
        // Numbered by the launches so far, so the first application writes app-0.err. The child
        // gets the open file as its standard error, and this process closes its own copy after the
        // spawn.
        const int err =
            ::open(errorsOf(apps.size()).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        options.err = platform::Stdio::from(err);
        auto spawned = platform::ChildProcess::spawn(std::move(options));
        ::close(err);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns
        // a reference.
        EXPECT_TRUE(spawned.ok());
        apps.push_back(std::move(spawned.value()));
        return *apps.back();
    }
    // What the n-th launched application wrote to its standard error.
    fs::path errorsOf(std::size_t n) const { return root / ("app-" + std::to_string(n) + ".err"); }
    static fs::path logOf(const fs::path& dataDir) {
        return fs::path(dataDir.string() + "-logs") / "backend.log";
    }
    std::string log(const fs::path& dataDir) const { return readText(logOf(dataDir)); }

    std::optional<platform::Json> record(const fs::path& dataDir) {
        // A file that is missing or only half written does not parse as an object and gives
        // nothing, so callers can simply ask again until it is there.
        auto json = platform::parseJson(readText(dataDir / "larkspire-standin-record.json"));
        if (json && json->is_object()) {
            // Reading the record also notes the backend's pid for TearDown. Polling adds the same
            // pid many times, which does no harm there.
            if (auto pid = platform::jsonInt((*json)["pid"]))
                backendPids.push_back(static_cast<pid_t>(*pid));
            return json;
        }
        return std::nullopt;
    }
    // The page was shown: the stand-in saw the page request with the cookie.
    bool pageShown(const fs::path& dataDir) {
        // The key may not be in the record yet; that counts as not shown.
        auto r = record(dataDir);
        return r && r->contains("token_cookie_matches") && (*r)["token_cookie_matches"] == true;
    }
    std::optional<pid_t> backendPid(const fs::path& dataDir) {
        auto r = record(dataDir);
        if (!r)
            return std::nullopt;
        auto pid = platform::jsonInt((*r)["pid"]);
        return pid ? std::optional<pid_t>(static_cast<pid_t>(*pid)) : std::nullopt;
    }

    // Output of a tool run to its end.
    std::string run(const std::string& executable, const std::vector<std::string>& arguments) {
        // A number of its own for each run keeps one tool's output from being mixed with
        // another's.
        const fs::path out = root / ("out-" + std::to_string(++runs));
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        platform::SpawnOptions options;
        options.executable = executable;
        options.arguments = arguments;
        options.environment = environment;
        options.out = platform::Stdio::from(fd);
        auto child = platform::ChildProcess::spawn(std::move(options));
        ::close(fd);
        // A tool that cannot be started gives an empty text, which windowsOf counts as no windows.
        if (!child.ok())
            return {};
        child.value()->waitFor(10s);
        return readText(out);
    }
    // Top-level windows named `title` that belong to process pid.
    int windowsOf(pid_t pid, const std::string& title) {
        // Lists the direct children of the root window, one to a line, with the window id first
        // and the title in double quotes.
        const std::string tree = run("/usr/bin/xwininfo", {"-root", "-children"});
        int count = 0;
        std::istringstream lines(tree);
        for (std::string line; std::getline(lines, line);) {
            // The quotes are part of the search, so "Larkspire" does not match the alert titled
            // "Larkspire 无法启动". Sorting out by title first also saves starting xprop for every
            // other window.
            if (line.find("\"" + title + "\"") == std::string::npos)
                continue;
            std::istringstream fields(line);
            std::string id;
            fields >> id;
            // The title alone does not tell two instances apart, so the window's own pid property
            // decides.
            const std::string property = run("/usr/bin/xprop", {"-id", id, "_NET_WM_PID"});
            if (property.find("= " + std::to_string(pid)) != std::string::npos)
                ++count;
        }
        return count;
    }

    // Declared before the child processes, so the folder is removed after their handles are gone.
    TempDir dir{"larkspire-e2e"};
    fs::path root = dir.path();
    std::vector<std::string> environment;
    std::vector<std::unique_ptr<platform::ChildProcess>> apps;
    std::vector<pid_t> backendPids;
    int runs = 0;
};

TEST_F(AppEndToEnd, ShowsThePageWithTheCookieAndEndsInOrderOnSigterm) {
    const fs::path data = root / "data";
    auto& app = launch(data);
    ASSERT_TRUE(waitUntil([&] { return pageShown(data); }, 60s)) << log(data);
    const auto r = *record(data);
    const std::string agents = platform::dumpJson(r["user_agents_seen"]);
    EXPECT_THAT(agents, ::testing::HasSubstr("LarkspireDesktop/"));
    EXPECT_TRUE(waitUntil([&] { return windowsOf(app.pid(), "Larkspire") >= 1; }, 10s));
    const pid_t backend = *backendPid(data);
    const fs::path lockFile = core::ImportPaths::lockFile(data);
    EXPECT_EQ(readText(lockFile), std::to_string(app.pid()) + "\n");
    EXPECT_TRUE(platform::isFlockHeld(lockFile));

    ASSERT_TRUE(app.signal(SIGTERM));
    const auto status = app.waitFor(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (platform::ExitStatus{false, 0}));
    // The windows, views and page windows are taken down in an order that GLib
    // and WebKit do not complain about.
    const std::string errors = readText(errorsOf(0));
    EXPECT_THAT(errors, ::testing::Not(::testing::HasSubstr("CRITICAL"))) << errors;
    EXPECT_THAT(errors, ::testing::Not(::testing::HasSubstr("WARNING **"))) << errors;
    EXPECT_FALSE(platform::isProcessAlive(backend));
    EXPECT_FALSE(platform::isFlockHeld(lockFile));
    platform::FileLock probe(lockFile);
    auto taken = probe.tryLock();
    ASSERT_TRUE(taken.ok());
    EXPECT_TRUE(taken.value());
}

// The main window opens where the last launch left it, not a few pixels
// beside it: the frame the second launch saves is the one the first saved.
TEST_F(AppEndToEnd, TheWindowOpensWhereTheLastLaunchLeftIt) {
    const fs::path data = root / "data";
    const fs::path defaults = root / "config" / "Larkspire" / "defaults.json";
    // Gives nothing while the file, the window's entry or a coordinate is missing, so it can be
    // polled from before the first save.
    const auto savedFrame = [&]() -> std::optional<std::pair<std::int64_t, std::int64_t>> {
        auto json = platform::parseJson(readText(defaults));
        if (!json || !json->is_object() || !json->contains("LarkspireMainWindow"))
            return std::nullopt;
        const platform::Json& frame = (*json)["LarkspireMainWindow"];
        auto x = platform::jsonInt(frame["x"]);
        auto y = platform::jsonInt(frame["y"]);
        if (!x || !y)
            return std::nullopt;
        return std::pair{*x, *y};
    };
    // Identifies the file itself, with 0 for a missing one. The second launch should save the same
    // numbers, so the content cannot show that it saved at all; a new inode can.
    const auto inode = [&] {
        struct stat info {};
        return ::stat(defaults.c_str(), &info) == 0 ? info.st_ino : 0;
    };

    std::optional<std::pair<std::int64_t, std::int64_t>> first;
    ino_t firstFile = 0;
    for (int launchNumber = 1; launchNumber <= 2; ++launchNumber) {
        SCOPED_TRACE(launchNumber);
        std::error_code ignored;
        // The record of the first launch would make pageShown true at once, before the second app
        // has shown anything.
        fs::remove(data / "larkspire-standin-record.json", ignored);
        auto& app = launch(data);
        ASSERT_TRUE(waitUntil([&] { return pageShown(data); }, 60s)) << log(data);
        if (launchNumber == 1) {
            ASSERT_TRUE(waitUntil([&] { return savedFrame().has_value(); }, 20s));
            first = savedFrame();
            firstFile = inode();
        } else {
            // The second launch saved its frame too (a new file replaced the first).
            ASSERT_TRUE(waitUntil([&] { return inode() != firstFile && savedFrame(); }, 20s));
            // Both coordinates must match exactly; a shift by a window border on every launch
            // would show up here.
            EXPECT_EQ(savedFrame(), first);
        }
        ASSERT_TRUE(app.signal(SIGTERM));
        ASSERT_TRUE(app.waitFor(20s).has_value());
        if (launchNumber == 1) {
            // Read again after the exit, because the app may have saved once more on its way out.
            // The second launch starts from this last state, so it is this one that it must be
            // compared with.
            first = savedFrame();  // as the first launch left it
            firstFile = inode();
        }
    }
}

TEST_F(AppEndToEnd, SecondLaunchHandsOverAndAnotherDataDirectoryRunsBeside) {
    const fs::path data = root / "data";
    auto& first = launch(data);
    ASSERT_TRUE(waitUntil([&] { return pageShown(data); }, 60s)) << log(data);

    // Watch the session bus for the hand-over signal.
    const fs::path monitorOut = root / "monitor.txt";
    // The monitor writes to a file, which the test can poll while the monitor is still running.
    const int fd = ::open(monitorOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    platform::SpawnOptions monitorOptions;
    monitorOptions.executable = "/usr/bin/dbus-monitor";
    monitorOptions.arguments = {"--session", "type='signal',interface='com.quendal.larkspire'"};
    monitorOptions.environment = environment;
    monitorOptions.out = platform::Stdio::from(fd);
    auto monitor = platform::ChildProcess::spawn(std::move(monitorOptions));
    ::close(fd);
    ASSERT_TRUE(monitor.ok());
    // The monitor is attached once it reports its own name on the bus.
    ASSERT_TRUE(waitUntil(
        [&] { return readText(monitorOut).find("NameAcquired") != std::string::npos; }, 15s))
        << readText(monitorOut);

    auto& second = launch(data);
    const auto status = second.waitFor(15s);
    ASSERT_TRUE(status.has_value()) << "the second copy must quit";
    EXPECT_EQ(*status, (platform::ExitStatus{false, 0}));
    // The copy that hands over must not leave a window behind.
    EXPECT_EQ(windowsOf(second.pid(), "Larkspire"), 0);
    EXPECT_TRUE(first.isRunning());
    // The signal names the pid of the first instance, so a holder can tell whether it is the one
    // meant.
    EXPECT_TRUE(waitUntil(
        [&] {
            return readText(monitorOut).find("pid:" + std::to_string(first.pid())) !=
                   std::string::npos;
        },
        5s))
        << readText(monitorOut);
    // dbus-monitor runs until it is killed, and it is not in `apps`, so TearDown would not end it.
    monitor.value()->signal(SIGKILL);
    monitor.value()->waitFor(5s);

    const fs::path other = root / "other";
    // Another data directory means another lock, so this launch runs beside the first, with a
    // backend of its own.
    auto& beside = launch(other);
    ASSERT_TRUE(waitUntil([&] { return pageShown(other); }, 60s)) << log(other);
    EXPECT_TRUE(beside.isRunning());
    EXPECT_TRUE(first.isRunning());
    EXPECT_NE(*backendPid(other), *backendPid(data));
}

TEST_F(AppEndToEnd, KilledBackendIsRestartedAfterTheBackoff) {
    const fs::path data = root / "data";
    launch(data);
    ASSERT_TRUE(waitUntil([&] { return pageShown(data); }, 60s)) << log(data);
    const pid_t firstBackend = *backendPid(data);
    // SIGKILL gives the backend no chance to end in order, so the app sees an exit it did not ask
    // for.
    ASSERT_EQ(::kill(firstBackend, SIGKILL), 0);
    ASSERT_TRUE(waitUntil(
        [&] {
            return log(data).find("[desktop] 2 秒后自动重新启动后台服务（10 分钟内第 1 次）") !=
                   std::string::npos;
        },
        15s))
        << log(data);
    ASSERT_TRUE(waitUntil(
        [&] {
            auto pid = backendPid(data);
            // The record of the killed backend stays on disk until the new one writes its own, and
            // it says that the page was shown. The pid therefore has to differ from the first and
            // belong to a live process before the rest counts.
            return pid && *pid != firstBackend && pageShown(data) && platform::isProcessAlive(*pid);
        },
        60s))
        << log(data);
}

TEST_F(AppEndToEnd, BackendThatExitsAtStartShowsTheStartFailedAlert) {
    const fs::path data = root / "data";
    writeText(data / "larkspire-standin.json", R"({"exit_status": 3})");
    auto& app = launch(data);
    ASSERT_TRUE(waitUntil([&] { return windowsOf(app.pid(), "Larkspire 无法启动") == 1; }, 60s))
        << log(data);
    // The alert waits for an answer; a failed start does not end the app by itself.
    EXPECT_TRUE(app.isRunning());
    ASSERT_TRUE(app.signal(SIGTERM));
    const auto status = app.waitFor(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
}

TEST_F(AppEndToEnd, BackendThatNeverAnswersHealthShowsTheStartFailedAlert) {
    const fs::path data = root / "data";
    // The process stays up but does not become ready, so this failure comes from the deadline and
    // not from an exit as in the test above. The wait below leaves 50 seconds beyond the 120 of
    // the deadline.
    writeText(data / "larkspire-standin.json", R"({"never_ready": true})");
    auto& app = launch(data);
    // The readiness deadline is two minutes.
    ASSERT_TRUE(waitUntil([&] { return windowsOf(app.pid(), "Larkspire 无法启动") == 1; }, 170s))
        << log(data);
    // The app is left running with its alert, and TearDown ends it.
    EXPECT_TRUE(app.isRunning());
}

TEST_F(AppEndToEnd, KillingTheAppLeavesNoBackendBehind) {
    const fs::path data = root / "data";
    auto& app = launch(data);
    ASSERT_TRUE(waitUntil([&] { return pageShown(data); }, 60s)) << log(data);
    const pid_t backend = *backendPid(data);
    // The app cannot run any code of its own after this signal, so the backend's end must not
    // depend on the quit path.
    ASSERT_TRUE(app.signal(SIGKILL));
    app.waitFor(10s);
    EXPECT_TRUE(waitUntil([&] { return !platform::isProcessAlive(backend); }, 15s));
}

// A tray host of the test's own: the instance that runs shows its status
// item; one that hands over or is refused shows none, and a signal during the
// refusal alert ends it in order.
TEST_F(AppEndToEnd, OnlyTheRunningInstanceShowsATrayIcon) {
    testing::FakeBusService watcher(
        "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        R"(<node><interface name="org.kde.StatusNotifierWatcher">
             <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
             <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
             <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
             <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
             <property name="ProtocolVersion" type="i" access="read"/>
           </interface></node>)",
        [](const std::string&, GVariant*) -> GVariant* { return nullptr; },
        [](const std::string& name) -> GVariant* {
            if (name == "IsStatusNotifierHostRegistered")
                return g_variant_new_boolean(TRUE);
            if (name == "ProtocolVersion")
                return g_variant_new_int32(0);
            if (name == "RegisteredStatusNotifierItems")
                return g_variant_new_strv(nullptr, 0);
            return nullptr;
        });
    ASSERT_TRUE(watcher.owned());
    auto registeredBy = [&](pid_t pid) {
        for (const auto& call : watcher.calls()) {
            if (call.method == "RegisterStatusNotifierItem" && call.pid == pid)
                return true;
        }
        return false;
    };

    const fs::path data = root / "data";
    auto& first = launch(data);
    ASSERT_TRUE(waitUntil([&] { return pageShown(data); }, 60s)) << log(data);
    ASSERT_TRUE(waitUntil([&] { return registeredBy(first.pid()); }, 30s))
        << "the running instance registers its item with the tray host";

    auto& second = launch(data);
    const auto handedOver = second.waitFor(30s);
    ASSERT_TRUE(handedOver.has_value());
    EXPECT_EQ(*handedOver, (platform::ExitStatus{false, 0}));
    EXPECT_FALSE(registeredBy(second.pid()));

    // Refused: another program holds the lock of a second data directory.
    const fs::path other = root / "other";
    fs::create_directories(other);
    platform::FileLock foreign(core::ImportPaths::lockFile(other));
    ASSERT_TRUE(foreign.tryLock().ok());
    auto& refused = launch(other);
    ASSERT_TRUE(waitUntil([&] { return windowsOf(refused.pid(), "Larkspire 已在运行") == 1; }, 60s))
        << readText(errorsOf(2));
    // The alert has run its loop long enough to show itself; an item made
    // before the decision would have registered by now, as the first did.
    EXPECT_FALSE(registeredBy(refused.pid()));
    ASSERT_TRUE(refused.signal(SIGTERM));
    const auto status = refused.waitFor(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (platform::ExitStatus{false, 0}))
        << "a signal during the alert quits in order";
    EXPECT_FALSE(registeredBy(refused.pid()));
}

// A user-owned data directory at the top of a folder the user cannot write (a
// root-owned mount): the instance runs, with its lock in the user's runtime
// folder, and leaves nothing beside the directory.
TEST_F(AppEndToEnd, DataDirectoryUnderARootOwnedFolderRunsAsAnotherUser) {
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to start the app as another user";
    const auto xauthority = platform::environmentValue("XAUTHORITY");
    fs::permissions(root, fs::perms(0755));
    const fs::path mount = root / "mount";  // root's, 0755
    const fs::path data = mount / "data";
    fs::create_directories(data);
    fs::permissions(mount, fs::perms(0755));
    const fs::path user = root / "user";
    const fs::path runtime = user / "run";
    for (const char* sub : {"home", "config", "share", "cache", "state", "run"})
        fs::create_directories(user / sub);
    // The log folder the test names beside it is made for that user.
    const fs::path logs = data.string() + "-logs";
    fs::create_directories(logs);
    std::vector<fs::path> owned = {data, logs, user, runtime};
    for (const char* sub : {"home", "config", "share", "cache", "state"})
        owned.push_back(user / sub);
    environment = {"HOME=" + (user / "home").string(),
                   "XDG_CONFIG_HOME=" + (user / "config").string(),
                   "XDG_DATA_HOME=" + (user / "share").string(),
                   "XDG_CACHE_HOME=" + (user / "cache").string(),
                   "XDG_STATE_HOME=" + (user / "state").string(),
                   "XDG_RUNTIME_DIR=" + runtime.string(),
                   "PATH=/usr/bin:/bin",
                   "LANG=C.UTF-8",
                   "NO_AT_BRIDGE=1",
                   "DISPLAY=" + platform::environmentValue("DISPLAY").value_or("")};
    // The test's session bus refuses another user: the app goes on without one.
    if (auto bus = platform::environmentValue("DBUS_SESSION_BUS_ADDRESS"))
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + *bus);
    if (xauthority) {
        // The display's cookie, readable by that user.
        writeText(user / "xauthority", readText(*xauthority));
        owned.push_back(user / "xauthority");
        environment.push_back("XAUTHORITY=" + (user / "xauthority").string());
    }
    fs::permissions(runtime, fs::perms(0700));
    for (const fs::path& path : owned)
        ASSERT_EQ(::chown(path.c_str(), core::testing::kOtherUid, core::testing::kOtherGid), 0)
            << path;

    const std::string uid = std::to_string(core::testing::kOtherUid);
    const std::string gid = std::to_string(core::testing::kOtherGid);
    auto& app = launch(data, {"--reuid=" + uid, "--regid=" + gid, "--clear-groups", "--"});
    ASSERT_TRUE(waitUntil([&] { return pageShown(data); }, 90s))
        << readText(errorsOf(0)) << log(data);
    const fs::path fallback = runtime / "Larkspire";
    ASSERT_TRUE(fs::is_directory(fallback));
    std::vector<fs::path> locks;
    for (const auto& entry : fs::directory_iterator(fallback))
        locks.push_back(entry.path());
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].extension(), ".lock");
    EXPECT_TRUE(platform::isFlockHeld(locks[0]));
    EXPECT_EQ(readText(locks[0]), std::to_string(app.pid()) + "\n");
    EXPECT_FALSE(fs::exists(mount / ".data.desktop.lock"));
    EXPECT_EQ(readText(errorsOf(0)).find("无法锁定"), std::string::npos);

    ASSERT_TRUE(app.signal(SIGTERM));
    const auto status = app.waitFor(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (platform::ExitStatus{false, 0}));
    EXPECT_FALSE(platform::isFlockHeld(locks[0]));
}

}  // namespace
}  // namespace larkspire::app
