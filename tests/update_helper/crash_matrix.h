// The crash matrix of the update helper: one job (install, rollback, commit,
// watch) is killed with SIGKILL at the entry of one file-changing system call
// (strace's fault injection), then the application is launched as a user
// would, and whatever that starts runs to its end. The picture it leaves (the
// bundles and their versions and seals, the database bytes, the records, the
// failed list, the notices shown and every leftover) must be that of the same
// job run without a kill, or, for a kill before the job changed anything that
// counts, that of the job never having run.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "update/bundle_facts.h"
#include "update/code_check.h"
#include "update/tool_runner.h"
#include "update/update_placement.h"
#include "update/update_state.h"
#include "update_helper/data_snapshot.h"
#include "update_helper/update_files.h"
#include "update_helper_fixture.h"

namespace larkspire::update_helper::crash {

namespace fs = std::filesystem;
using testing::makeBundle;
using testing::readTextFile;
using testing::sealAdhoc;
using testing::writeTextFile;

inline constexpr const char* kStrace = "/usr/bin/strace";

enum class Job { install, rollback, commit, watch };

inline const char* jobName(Job job) {
    switch (job) {
        case Job::install:
            return "install";
        case Job::rollback:
            return "rollback";
        case Job::commit:
            return "commit";
        case Job::watch:
            return "watch";
    }
    return "?";
}

inline void PrintTo(Job job, std::ostream* out) {
    *out << jobName(job);
}

// System calls that can change a file or a folder. Which of their calls do so
// (an open for writing, a write to a file of the scene) is read from a trace.
inline const std::vector<std::string>& changingCalls() {
    static const std::vector<std::string> calls = {
        "openat",          "write",     "pwrite64", "rename",   "renameat",
        "renameat2",       "unlink",    "unlinkat", "mkdir",    "mkdirat",
        "rmdir",           "ftruncate", "fchmod",   "fchmodat", "chmod",
        "symlink",         "symlinkat", "link",     "linkat",   "ioctl",
        "copy_file_range", "sendfile",  "fchown",   "fchownat", "utimensat",
    };
    return calls;
}

// One point of the matrix: the nth call of a system call, counted from 1 in the
// job's process, as the tracer counts for its injection.
struct Point {
    std::string call;
    int nth = 0;
    std::string line;  // the call as traced, for messages
};

struct Outcome {
    Point point;
    bool recovered = false;
    std::string picture;
};

// The pictures a job may end in: run without a kill (then launched), and never
// run (launched only).
struct Ends {
    std::string done;
    std::string notRun;
};

struct Summary {
    Ends ends;
    int driven = 0;
    int recovered = 0;
    std::vector<Outcome> failures;
};

// One scene at a fixed place (the same paths every time, so that every run of
// the job makes the same calls): an installed Larkspire.app, a data directory,
// a log folder, and the state a job starts from.
class Scene {
  public:
    Scene(fs::path root, fs::path standIn) : root_(std::move(root)), standIn_(std::move(standIn)) {}

    fs::path apps() const { return root_ / "Applications"; }
    fs::path app() const { return apps() / "Larkspire.app"; }
    fs::path staged() const { return apps() / update::UpdatePlacement::stagingName("1.4.0"); }
    fs::path backup() const { return apps() / std::string(update::UpdatePlacement::backupName); }
    fs::path data() const { return root_ / "data"; }
    fs::path logs() const { return root_ / "logs"; }
    UpdateFiles files() const { return UpdateFiles(data()); }

    void build(Job job) const {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
        fs::create_directories(apps());
        fs::create_directories(data());
        fs::create_directories(logs());
        writeTextFile(data() / "data_version.json", "{\"data_version\": 2}");
        const bool installed = job != Job::install;
        // The new version passes its trial except in the rollback scene.
        bundle(app(), installed ? "1.4.0" : "1.3.0", job != Job::rollback);
        if (!installed) {
            bundle(staged(), "1.4.0", true);
            writeTextFile(data() / "larkspire.db", "rows of 1.3.0");
            InstallPlan plan;
            plan.appPath = app().string();
            plan.stagedPath = staged().string();
            plan.fromVersion = "1.3.0";
            plan.toVersion = "1.4.0";
            plan.relaunch = false;
            plan.deadline = 0;
            plan.launchArgs = launchArgs();
            plan.logPath = (logs() / "update.log").string();
            (void)files().write(plan, files().plan());
            return;
        }
        bundle(backup(), "1.3.0", true);
        const fs::path snapshot = files().snapshots() / "1700000000-1-00000000";
        fs::create_directories(snapshot);
        writeTextFile(snapshot / "larkspire.db", "rows of 1.3.0");
        writeTextFile(snapshot / "data_version.json", "{\"data_version\": 2}");
        writeTextFile(data() / "larkspire.db", "rows of 1.3.0 and 1.4.0");
        writeTextFile(data() / "larkspire.db-wal", "log of 1.4.0");

        TrialRecord trial;
        trial.fromVersion = "1.3.0";
        trial.toVersion = "1.4.0";
        trial.appPath = app().string();
        trial.backupPath = backup().string();
        trial.snapshotFiles = {"larkspire.db", "data_version.json"};
        trial.snapshotDir = snapshot.string();
        trial.started = update::Date::now();
        trial.launches = 1;
        trial.deadline = 0;
        trial.launchArgs = launchArgs();
        trial.appPID = 0;  // the new version is gone
        if (job == Job::commit)
            trial.healthy = true;
        if (job == Job::watch)
            trial.quitByUser = true;
        (void)files().write(trial, files().trial());
        if (job == Job::rollback) {
            InstallPlan plan;
            plan.appPath = app().string();
            plan.fromVersion = "1.3.0";
            plan.toVersion = "1.4.0";
            plan.relaunch = true;
            plan.launchArgs = launchArgs();
            plan.logPath = (logs() / "update.log").string();
            plan.reason = "新版本的后台服务 0 秒内没有就绪";
            (void)files().write(plan, files().plan());
        }
    }

    std::vector<std::string> launchArgs() const {
        return {"--data-dir", data().string(), "--log-dir", logs().string()};
    }

    std::vector<std::string> jobCommand(Job job) const {
        const char* mode = job == Job::install    ? "install"
                           : job == Job::rollback ? "rollback"
                                                  : "watch";
        return {standIn_.string(), "step", mode, data().string()};
    }

    // The job under the tracer: every call of the changing system calls, with
    // the paths of its descriptors; the points are those that change the scene.
    std::vector<Point> points(Job job) const {
        build(job);
        const fs::path trace = root_.parent_path() / (root_.filename().string() + ".trace");
        std::string set;
        for (const auto& call : changingCalls())
            set += (set.empty() ? "" : ",") + call;
        std::vector<std::string> arguments = {"-qq", "-y",           "-s", "256",
                                              "-o",  trace.string(), "-e", "trace=" + set};
        for (auto& a : jobCommand(job))
            arguments.push_back(a);
        (void)update::runTool(kStrace, arguments, 120);
        std::ifstream in(trace);
        std::map<std::string, int> seen;
        std::vector<Point> found;
        const std::string scene = root_.string() + "/";
        for (std::string line; std::getline(in, line);) {
            const auto paren = line.find('(');
            if (paren == std::string::npos)
                continue;
            const std::string call = line.substr(0, paren);
            const int nth = ++seen[call];
            if (line.find(scene) == std::string::npos || line.find(".log>") != std::string::npos)
                continue;
            if (call == "openat" && line.find("O_WRONLY") == std::string::npos &&
                line.find("O_RDWR") == std::string::npos &&
                line.find("O_CREAT") == std::string::npos)
                continue;
            if (call == "ioctl" && line.find("FICLONE") == std::string::npos)
                continue;
            found.push_back({call, nth, line});
        }
        std::error_code ignored;
        fs::remove(trace, ignored);
        return found;
    }

    // The job killed at the point; false when the kill did not happen (the
    // job's calls differ from the traced run).
    bool killAt(Job job, const Point& point) const {
        build(job);
        std::vector<std::string> arguments = {
            "-qq",
            "-o",
            "/dev/null",
            "-e",
            "trace=" + point.call,
            "-e",
            "inject=" + point.call + ":signal=SIGKILL:when=" + std::to_string(point.nth)};
        for (auto& a : jobCommand(job))
            arguments.push_back(a);
        const auto result = update::runTool(kStrace, arguments, 120);
        // The tracer dies of the tracee's signal (the tool runner gives the
        // signal's number) or exits with 128 + its number.
        return result.status == SIGKILL || result.status == 128 + SIGKILL;
    }

    void runWhole(Job job) const {
        build(job);
        const auto command = jobCommand(job);
        (void)update::runTool(command[0], {command.begin() + 1, command.end()}, 120);
    }

    // The next launch of whatever lies at the application's path, and all it
    // starts (a rollback helper, the version it starts again).
    void launch() const {
        std::vector<std::string> arguments = {(app() / "Contents/MacOS/Larkspire").string()};
        for (auto& a : launchArgs())
            arguments.push_back(a);
        (void)update::runTool(
            standIn_.string(),
            [&] {
                std::vector<std::string> all = {"settle"};
                all.insert(all.end(), arguments.begin(), arguments.end());
                return all;
            }(),
            180);
    }

    // What a user and the next update would find.
    std::string picture() const {
        std::ostringstream out;
        const auto facts = update::BundleFacts::read(app());
        const auto seal = update::CodeCheck::inspect(app(), std::nullopt);
        out << "app: " << (facts ? facts->version : "none")
            << (seal.valid ? " sealed" : " NOT SEALED") << "\n";
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(apps())) {
            const auto f = update::BundleFacts::read(entry.path());
            names.push_back(entry.path().filename().string() + " " + (f ? f->version : "?"));
        }
        std::sort(names.begin(), names.end());
        for (const auto& name : names)
            out << "apps: " << name << "\n";
        names.clear();
        for (const auto& entry : fs::recursive_directory_iterator(data())) {
            std::string name = fs::relative(entry.path(), data()).string();
            // The locks, and the folder that holds the snapshots (only its
            // entries count), are the update folder's furniture.
            if (name == "desktop-update/trial.lock" || name == "desktop-update/helper.lock" ||
                name == "desktop-update/snapshots")
                continue;
            // Snapshot folders are named by time and process: one is like another.
            const std::string snapshots = "desktop-update/snapshots/";
            if (name.starts_with(snapshots)) {
                const auto slash = name.find('/', snapshots.size());
                name = snapshots + "<one>" + (slash == std::string::npos ? "" : name.substr(slash));
            }
            if (entry.is_regular_file() && !name.starts_with("desktop-update/")) {
                name += " = " + readTextFile(entry.path());
            } else if (name == "desktop-update/state.json") {
                std::string failed;
                for (const auto& v : update::UpdateState::load(files().dir()).failed)
                    failed += " " + v;
                name += " failed:" + failed;
            } else if (name == "desktop-update/plan.json") {
                const auto plan = files().read<InstallPlan>(files().plan());
                name += plan ? " for " + plan->toVersion : " unreadable";
            }
            names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        for (const auto& name : names)
            out << "data: " << name << "\n";
        std::ifstream notices(logs() / "notices.txt");
        for (std::string line; std::getline(notices, line);)
            out << "notice: " << line << "\n";
        return out.str();
    }

    const fs::path& root() const { return root_; }

  private:
    void bundle(const fs::path& path, const std::string& version, bool healthy) const {
        makeBundle(path, version, standIn_);
        if (healthy)
            writeTextFile(path / "Contents/Resources/healthy", "");
        sealAdhoc(path);
    }

    fs::path root_;
    fs::path standIn_;
};

inline Ends ends(const Scene& scene, Job job) {
    Ends e;
    scene.runWhole(job);
    scene.launch();
    e.done = scene.picture();
    scene.build(job);
    scene.launch();
    e.notRun = scene.picture();
    return e;
}

// Drives every stride-th point of the job (always the first and the last of
// each system call), counting those whose end matches.
inline Summary drive(const Scene& scene, Job job, int stride = 1) {
    Summary summary;
    summary.ends = ends(scene, job);
    const Ends& expected = summary.ends;
    const std::vector<Point> all = scene.points(job);
    std::map<std::string, std::vector<const Point*>> byCall;
    for (const Point& p : all)
        byCall[p.call].push_back(&p);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Point& p = all[i];
        const auto& same = byCall[p.call];
        const auto index = static_cast<int>(std::find(same.begin(), same.end(), &p) - same.begin());
        if (stride > 1 && index % stride != 0 && &p != same.back())
            continue;
        Outcome outcome;
        outcome.point = p;
        if (!scene.killAt(job, p)) {
            outcome.picture = "the job was not killed at this call\n";
        } else {
            scene.launch();
            outcome.picture = scene.picture();
            outcome.recovered =
                outcome.picture == expected.done || outcome.picture == expected.notRun;
        }
        ++summary.driven;
        if (outcome.recovered)
            ++summary.recovered;
        else
            summary.failures.push_back(std::move(outcome));
    }
    return summary;
}

}  // namespace larkspire::update_helper::crash
