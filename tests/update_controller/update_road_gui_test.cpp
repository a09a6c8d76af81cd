// The road of one update on copies of the assembled bundle, under the test
// display. A signed feed served over HTTPS names a new version in an ISO
// image; the update controller checks, downloads, verifies and stages it and,
// answered "立即重新启动并更新" or "退出时更新", hands the install to the real
// update helper at quit; the helper waits for the application, snapshots the
// data and swaps the bundles. The new version, a real application with the
// stand-in backend, counts its launch, becomes ready and its trial is
// committed: by the helper that started and watches it, or by itself when the
// user opens it later. A new version whose backend never becomes ready is
// rolled back, by the watching helper or through a rollback helper that the
// new version starts itself: the previous version and the database are back,
// the failure is recorded, and the previous version, started again, says so.
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <ostream>

#include "platform/json.h"
#include "road/road_fixture.h"
#include "update/download_check.h"
#include "update/https_fixture.h"
#include "update/transfer_curl.h"
#include "update/update_preparer.h"
#include "update/update_state.h"
#include "update_controller/update_controller.h"
#include "update_helper/helper_launcher.h"
#include "update_helper/update_launch.h"

namespace larkspire::update_controller {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AnsweringAlerts;
using testing::readText;
using testing::writeText;
using update::Date;

std::string internetTime(Date date) {
    const auto seconds = static_cast<std::time_t>(date.secondsSince1970);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, length);
}

class MainLoopTask final : public update_controller::ScheduledTask {
  public:
    platform::Timer timer;
};

class UpdateRoad : public testing::UpdateRoadFixture {
  protected:
    fs::path staged() const { return apps / update::UpdatePlacement::stagingName(toVersion); }
    fs::path backup() const { return apps / std::string(update::UpdatePlacement::backupName); }

    // What the test sees while the helper works, taken on every turn of a
    // wait: the last trial record that counted a launch, and "rolledback.json"
    // before a relaunched application takes it.
    void look() {
        if (auto trial = files().readTrial(); trial && trial->launches > 0)
            countedTrial = trial;
        if (!rolledBack)
            rolledBack = files().read<update_helper::RolledBack>(files().rolledBack());
    }
    bool waitLooking(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        return waitFor(
            [&] {
                look();
                return done();
            },
            limit);
    }

    // Waits for the helper's end; its exit status.
    std::optional<int> helperEnd(std::chrono::seconds limit) {
        waitLooking([&] { return helperStatus().has_value(); }, limit);
        return helperStatus();
    }

    void expectNoUpdateLeftovers() {
        EXPECT_FALSE(fs::exists(staged()));
        EXPECT_FALSE(fs::exists(backup()));
        EXPECT_FALSE(fs::exists(files().trial()));
        EXPECT_FALSE(fs::exists(files().plan()));
        EXPECT_TRUE(!fs::exists(files().snapshots()) || fs::is_empty(files().snapshots()))
            << "a snapshot folder stayed";
    }

    std::optional<update_helper::TrialRecord> countedTrial;
    std::optional<update_helper::RolledBack> rolledBack;
};

// ---------------------------------------------------------------------------
// From the check to the committed new version.

class UpdateRoadThroughController : public UpdateRoad {
  protected:
    void SetUp() override {
        UpdateRoad::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(server.ok()) << "the HTTPS fixture did not start";
        fs::copy_file(image, server.root() / image.filename());

        // The beta channel takes its address from the advanced configuration.
        writeText(dataDir / "larkspire.env",
                  "LARKSPIRE_UPDATE_CHANNEL=beta\n"
                  "LARKSPIRE_UPDATE_BETA_URL=" +
                      server.url("/files/beta.json") + "\n");
        const Date now = Date::now();
        platform::Json payload = update::testing::validPayload();
        payload["channel"] = "beta";
        payload["generated"] = internetTime(now + -3600);
        payload["expires"] = internetTime(now + 7 * 86400);
        payload["release"]["version"] = toVersion;
        payload["release"]["url"] = server.url("/files/" + image.filename().string());
        payload["release"]["size"] = fs::file_size(image);
        payload["release"]["sha256"] = update::DownloadCheck::sha256(image).value();
        payload["release"]["notes"] = "试用和回滚的路";
        writeText(server.root() / "beta.json",
                  update::testing::signedEnvelope(payload.dump(), feedKey));
    }

    update_controller::UpdateControllerServices services() {
        update_controller::UpdateControllerServices s;
        s.version = fromVersion;
        s.infoPlist = platform::PropertyList::readFile(installed / "Contents/Info.plist");
        s.bundle = installed;
        // The installed executable, run through the shell that keeps its status.
        s.executable = helperProgram.string();
        s.keys = {feedKey.trusted("release")};
        s.launchArgs = launchArgs;
        s.pid = standIn->pid();
        s.alerts = &alerts;
        s.acceptsSheet = [](core::NativeWindow*) { return false; };
        s.activate = [] {};
        s.abortModal = [] {};
        s.terminate = [this] { ++terminated; };
        s.revealFile = [](const fs::path&) {};
        s.openFile = [](const fs::path&) -> platform::Expected<void> { return {}; };
        s.downloadsDirectory = [this] { return home / "Downloads"; };
        s.temporaryDirectory = [this]() -> platform::Expected<fs::path> { return tmp; };
        s.runningSigning = [this] { return running; };
        s.copies = [](const fs::path& bundle) { return update_helper::Proc::copies(bundle); };
        s.systemVersion = [] { return update::currentSystemVersion(); };
        s.now = [] { return Date::now(); };
        s.schedule =
            [](std::chrono::milliseconds delay, bool repeating,
               std::function<void()> task) -> std::unique_ptr<update_controller::ScheduledTask> {
            auto scheduled = std::make_unique<MainLoopTask>();
            if (repeating)
                scheduled->timer.startRepeating(delay, std::move(task));
            else
                scheduled->timer.startOneShot(delay, std::move(task));
            return scheduled;
        };
        s.observePowerOff = [](std::function<void()>) {};
        s.holdPowerOff = [](bool) {};
        const fs::path ca = server.caFile();
        const std::string agent = update::updateUserAgent(fromVersion);
        s.makeTransfer = [ca, agent] {
            update::CurlTransport::Options options = update::CurlTransport::standardOptions();
            options.userAgent = agent;
            options.caFile = ca;
            return std::make_shared<update::UpdateTransfer>(
                std::make_shared<update::CurlTransport>(options));
        };
        s.prepare = [](const update_controller::PrepareRequest& r) {
            return update::UpdatePreparer::prepare(r.dmg, r.release, r.app, r.bundleID, r.running,
                                                   r.pinnedTeam, r.mountRoot, r.current,
                                                   r.localDataVersion, r.os);
        };
        return s;
    }

    void TearDown() override {
        controller.reset();
        UpdateRoad::TearDown();
    }

    update::testing::HttpsServer server;
    update::testing::TestKey feedKey;
    AnsweringAlerts alerts;
    int terminated = 0;
    std::unique_ptr<update_controller::UpdateController> controller;
};

// How the user chose to install: restart now (the helper starts the new
// version and watches its trial) or at quit (the user opens the new version
// later and it watches its own trial).
struct InstallChoice {
    const char* name;
    const char* button;
    bool relaunch;
};

void PrintTo(const InstallChoice& choice, std::ostream* out) {
    *out << choice.name;
}

class UpdateRoadInstall : public UpdateRoadThroughController,
                          public ::testing::WithParamInterface<InstallChoice> {};

TEST_P(UpdateRoadInstall, InstallsTheNewVersionAndCommitsItsTrial) {
    const InstallChoice choice = GetParam();
    update_helper::UpdateLaunch::verdict().reset();
    alerts.press = {choice.button};
    controller = std::make_unique<update_controller::UpdateController>(dataDir, logDir, services());
    ASSERT_TRUE(controller->atLaunch());

    // The menu item: check, download, verify, stage, prompt, answer.
    controller->check(true);
    ASSERT_TRUE(waitFor([&] { return controller->installOnQuit(); }, 180s))
        << "alerts: " << ::testing::PrintToString(alerts.titles()) << "\n"
        << diagnostics();
    ASSERT_TRUE(alerts.titled("发现新版本 " + toVersion));
    const auto prompt = alerts.titled("有新版本 Larkspire " + toVersion);
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->pressed, choice.button);
    // Restarting now asks the application to quit; installing at quit waits.
    platform::MainQueue::runFor(50ms);
    EXPECT_EQ(terminated, choice.relaunch ? 1 : 0);
    ASSERT_TRUE(controller->prepared());
    ASSERT_EQ(controller->prepared()->staged, staged());
    EXPECT_EQ(testing::bundleVersion(staged()), toVersion);
    EXPECT_EQ(controller->prepared()->signing.teamID, running.teamID);
    const std::vector<std::string> requests = server.requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), "/files/beta.json"), requests.end());
    EXPECT_NE(std::find(requests.begin(), requests.end(), "/files/" + image.filename().string()),
              requests.end());

    // The quit hands the install to the helper.
    controller->willQuit(true);
    const auto plan = files().read<update_helper::InstallPlan>(files().plan());
    ASSERT_TRUE(plan) << diagnostics();
    EXPECT_EQ(plan->appPath, installed.string());
    EXPECT_EQ(plan->stagedPath, staged().string());
    EXPECT_EQ(plan->fromVersion, fromVersion);
    EXPECT_EQ(plan->toVersion, toVersion);
    EXPECT_EQ(plan->appPID, standIn->pid());
    EXPECT_EQ(plan->relaunch, choice.relaunch);
    EXPECT_EQ(plan->launchArgs, launchArgs);
    EXPECT_EQ(plan->logPath, (logDir / "update.log").string());
    EXPECT_NE(processLines().find("更新助手（PID "), std::string::npos) << processLines();
    controller.reset();

    // The helper waits for the application; nothing moves while it runs.
    EXPECT_FALSE(helperStatus());
    EXPECT_EQ(testing::bundleVersion(installed), fromVersion);
    ASSERT_TRUE(standIn->signal(SIGTERM));
    ASSERT_TRUE(standIn->waitFor(10s));

    const auto status = helperEnd(150s);
    ASSERT_TRUE(status) << "the helper did not end\n" << diagnostics();
    EXPECT_EQ(*status, 0) << diagnostics();
    EXPECT_TRUE(logged("安装 " + toVersion + "（当前 " + fromVersion + "），" +
                       (choice.relaunch ? "完成后打开新版本" : "下次打开时验证")))
        << diagnostics();
    EXPECT_TRUE(logged("已换成 " + toVersion + "；旧版本暂存为 " +
                       std::string(update::UpdatePlacement::backupName) + "，数据库快照 1 个文件"))
        << diagnostics();
    const std::string committed =
        "更新到 " + toVersion + " 完成，已删除旧版本 " + fromVersion + " 和数据库快照";

    if (choice.relaunch) {
        // The helper started the new version and committed its trial.
        EXPECT_TRUE(logged(committed)) << diagnostics();
    } else {
        // Installed and left for the next launch: nothing runs yet.
        EXPECT_EQ(testing::bundleVersion(installed), toVersion) << diagnostics();
        const auto trial = files().readTrial();
        ASSERT_TRUE(trial) << diagnostics();
        EXPECT_FALSE(trial->helperPID);
        EXPECT_EQ(trial->launches, 0);
        EXPECT_TRUE(fs::exists(backup()));
        EXPECT_TRUE(runningFromInstalled().empty());
        // The user opens it; it counts its launch, watches itself and commits.
        // The commit removes the trial record before it writes its log line:
        // wait for both, the state this part checks.
        ASSERT_EQ(update_helper::HelperLauncher::openApp(installed, launchArgs), std::nullopt);
        ASSERT_TRUE(waitLooking(
            [&] {
                return !fs::exists(files().trial()) &&
                       backendLog().find(committed) != std::string::npos;
            },
            90s))
            << diagnostics();
        EXPECT_NE(backendLog().find("正在验证新版本 " + toVersion + "（" +
                                    std::to_string(static_cast<int>(trial->deadline)) +
                                    " 秒内后台服务要就绪）"),
                  std::string::npos)
            << diagnostics();
        EXPECT_NE(backendLog().find(committed), std::string::npos) << diagnostics();
        EXPECT_FALSE(logged(committed)) << "no helper was there to commit";
    }

    // The new version is in place, its trial committed, nothing left over.
    EXPECT_EQ(testing::bundleVersion(installed), toVersion) << diagnostics();
    EXPECT_TRUE(update::CodeCheck::inspect(installed, std::nullopt).valid);
    expectNoUpdateLeftovers();
    EXPECT_FALSE(fs::exists(files().rolledBack()));
    EXPECT_TRUE(update::UpdateState::load(files().dir()).failed.empty());

    // It was the new version's own launch that counted and reported.
    ASSERT_TRUE(countedTrial) << "no launch of the new version was counted\n" << diagnostics();
    EXPECT_EQ(countedTrial->toVersion, toVersion);
    EXPECT_EQ(countedTrial->launches, 1);
    ASSERT_TRUE(countedTrial->appPID);
    EXPECT_TRUE(update_helper::Proc::runs(*countedTrial->appPID, installed))
        << "the new version is not running";
    // The new version writes this line after it marked its trial healthy: a
    // watching helper may have committed and ended before it is there.
    const std::string ready = "新版本 " + toVersion + " 已正常启动";
    EXPECT_TRUE(waitFor([&] { return backendLog().find(ready) != std::string::npos; }, 30s))
        << diagnostics();

    // The new version quits as usual.
    ASSERT_TRUE(terminateInstalled(30s)) << diagnostics();
    EXPECT_FALSE(fs::exists(dataDir / "desktop.backend.pid"));
}

INSTANTIATE_TEST_SUITE_P(Choices,
                         UpdateRoadInstall,
                         ::testing::Values(InstallChoice{"RestartNow", "立即重新启动并更新", true},
                                           InstallChoice{"AtQuit", "退出时更新", false}),
                         [](const ::testing::TestParamInfo<InstallChoice>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// A new version that fails its trial.

// Who watches the failing trial: the install helper that started the new
// version, or the new version itself, opened later by the user, which hands
// the rollback to a helper in mode "rollback" and quits.
struct TrialWatch {
    const char* name;
    bool helperWatches;
};

void PrintTo(const TrialWatch& watch, std::ostream* out) {
    *out << watch.name;
}

class UpdateRoadRollback : public UpdateRoad, public ::testing::WithParamInterface<TrialWatch> {
  protected:
    // Processes in update-helper mode that the road started.
    std::vector<pid_t> helpers() const {
        std::vector<pid_t> found;
        for (pid_t pid : platform::listProcessIds()) {
            const auto args = platform::processArguments(pid);
            if (!args || args->size() < 4 || (*args)[1] != "--update-helper")
                continue;
            if ((*args)[3] == dataDir.string())
                found.push_back(pid);
        }
        return found;
    }
    // The applications that run the installed bundle's main executable (not a
    // helper, not a backend).
    std::vector<pid_t> applications() const {
        std::vector<pid_t> found;
        for (pid_t pid : update_helper::Proc::copies(installed)) {
            const auto args = platform::processArguments(pid);
            if (args && std::find(args->begin(), args->end(), "--update-helper") == args->end())
                found.push_back(pid);
        }
        return found;
    }
};

TEST_P(UpdateRoadRollback, NewVersionWhoseBackendNeverGetsReadyIsRolledBack) {
    const TrialWatch watch = GetParam();
    constexpr double kDeadline = 20;
    // Staged as the controller stages it, without the network.
    update::UpdateRelease release{.version = *update::SemVer::parse(toVersion),
                                  .build = "2",
                                  .url = "https://updates.example.com/" + image.filename().string(),
                                  .size = static_cast<std::int64_t>(fs::file_size(image)),
                                  .sha256 = update::DownloadCheck::sha256(image).value(),
                                  .minMacOS = "12.0",
                                  .notes = "",
                                  .published = "",
                                  .critical = false,
                                  .dataVersion = std::nullopt};
    const auto prepared = update::UpdatePreparer::prepare(
        image, release, installed, "com.quendal.larkspire", running, std::nullopt,
        tmp / "Larkspire-update/mnt", update::SemVer::parse(fromVersion), std::nullopt);
    ASSERT_TRUE(prepared) << update::UpdatePreparer::message(prepared.error());
    ASSERT_EQ(prepared.value().staged, staged());

    // Its backend never answers ready.
    writeText(dataDir / "larkspire-standin.json", R"({"never_ready": true})");

    // The hand-over at quit, with a short trial.
    update_helper::InstallPlan plan;
    plan.appPath = installed.string();
    plan.stagedPath = staged().string();
    plan.fromVersion = fromVersion;
    plan.toVersion = toVersion;
    plan.appPID = standIn->pid();
    plan.relaunch = watch.helperWatches;
    plan.deadline = kDeadline;
    plan.launchArgs = launchArgs;
    plan.logPath = (logDir / "update.log").string();
    plan.minMacOS = "12.0";
    ASSERT_TRUE(files().write(plan, files().plan()));
    const auto helper = update_helper::HelperLauncher::spawn(helperProgram.string(), "install",
                                                             dataDir, logDir / "update.log");
    ASSERT_TRUE(helper) << helper.error().message();
    ASSERT_TRUE(standIn->signal(SIGTERM));
    ASSERT_TRUE(standIn->waitFor(10s));

    if (!watch.helperWatches) {
        // Installed for the next launch; the user opens the new version.
        const auto status = helperEnd(60s);
        ASSERT_TRUE(status) << "the helper did not end\n" << diagnostics();
        EXPECT_EQ(*status, 0) << diagnostics();
        ASSERT_EQ(testing::bundleVersion(installed), toVersion) << diagnostics();
        ASSERT_EQ(update_helper::HelperLauncher::openApp(installed, launchArgs), std::nullopt);
    }

    // The new version runs and works on the data directory.
    ASSERT_TRUE(waitLooking([&] { return countedTrial.has_value(); }, 60s)) << diagnostics();
    EXPECT_EQ(countedTrial->toVersion, toVersion);
    EXPECT_EQ(countedTrial->snapshotFiles, std::vector<std::string>{"larkspire.db"});
    ASSERT_TRUE(waitLooking([&] { return fs::exists(dataDir / "harness.db"); }, 30s))
        << "the new version's backend made no database\n"
        << diagnostics();
    // The previous version that the rollback starts again runs the same
    // backend, which opens the databases at once: "larkspire.db" goes to WAL
    // mode and "harness.db" comes back. Its backend, which reads these
    // settings when it starts (the new version's has read them already),
    // waits instead, so the data the checks below see is what the rollback
    // left, however late the test gets to look. Renamed into place: the
    // running backend reads the file for every request.
    writeText(dataDir / "larkspire-standin.json.part",
              R"({"never_ready": true, "start_delay": 600})");
    fs::rename(dataDir / "larkspire-standin.json.part", dataDir / "larkspire-standin.json");

    // The rollback runs to its end.
    const std::string restored = "已恢复到 " + fromVersion + "，数据库也已恢复到更新前";
    ASSERT_TRUE(waitLooking([&] { return logged(restored) && helpers().empty(); }, 120s))
        << diagnostics();
    if (watch.helperWatches) {
        const auto status = helperEnd(30s);
        ASSERT_TRUE(status) << "the helper did not end\n" << diagnostics();
        EXPECT_EQ(*status, 0) << diagnostics();
    }

    // The previous version and the data are back.
    EXPECT_EQ(testing::bundleVersion(installed), fromVersion) << diagnostics();
    EXPECT_TRUE(update::CodeCheck::inspect(installed, std::nullopt).valid);
    EXPECT_EQ(readText(dataDir / "larkspire.db"), databaseBefore)
        << "the database was not restored\n"
        << diagnostics();
    EXPECT_FALSE(fs::exists(dataDir / "harness.db")) << "a database of the new version stayed";
    expectNoUpdateLeftovers();

    const std::string reason =
        "新版本的后台服务 " + std::to_string(static_cast<int>(kDeadline)) + " 秒内没有就绪";
    ASSERT_TRUE(rolledBack) << diagnostics();
    EXPECT_EQ(rolledBack->fromVersion, fromVersion);
    EXPECT_EQ(rolledBack->toVersion, toVersion);
    EXPECT_EQ(rolledBack->reason, reason);
    EXPECT_TRUE(rolledBack->dataRestored);
    EXPECT_EQ(rolledBack->appRestored, true);
    EXPECT_FALSE(rolledBack->notInstalled.value_or(false));
    EXPECT_FALSE(rolledBack->snapshotPath);
    EXPECT_FALSE(rolledBack->previousApp);
    EXPECT_EQ(update::UpdateState::load(files().dir()).failed, std::vector<std::string>{toVersion});
    EXPECT_TRUE(logged("更新到 " + toVersion + " 未成功（" + reason + "），恢复到 " + fromVersion))
        << diagnostics();
    if (!watch.helperWatches) {
        // The new version gave up on itself and handed over.
        EXPECT_NE(backendLog().find("正在验证新版本 " + toVersion + "（" +
                                    std::to_string(static_cast<int>(kDeadline)) +
                                    " 秒内后台服务要就绪）"),
                  std::string::npos)
            << diagnostics();
        EXPECT_NE(backendLog().find("新版本 " + toVersion + " 没有通过验证（" + reason +
                                    "），交给更新助手恢复到 " + fromVersion),
                  std::string::npos)
            << diagnostics();
    }

    // The helper started the previous version again, and it tells once what
    // happened.
    ASSERT_TRUE(waitFor([&] { return !applications().empty(); }, 30s)) << diagnostics();
    const pid_t previous = applications().front();
    const std::string notice = "更新到 " + toVersion + " 未成功，已恢复到 " + fromVersion;
    EXPECT_TRUE(waitFor([&] { return showsWindow(previous, notice); }, 60s)) << diagnostics();
    EXPECT_FALSE(fs::exists(files().rolledBack()));
    ASSERT_TRUE(terminateInstalled(30s)) << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Watches,
                         UpdateRoadRollback,
                         ::testing::Values(TrialWatch{"ByTheHelper", true},
                                           TrialWatch{"ByTheNewVersion", false}),
                         [](const ::testing::TestParamInfo<TrialWatch>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace larkspire::update_controller
