// The pieces of the update road on copies of the assembled bundle: an
// "Applications" folder holding the installed copy, a new version made from a
// second copy (its version raised in Info.plist and sealed again with the
// build's development seal), its ISO image, a data directory and a log folder,
// a private home, and the processes the road starts, all under one private
// temporary folder.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/alerts.h"
#include "platform/child_process.h"
#include "platform/main_queue.h"
#include "platform/plist.h"
#include "platform/proc.h"
#include "update/code_check.h"
#include "update/iso_image.h"
#include "update/semver.h"
#include "update/test_support.h"
#include "update/update_log.h"
#include "update/update_placement.h"
#include "update_helper/proc.h"
#include "update_helper/update_files.h"

namespace larkspire::update_controller::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path kBuiltBundle = fs::path(LARKSPIRE_BUILD_DIR) / "Larkspire.app";
inline const fs::path kSealKeys = fs::path(LARKSPIRE_BUILD_DIR) / "seal-development";

inline std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeText(const fs::path& file, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    ::chmod(file.c_str(), mode);
}

// Runs a program to its end; its exit code, or -1 when it did not start or end.
inline int runProgram(const std::string& executable,
                      std::vector<std::string> arguments,
                      std::chrono::seconds limit = 120s) {
    platform::SpawnOptions options;
    options.executable = executable;
    options.arguments = std::move(arguments);
    options.environment = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    auto child = platform::ChildProcess::spawn(std::move(options));
    if (!child)
        return -1;
    const auto status = child.value()->waitFor(limit);
    if (!status) {
        child.value()->signal(SIGKILL);
        return -1;
    }
    return status->signalled ? -1 : status->code;
}

// Sets the text of a string value in an XML property list; false when the key
// is not there with a string value.
inline bool setPlistString(std::string& plist, const std::string& key, const std::string& value) {
    const std::string keyTag = "<key>" + key + "</key>";
    const auto at = plist.find(keyTag);
    if (at == std::string::npos)
        return false;
    const auto open = plist.find("<string>", at + keyTag.size());
    const auto close = plist.find("</string>", at + keyTag.size());
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    // Only blanks may stand between the key and its value.
    if (plist.find_first_not_of(" \t\r\n", at + keyTag.size()) != open)
        return false;
    const auto start = open + std::string_view("<string>").size();
    plist.replace(start, close - start, value);
    return true;
}

inline std::optional<std::string> bundleVersion(const fs::path& bundle) {
    auto info = platform::PropertyList::readFile(bundle / "Contents/Info.plist");
    return info ? info->string("LarkspireVersion") : std::nullopt;
}

// Answers every alert at once, from the main queue as a person would: with
// the button named in `press` when the alert has one, else its first button.
class AnsweringAlerts final : public core::AlertPresenter {
  public:
    void runModal(const core::AlertSpec& content, Answer answer) override {
        answerLater(content, std::move(answer));
    }
    std::shared_ptr<core::SheetHandle> showSheet(const core::AlertSpec& content,
                                                 core::NativeWindow*,
                                                 Answer answer) override {
        answerLater(content, std::move(answer));
        return nullptr;
    }
    std::vector<std::string> press;
    struct Answered {
        core::AlertSpec content;
        std::string pressed;
    };
    std::vector<Answered> answered;

    std::optional<Answered> titled(const std::string& prefix) const {
        for (const auto& a : answered)
            if (a.content.message.rfind(prefix, 0) == 0)
                return a;
        return std::nullopt;
    }
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const auto& a : answered)
            out.push_back(a.content.message);
        return out;
    }

  private:
    void answerLater(const core::AlertSpec& content, Answer answer) {
        std::vector<std::string> buttons = content.buttons;
        if (buttons.empty())
            buttons.push_back("好");
        std::size_t index = 0;
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            if (std::find(press.begin(), press.end(), buttons[i]) != press.end()) {
                index = i;
                break;
            }
        }
        answered.push_back({content, buttons[index]});
        platform::MainQueue::post([answer = std::move(answer), index] {
            if (answer)
                answer(core::kFirstButton + static_cast<int>(index));
        });
    }
};

class UpdateRoadFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(kBuiltBundle / "Contents/MacOS/Larkspire"))
            GTEST_FAIL() << "the bundle is not assembled: " << kBuiltBundle;
        if (!platform::environmentValue("DISPLAY"))
            GTEST_SKIP() << "needs a display (xvfb-run)";
        platform::MainQueue::bindToCurrentThread();
        update::UpdateLog::sink() = [this](const std::string& line) {
            std::lock_guard lock(linesMutex_);
            lines_.push_back(line);
        };

        root = dir_.path();
        home = root / "home";
        apps = root / "Applications";
        installed = apps / std::string(update::UpdatePlacement::appName);
        release = root / "release" / std::string(update::UpdatePlacement::appName);
        dataDir = root / "data";
        logDir = root / "logs";
        tmp = root / "tmp";
        for (const fs::path& folder : {home, apps, release.parent_path(), dataDir, logDir, tmp})
            fs::create_directories(folder);
        // The helper hands these on to the application it starts.
        const std::vector<std::pair<const char*, fs::path>> variables = {
            {"HOME", home},
            {"XDG_CONFIG_HOME", home / ".config"},
            {"XDG_DATA_HOME", home / ".local/share"},
            {"XDG_STATE_HOME", home / ".local/state"},
            {"XDG_CACHE_HOME", home / ".cache"},
            {"TMPDIR", tmp},
        };
        for (const auto& [name, value] : variables) {
            fs::create_directories(value);
            savedEnvironment_.emplace_back(name, platform::environmentValue(name));
            ::setenv(name, value.c_str(), 1);
        }
        launchArgs = {"--data-dir", dataDir.string(), "--log-dir", logDir.string()};

        // The installed version, as built.
        ASSERT_EQ(copyBundle(kBuiltBundle, installed), 0);
        const auto built = bundleVersion(installed);
        ASSERT_TRUE(built) << "the built bundle states no LarkspireVersion";
        fromVersion = *built;
        const auto parsed = update::SemVer::parse(fromVersion);
        ASSERT_TRUE(parsed) << fromVersion;
        toVersion = update::SemVer(parsed->major(), parsed->minor() + 1, 0).description();
        const update::SigningInfo installedSeal =
            update::CodeCheck::inspect(installed, std::nullopt);
        if (!installedSeal.valid) {
            ASSERT_EQ(seal(installed), 0)
                << "the copy broke the seal and could not be sealed again";
        }
        running = update::CodeCheck::inspect(installed, std::nullopt);
        ASSERT_TRUE(running.valid) << running.summary();

        // The new version: the same build under a higher version, sealed again.
        ASSERT_EQ(copyBundle(kBuiltBundle, release), 0);
        std::string plist = readText(release / "Contents/Info.plist");
        ASSERT_TRUE(setPlistString(plist, "LarkspireVersion", toVersion));
        ASSERT_TRUE(setPlistString(plist, "CFBundleShortVersionString", toVersion));
        writeText(release / "Contents/Info.plist", plist);
        ASSERT_EQ(seal(release), 0);
        ASSERT_TRUE(update::CodeCheck::inspect(release, std::nullopt).valid);

        image = root / ("Larkspire-" + toVersion + ".iso");
        update::testing::writeIso(image, release, std::string(update::UpdatePlacement::appName));

        // A research database of the installed version, for the snapshot.
        ASSERT_EQ(runProgram("/usr/bin/python3",
                             {"-c",
                              "import sqlite3, sys\n"
                              "c = sqlite3.connect(sys.argv[1])\n"
                              "c.execute('create table watchlist (symbol text)')\n"
                              "c.execute(\"insert into watchlist values ('BEFORE')\")\n"
                              "c.commit()\n"
                              "c.close()\n",
                              (dataDir / "larkspire.db").string()}),
                  0);
        databaseBefore = readText(dataDir / "larkspire.db");
        ASSERT_FALSE(databaseBefore.empty());

        // The helper's exit status, which its launcher does not keep: a shell
        // runs the installed executable and writes the status when it ends.
        helperProgram = root / "helper-status.sh";
        writeText(helperProgram,
                  "#!/bin/sh\n\"" + (installed / "Contents/MacOS/Larkspire").string() +
                      "\" \"$@\"\necho $? > \"" + root.string() + "/helper-status.part\"\nmv \"" +
                      root.string() + "/helper-status.part\" \"" + helperStatusFile().string() +
                      "\"\n",
                  0755);

        // The application the helper waits for.
        platform::SpawnOptions options;
        options.executable = "/bin/sleep";
        options.arguments = {"600"};
        auto child = platform::ChildProcess::spawn(std::move(options));
        ASSERT_TRUE(child.ok());
        standIn = std::move(child.value());
    }

    void TearDown() override {
        if (standIn && standIn->isRunning()) {
            standIn->signal(SIGKILL);
            standIn->waitFor(5s);
        }
        // Everything the road started runs from a bundle under root or names
        // root on its command line (the helper, its shell, the applications,
        // their backends); none of it outlives the test.
        const std::string mark = root.string() + "/";
        for (int round = 0; round < 2; ++round) {
            for (pid_t pid : platform::listProcessIds()) {
                if (pid == ::getpid())
                    continue;
                bool ours = false;
                if (auto exe = platform::processExecutable(pid))
                    ours = exe->string().rfind(mark, 0) == 0;
                if (!ours) {
                    if (auto args = platform::processArguments(pid))
                        for (const auto& arg : *args)
                            ours = ours || arg.find(mark) != std::string::npos;
                }
                if (ours)
                    ::kill(pid, SIGKILL);
            }
            std::this_thread::sleep_for(200ms);
        }
        update::UpdateLog::sink() = nullptr;
        for (const auto& [name, value] : savedEnvironment_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    static int copyBundle(const fs::path& from, const fs::path& to) {
        return runProgram("/bin/cp", {"-a", "--reflink=auto", "-T", from.string(), to.string()});
    }
    static int seal(const fs::path& bundle) {
        return runProgram(LARKSPIRE_SEAL_TOOL,
                          {"seal", "--key", (kSealKeys / "developer.pem").string(), "--certificate",
                           (kSealKeys / "developer.certificate.json").string(), bundle.string()});
    }

    // Turns the main loop until done holds or the time is up; no fixed sleeps.
    static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            platform::MainQueue::runFor(20ms);
        }
        return true;
    }

    update_helper::UpdateFiles files() const { return update_helper::UpdateFiles(dataDir); }
    fs::path helperStatusFile() const { return root / "helper-status"; }
    std::optional<int> helperStatus() const {
        const std::string text = readText(helperStatusFile());
        if (text.empty())
            return std::nullopt;
        return std::atoi(text.c_str());
    }
    std::string updateLog() const { return readText(logDir / "update.log"); }
    std::string backendLog() const { return readText(logDir / "backend.log"); }
    std::string diagnostics() const {
        return "update.log:\n" + updateLog() + "\nbackend.log:\n" + backendLog() +
               "\nin-process lines:\n" + processLines();
    }
    std::string processLines() const {
        std::lock_guard lock(linesMutex_);
        std::string out;
        for (const auto& line : lines_)
            out += line + "\n";
        return out;
    }
    bool logged(const std::string& part) const {
        return updateLog().find(part) != std::string::npos;
    }

    // The output of a program of the test display, run to its end.
    std::string displayTool(const std::string& executable, std::vector<std::string> arguments) {
        const fs::path out = root / ("tool-" + std::to_string(++toolRuns_));
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return {};
        platform::SpawnOptions options;
        options.executable = executable;
        options.arguments = std::move(arguments);
        // Window names are UTF-8; without a UTF-8 locale xwininfo cannot print them.
        options.environment = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
        for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
            if (auto value = platform::environmentValue(name))
                options.environment.push_back(std::string(name) + "=" + *value);
        }
        options.out = platform::Stdio::from(fd);
        auto child = platform::ChildProcess::spawn(std::move(options));
        ::close(fd);
        if (!child)
            return {};
        if (!child.value()->waitFor(10s))
            child.value()->signal(SIGKILL);
        return readText(out);
    }
    // Whether process pid shows a top-level window named title.
    bool showsWindow(pid_t pid, const std::string& title) {
        std::istringstream lines(displayTool("/usr/bin/xwininfo", {"-root", "-children"}));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("\"" + title + "\"") == std::string::npos)
                continue;
            std::istringstream fields(line);
            std::string id;
            fields >> id;
            if (displayTool("/usr/bin/xprop", {"-id", id, "_NET_WM_PID"})
                    .find("= " + std::to_string(pid)) != std::string::npos)
                return true;
        }
        return false;
    }

    // The processes that run from the installed bundle.
    std::vector<pid_t> runningFromInstalled() const {
        return update_helper::Proc::running(installed);
    }

    // Ends what runs from the installed bundle with SIGTERM, as the system
    // ends a program; true when all of it is gone in time.
    bool terminateInstalled(std::chrono::seconds limit) {
        for (pid_t pid : runningFromInstalled())
            ::kill(pid, SIGTERM);
        return waitFor([&] { return runningFromInstalled().empty(); }, limit);
    }

    update::testing::TempDir dir_;
    fs::path root, home, apps, installed, release, dataDir, logDir, tmp, image, helperProgram;
    std::string fromVersion, toVersion, databaseBefore;
    std::vector<std::string> launchArgs;
    update::SigningInfo running;
    std::unique_ptr<platform::ChildProcess> standIn;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment_;
    int toolRuns_ = 0;
    mutable std::mutex linesMutex_;
    std::vector<std::string> lines_;
};

}  // namespace larkspire::update_controller::testing
