// The update controller with every desktop service faked: recorded alerts, a
// manual clock and timers, a transport the test answers, a preparation that
// stages a stand-in bundle, and real files in a private temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/main_queue.h"
#include "update/download_check.h"
#include "update/test_support.h"
#include "update/update_log.h"
#include "update/update_placement.h"
#include "update_controller/update_controller.h"
#include "update_helper/update_launch.h"

namespace larkspire::update_controller::testing {

namespace fs = std::filesystem;

class FakeAlerts final : public core::AlertPresenter {
  public:
    struct Shown {
        core::AlertSpec content;
        bool sheet = false;
        Answer answer;
    };
    void runModal(const core::AlertSpec& content, Answer answer) override {
        shown.push_back({content, false, std::move(answer)});
    }
    std::shared_ptr<core::SheetHandle> showSheet(const core::AlertSpec& content,
                                                 core::NativeWindow*,
                                                 Answer answer) override {
        shown.push_back({content, true, std::move(answer)});
        return nullptr;
    }
    // Answers the alert with the button at this position (0 for the first).
    void answer(std::size_t index, int button) {
        Answer answer = shown.at(index).answer;
        if (answer)
            answer(core::kFirstButton + button);
    }
    const core::AlertSpec& last() const { return shown.back().content; }
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const auto& s : shown)
            out.push_back(s.content.message);
        return out;
    }
    std::vector<Shown> shown;
};

class FakeScheduler {
  public:
    struct Entry {
        std::chrono::milliseconds delay;
        bool repeating;
        std::function<void()> task;
        std::shared_ptr<bool> live;
    };
    std::unique_ptr<update_controller::ScheduledTask> schedule(std::chrono::milliseconds delay,
                                                               bool repeating,
                                                               std::function<void()> task) {
        auto live = std::make_shared<bool>(true);
        entries.push_back({delay, repeating, std::move(task), live});
        return std::make_unique<Handle>(live);
    }
    // The tasks not yet cancelled (nor fired, for one-shots) with this delay.
    std::size_t pending(std::chrono::milliseconds delay, bool repeating) const {
        return static_cast<std::size_t>(
            std::count_if(entries.begin(), entries.end(), [&](const Entry& e) {
                return *e.live && e.delay == delay && e.repeating == repeating;
            }));
    }
    std::size_t pendingCount() const {
        return static_cast<std::size_t>(
            std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return *e.live; }));
    }
    // Fires what waits with this delay, as the main loop would.
    void fire(std::chrono::milliseconds delay) {
        std::vector<Entry> due;
        for (Entry& e : entries) {
            if (*e.live && e.delay == delay) {
                due.push_back(e);
                if (!e.repeating)
                    *e.live = false;
            }
        }
        for (Entry& e : due)
            e.task();
    }
    std::vector<Entry> entries;

  private:
    class Handle final : public update_controller::ScheduledTask {
      public:
        explicit Handle(std::shared_ptr<bool> live) : live_(std::move(live)) {}
        ~Handle() override { *live_ = false; }

      private:
        std::shared_ptr<bool> live_;
    };
};

// Records each transfer; the test answers it on the main thread as the
// transport's thread would.
class FakeTransport final : public update::TransferTransport {
  public:
    struct Started {
        Kind kind;
        update::TransferRequest request;
        Handlers handlers;
    };
    void start(Kind kind, update::TransferRequest request, Handlers handlers) override {
        std::lock_guard lock(mutex);
        started.push_back({kind, std::move(request), std::move(handlers)});
    }
    std::size_t count(Kind kind) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count_if(
            started.begin(), started.end(), [kind](const Started& s) { return s.kind == kind; }));
    }
    Started take(std::size_t index) {
        std::lock_guard lock(mutex);
        return started.at(index);
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return started.size();
    }
    std::mutex mutex;
    std::vector<Started> started;
};

inline std::string fileContents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A bundle copy with a read-only folder inside, as a copy of a release image
// built with read-only folders is.
inline void writeReadOnlyBundle(const fs::path& app) {
    writeFile(app / "Contents" / "MacOS" / "Larkspire", "old");
    fs::permissions(app / "Contents" / "MacOS",
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
}

// True when this process writes into read-only folders anyway (a superuser).
inline bool writesIntoReadOnlyFolders(const fs::path& scratch) {
    const fs::path folder = scratch / "read-only-probe";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    const bool wrote = static_cast<bool>(std::ofstream(folder / "probe"));
    fs::permissions(folder, fs::perms::owner_all);
    fs::remove_all(folder);
    return wrote;
}

class ControllerTest : public ::testing::Test {
  protected:
    static constexpr std::chrono::milliseconds kFirstCheck{30000};
    static constexpr std::chrono::milliseconds kInterval{21600000};
    static constexpr const char* kRunning = "1.2.0";

    void SetUp() override {
        platform::MainQueue::bindToCurrentThread();
        update_helper::UpdateLaunch::verdict().reset();
        update::UpdateLog::sink() = [this](const std::string& line) {
            std::lock_guard lock(logMutex);
            lines.push_back(line);
        };
        dataDir = dir.path() / "data";
        logDir = dir.path() / "logs";
        tmp = dir.path() / "tmp";
        downloads = dir.path() / "Downloads";
        bundle = dir.path() / "apps" / "Larkspire.app";
        fs::create_directories(dataDir);
        fs::create_directories(tmp);
        fs::create_directories(downloads);
        fs::create_directories(bundle / "Contents" / "MacOS");
        image = std::string(3000, 'i') + "larkspire image";
        writeFile(dir.path() / "image.iso", image);
        imageSha = update::DownloadCheck::sha256(dir.path() / "image.iso").value();
    }

    void TearDown() override {
        controller.reset();
        update::UpdateLog::sink() = nullptr;
        update_helper::UpdateLaunch::verdict().reset();
    }

    update_controller::UpdateControllerServices services() {
        update_controller::UpdateControllerServices s;
        s.version = version;
        s.bundle = bundle;
        s.executable = executable;
        if (withKeys)
            s.keys = {key.trusted("release")};
        s.launchArgs = launchArgs;
        s.pid = 4242;
        s.alerts = &alerts;
        s.acceptsSheet = [this](core::NativeWindow*) { return sheetAccepted; };
        s.activate = [this] { ++activated; };
        s.abortModal = [this] { ++modalsAborted; };
        s.terminate = [this] { ++terminated; };
        s.revealFile = [this](const fs::path& file) { revealed.push_back(file); };
        s.openFile = [this](const fs::path& file) -> platform::Expected<void> {
            opened.push_back(file);
            return {};
        };
        s.downloadsDirectory = [this] { return downloads; };
        s.temporaryDirectory = [this]() -> platform::Expected<fs::path> { return tmp; };
        s.runningSigning = [] {
            update::SigningInfo info;
            info.teamID = "TEAM1";
            info.valid = true;
            return info;
        };
        s.copies = [this](const fs::path&) { return otherCopies; };
        s.systemVersion = [] { return update::OSVersion{12, 8, 0}; };
        s.now = [this] { return now; };
        s.schedule = [this](std::chrono::milliseconds delay, bool repeating,
                            std::function<void()> task) {
            return scheduler.schedule(delay, repeating, std::move(task));
        };
        s.observePowerOff = [this](std::function<void()> willPowerOff) {
            powerOff = std::move(willPowerOff);
        };
        s.holdPowerOff = [this](bool hold) { holds.push_back(hold); };
        s.makeTransfer = [this] {
            return transferOverride ? transferOverride
                                    : std::make_shared<update::UpdateTransfer>(transport);
        };
        s.prepare = [this](const update_controller::PrepareRequest& request) {
            return fakePrepare(request);
        };
        return s;
    }

    update_controller::UpdateController& make() {
        controller =
            std::make_unique<update_controller::UpdateController>(dataDir, logDir, services());
        return *controller;
    }

    // Stages a stand-in bundle beside the installed one, as the preparation would.
    update_controller::PrepareResult fakePrepare(const update_controller::PrepareRequest& request) {
        {
            std::lock_guard lock(prepareMutex);
            prepareRequests.push_back(request);
        }
        if (prepareError)
            return update::UpdatePreparer::Problem(*prepareError);
        update::PreparedUpdate update{request.release, request.dmg,  std::nullopt,      placement,
                                      signing,         std::nullopt, request.pinnedTeam};
        if (placement == update::UpdatePlacement::ok()) {
            const fs::path staged =
                bundle.parent_path() /
                update::UpdatePlacement::stagingName(request.release.version.description());
            writeFile(staged / "Contents" / "MacOS" / "Larkspire", "new");
            update.staged = staged;
        }
        return update;
    }
    std::size_t prepareCount() {
        std::lock_guard lock(prepareMutex);
        return prepareRequests.size();
    }

    // The feed's payload: release 1.3.0 of the test image.
    platform::Json payload(const std::string& releaseVersion = "1.3.0", std::int64_t seq = 12) {
        platform::Json p = update::testing::validPayload();
        p["seq"] = seq;
        p["release"]["version"] = releaseVersion;
        p["release"]["url"] = "https://updates.example.com/Larkspire-" + releaseVersion + ".iso";
        p["release"]["size"] = image.size();
        p["release"]["sha256"] = imageSha;
        return p;
    }
    std::string feed(const platform::Json& p) {
        return update::testing::signedEnvelope(p.dump(), key);
    }

    bool waitFor(const std::function<bool()>& done) {
        return platform::MainQueue::runUntil(done, std::chrono::seconds(10));
    }
    // Lets posted main-queue tasks run.
    void settle() { platform::MainQueue::runFor(std::chrono::milliseconds(30)); }

    // Answers transfer `index` with a feed body (or a page, a status, …).
    void answerFetch(std::size_t index, const std::string& body, long status = 200) {
        ASSERT_TRUE(waitFor([&] { return transport->size() > index; }));
        auto started = transport->take(index);
        ASSERT_EQ(started.kind, update::TransferTransport::Kind::fetch);
        started.handlers.onResponse({status, static_cast<std::int64_t>(body.size())});
        started.handlers.onData(body);
        update::TransferTransport::End end;
        end.status = status;
        end.url = started.request.url;
        started.handlers.onComplete(end);
        settle();
    }
    void failFetch(std::size_t index, const std::string& text) {
        ASSERT_TRUE(waitFor([&] { return transport->size() > index; }));
        update::TransferTransport::End end;
        end.error = text;
        transport->take(index).handlers.onComplete(end);
        settle();
    }
    // Answers transfer `index`, a download, with these bytes.
    void answerDownload(std::size_t index,
                        const std::string& bytes,
                        long status = 200,
                        std::optional<std::string> finalUrl = std::nullopt) {
        ASSERT_TRUE(waitFor([&] { return transport->size() > index; }));
        auto started = transport->take(index);
        ASSERT_EQ(started.kind, update::TransferTransport::Kind::download);
        const fs::path temporary = dir.path() / ("part-" + std::to_string(index));
        writeFile(temporary, bytes);
        started.handlers.onResponse({status, static_cast<std::int64_t>(bytes.size())});
        started.handlers.onFinished(temporary);
        update::TransferTransport::End end;
        end.status = status;
        end.url = finalUrl.value_or(started.request.url);
        started.handlers.onComplete(end);
        settle();
    }

    // A check that finds 1.3.0, downloads it and shows the install prompt.
    void reachPrompt(bool manual = false, platform::Json p = {}) {
        if (p.is_null())
            p = payload();
        const std::size_t alertsBefore = alerts.shown.size();
        const std::size_t startsBefore = transport->size();
        const bool downloaded = fs::exists(imagePath(p["release"]["version"]));
        controller->check(manual);
        answerFetch(startsBefore, feed(p));
        if (!downloaded)
            answerDownload(startsBefore + 1, image);
        ASSERT_TRUE(waitFor([&] {
            return controller->prepared().has_value() &&
                   alerts.shown.size() > alertsBefore + (manual ? 1 : 0);
        }));
    }

    fs::path imagePath(const std::string& v = "1.3.0") const {
        return tmp / "Larkspire-update" / imageSha.substr(0, 16) /
               ("Larkspire-desktop-" + v + ".iso");
    }

    std::vector<std::string> log() {
        std::lock_guard lock(logMutex);
        std::vector<std::string> out;
        for (const auto& line : lines)
            out.push_back(line.substr(update::UpdateLog::kPrefix.size()));
        return out;
    }
    bool logged(const std::string& line) {
        const auto all = log();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    bool loggedContaining(const std::string& part) {
        for (const auto& line : log())
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }

    update::testing::TempDir dir;
    fs::path dataDir, logDir, tmp, downloads, bundle;
    std::string image, imageSha;
    update::testing::TestKey key;
    bool withKeys = true;
    std::string version = kRunning;
    std::string executable = "/bin/true";
    std::vector<std::string> launchArgs;
    FakeAlerts alerts;
    bool sheetAccepted = false;
    FakeScheduler scheduler;
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<update::UpdateTransfer> transferOverride;  // a real transfer instead
    update::Date now{update::testing::kNow};
    std::vector<pid_t> otherCopies;
    int activated = 0, modalsAborted = 0, terminated = 0;
    std::vector<fs::path> revealed, opened;
    std::vector<bool> holds;
    std::function<void()> powerOff;
    update::UpdatePlacement placement = update::UpdatePlacement::ok();
    update::SigningInfo signing = [] {
        update::SigningInfo info;
        info.teamID = "TEAM1";
        info.valid = true;
        return info;
    }();
    std::optional<update::UpdateError> prepareError;
    std::mutex prepareMutex;
    std::vector<update_controller::PrepareRequest> prepareRequests;
    std::mutex logMutex;
    std::vector<std::string> lines;
    std::unique_ptr<update_controller::UpdateController> controller;
};

}  // namespace larkspire::update_controller::testing
