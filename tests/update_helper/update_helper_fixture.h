// The scene of an update for the helper's tests: an installed Larkspire.app and
// a staged new version beside it in a private folder, a data directory with
// database files, substitute hooks that record what they are asked to do, the
// update log captured, and real processes and lock holders on demand.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/file_lock.h"
#include "support/temp_dir.h"
#include "update/seal_writer.h"
#include "update/update_log.h"
#include "update/update_placement.h"
#include "update/update_state.h"
#include "update_helper/update_helper.h"

namespace larkspire::update_helper::testing {

namespace fs = std::filesystem;
using larkspire::testing::readTextFile;
using larkspire::testing::writeTextFile;

inline constexpr const char* kBundleID = "com.quendal.larkspire";

inline std::string infoPlist(const std::string& version,
                             const std::string& identifier = kBundleID,
                             int dataVersion = 2) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>" +
           identifier + "</string><key>LarkspireVersion</key><string>" + version +
           "</string><key>LarkspireDataVersion</key><integer>" + std::to_string(dataVersion) +
           "</integer><key>LSMinimumSystemVersion</key><string>12.0</string></dict></plist>\n";
}

// A bundle whose main executable is a copy of a real program (sleep unless
// given), so processes started from it run inside the bundle.
inline void makeBundle(const fs::path& bundle,
                       const std::string& version,
                       const fs::path& executable = "/usr/bin/sleep") {
    fs::create_directories(bundle / "Contents/MacOS");
    fs::create_directories(bundle / "Contents/Resources");
    writeTextFile(bundle / "Contents/Info.plist", infoPlist(version));
    writeTextFile(bundle / "Contents/Resources/version", version);
    fs::copy_file(executable, bundle / "Contents/MacOS/Larkspire",
                  fs::copy_options::overwrite_existing);
    fs::permissions(bundle / "Contents/MacOS/Larkspire", fs::perms::owner_all,
                    fs::perm_options::add);
}

inline void sealAdhoc(const fs::path& bundle) {
    auto document = update::buildSeal(bundle, kBundleID, nullptr, std::nullopt);
    ASSERT_TRUE(document.ok()) << document.error();
    ASSERT_FALSE(update::writeSeal(bundle, document.value()));
}

inline std::string versionOf(const fs::path& bundle) {
    return readTextFile(bundle / "Contents/Resources/version");
}

struct Launch {
    fs::path bundle;
    std::vector<std::string> arguments;
    bool operator==(const Launch&) const = default;
};

inline void PrintTo(const Launch& launch, std::ostream* out) {
    *out << launch.bundle;
    for (const auto& argument : launch.arguments)
        *out << ' ' << argument;
}

class HelperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        apps_ = temp_ / "Applications";
        dataDir_ = temp_ / "data";
        makeBundle(app(), "1.3.0");
        makeBundle(staged(), "1.4.0");
        sealAdhoc(staged());
        fs::create_directories(dataDir_);
        writeTextFile(dataDir_ / "larkspire.db", "live 1.3");
        writeTextFile(dataDir_ / "data_version.json", "{\"data_version\": 2}");
        previousSink_ = update::UpdateLog::sink();
        update::UpdateLog::sink() = [this](const std::string& line) {
            std::lock_guard lock(logMutex_);
            lines_.push_back(line.substr(update::UpdateLog::kPrefix.size()));
        };
    }

    void TearDown() override {
        update::UpdateLog::sink() = previousSink_;
        for (auto& child : children_) {
            child->signal(SIGKILL);
            child->waitFor(std::chrono::seconds(5));
        }
    }

    fs::path app() const { return apps_ / "Larkspire.app"; }
    fs::path staged() const { return apps_ / update::UpdatePlacement::stagingName("1.4.0"); }
    fs::path backup() const { return apps_ / std::string(update::UpdatePlacement::backupName); }
    UpdateFiles files() const { return UpdateFiles(dataDir_); }

    InstallPlan plan(bool relaunch = false) const {
        InstallPlan plan;
        plan.appPath = app().string();
        plan.stagedPath = staged().string();
        plan.fromVersion = "1.3.0";
        plan.toVersion = "1.4.0";
        plan.appPID = 0;
        plan.relaunch = relaunch;
        plan.launchArgs = {"--data-dir", dataDir_.string()};
        return plan;
    }

    void writePlan(const InstallPlan& plan) const {
        ASSERT_TRUE(files().write(plan, files().plan()));
    }

    // Substitute hooks: launches are recorded, the running copy is sealed ad
    // hoc, the probe answers like the staged version, times are short.
    UpdateHelper::Hooks hooks() {
        UpdateHelper::Hooks hooks(
            [this](const fs::path& bundle, const std::vector<std::string>& arguments) {
                // The helper releases the data directory before it starts anything.
                EXPECT_FALSE(platform::isFlockHeld(files().dataLock())) << bundle;
                std::lock_guard lock(logMutex_);
                launches_.push_back({bundle, arguments});
            },
            0.05, 0.5, 0.3,
            [] {
                update::SigningInfo running;
                running.identifier = kBundleID;
                running.adhoc = true;
                running.valid = true;
                return running;
            },
            [this](const fs::path& bundle) {
                probed_.push_back(bundle);
                return probeAnswer_;
            },
            update::OSVersion{12, 8, 0});
        return hooks;
    }

    UpdateHelper helper() { return UpdateHelper(dataDir_, hooks()); }

    std::vector<std::string> lines() {
        std::lock_guard lock(logMutex_);
        return lines_;
    }
    bool logged(const std::string& line) {
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    std::vector<Launch> launches() {
        std::lock_guard lock(logMutex_);
        return launches_;
    }

    pid_t start(const fs::path& executable, std::vector<std::string> arguments = {"30"}) {
        platform::SpawnOptions options;
        options.executable = executable.string();
        options.arguments = std::move(arguments);
        options.environment = {"PATH=/usr/bin:/bin"};
        auto child = platform::ChildProcess::spawn(std::move(options));
        EXPECT_TRUE(child.ok()) << child.error().message;
        if (!child.ok())
            return -1;
        children_.push_back(std::move(child.value()));
        return children_.back()->pid();
    }

    // Another process takes an exclusive flock on file and keeps it until it is
    // killed: the shell opens the file, flock locks that open file, and the
    // shell becomes sleep, so one process holds the lock.
    void holdLock(const fs::path& file) {
        start("/bin/sh", {"-c", "exec 9>>\"$0\" && /usr/bin/flock -x 9 && exec /usr/bin/sleep 30",
                          file.string()});
        for (int i = 0; i < 250 && !platform::isFlockHeld(file); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(platform::isFlockHeld(file)) << file;
    }

    // A pid that no process has any more.
    pid_t deadPid() {
        pid_t pid = start("/usr/bin/true", {});
        children_.back()->waitFor(std::chrono::seconds(5));
        return pid;
    }

    larkspire::testing::TempDir temp_;
    fs::path apps_;
    fs::path dataDir_;
    UpdateHelper::ProbeResult probeAnswer_{0, "Larkspire 1.4.0\n"};
    std::vector<fs::path> probed_;

  private:
    update::UpdateLogSink previousSink_;
    std::mutex logMutex_;
    std::vector<std::string> lines_;
    std::vector<Launch> launches_;
    std::vector<std::unique_ptr<platform::ChildProcess>> children_;
};

}  // namespace larkspire::update_helper::testing
