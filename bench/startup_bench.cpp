// Start-up against a bare WebKitGTK window: from process start to the first
// finished load of the stand-in backend's page, the backend's own start
// included, for the assembled Larkspire.app and for startup-bare-window.
// Runs alternate between the two (which one goes first alternates too), each
// with fresh home, XDG and data folders; one warm-up run of each is not
// counted. Prints every run, the medians and Larkspire's ratio to the bare
// window (the goal is at most 1.15).
//
//   bench-startup [--runs N] [--larkspire PATH]
// (needs a display; ./dev bench startup gives one). --larkspire measures
// another build's Larkspire executable instead of this build's.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/json.h"
#include "platform/proc.h"
#include "platform/remove_tree.h"

namespace {

namespace fs = std::filesystem;
namespace platform = larkspire::platform;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kRunLimit = 60s;
constexpr double kGoal = 1.15;

// Milliseconds from spawn to each trace line ("startup: EVENT"), in the order
// they came.
struct Timing {
    std::vector<std::pair<std::string, double>> events;

    std::optional<double> at(const std::string& event) const {
        for (const auto& [name, ms] : events) {
            if (name == event)
                return ms;
        }
        return std::nullopt;
    }
};

constexpr const char* kReady = "backend ready";
constexpr const char* kLoaded = "page load finished";

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<std::string> baseEnvironment(const fs::path& root) {
    std::vector<std::string> environment = {"HOME=" + (root / "home").string(),
                                            "XDG_CONFIG_HOME=" + (root / "config").string(),
                                            "XDG_DATA_HOME=" + (root / "share").string(),
                                            "XDG_CACHE_HOME=" + (root / "cache").string(),
                                            "XDG_STATE_HOME=" + (root / "state").string(),
                                            "PATH=/usr/bin:/bin",
                                            "LANG=C.UTF-8",
                                            "LARKSPIRE_STARTUP_TRACE=1"};
    for (const char* name :
         {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
        if (auto value = platform::environmentValue(name))
            environment.push_back(std::string(name) + "=" + *value);
    }
    return environment;
}

// Reads the child's standard error until the page load line, noting when each
// trace line arrived.
std::optional<Timing> readTrace(int fd, Clock::time_point start, std::string& rest) {
    Timing timing;
    std::string buffer;
    while (msSince(start) < std::chrono::duration<double, std::milli>(kRunLimit).count()) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 200) < 0)
            return std::nullopt;
        if (!(entry.revents & (POLLIN | POLLHUP)))
            continue;
        char chunk[4096];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0)
            return std::nullopt;
        const double now = msSince(start);
        buffer.append(chunk, static_cast<std::size_t>(got));
        for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
            const std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            if (line.starts_with("startup: ")) {
                timing.events.emplace_back(line.substr(9), now);
                if (timing.events.back().first == kLoaded)
                    return timing.at(kReady) ? std::optional<Timing>(timing) : std::nullopt;
            } else if (rest.size() < 16384) {
                rest += line + "\n";
            }
        }
    }
    return std::nullopt;
}

void endChild(platform::ChildProcess& child) {
    child.signal(SIGTERM);
    if (!child.waitFor(10s)) {
        child.signal(SIGKILL);
        child.waitFor(10s);
    }
}

// The backend ends with its parent (its standard input closes); one that did
// not is stopped here so that it cannot weigh on the next run.
void endBackend(const fs::path& dataDir) {
    FILE* file = std::fopen((dataDir / "larkspire-standin-record.json").c_str(), "r");
    if (!file)
        return;
    std::string text;
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        text.append(chunk, got);
    std::fclose(file);
    auto record = platform::parseJson(text);
    if (!record || !record->is_object())
        return;
    const platform::Json* pid = platform::jsonMember(*record, "pid");
    if (auto value = pid ? platform::jsonInt(*pid) : std::nullopt) {
        const auto deadline = Clock::now() + 5s;
        while (platform::isProcessAlive(static_cast<pid_t>(*value)) && Clock::now() < deadline)
            ::usleep(20'000);
        if (platform::isProcessAlive(static_cast<pid_t>(*value)))
            ::kill(static_cast<pid_t>(*value), SIGKILL);
    }
}

std::string larkspireExecutable = LARKSPIRE_EXECUTABLE;

std::optional<Timing> runOnce(bool bare) {
    char pattern[] = "/tmp/larkspire-startup-XXXXXX";
    if (!::mkdtemp(pattern))
        return std::nullopt;
    const fs::path root = pattern;
    const fs::path data = root / "data";
    for (const char* name : {"home", "data"})
        fs::create_directories(root / name);

    platform::SpawnOptions spawn;
    if (bare) {
        spawn.executable = STARTUP_BARE_WINDOW;
        spawn.arguments = {LARKSPIRE_BACKEND_DIR, data.string()};
    } else {
        spawn.executable = larkspireExecutable;
        spawn.arguments = {"--data-dir", data.string(), "--log-dir", (root / "logs").string()};
    }
    spawn.environment = baseEnvironment(root);
    spawn.workingDirectory = root.string();
    spawn.err = platform::Stdio::pipe();
    const Clock::time_point start = Clock::now();
    auto child = platform::ChildProcess::spawn(std::move(spawn));
    if (!child) {
        std::fprintf(stderr, "cannot start %s: %s\n", bare ? "the bare window" : "Larkspire",
                     child.error().message.c_str());
        return std::nullopt;
    }
    std::string rest;
    std::optional<Timing> timing = readTrace((*child)->stderrPipe().get(), start, rest);
    endChild(**child);
    endBackend(data);
    if (!timing)
        std::fprintf(stderr, "%s gave no finished page load; its standard error:\n%s",
                     bare ? "the bare window" : "Larkspire", rest.c_str());
    platform::removeTree(root);
    return timing;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 7;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (arg == "--larkspire" && i + 1 < argc) {
            larkspireExecutable = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--runs N] [--larkspire PATH]\n", argv[0]);
            return 2;
        }
    }
    if (runs < 1 || !platform::environmentValue("DISPLAY")) {
        std::fprintf(stderr, "needs a display and at least one run\n");
        return 2;
    }
    std::printf("warm-up: one run of each, not counted\n");
    if (!runOnce(true) || !runOnce(false))
        return 1;

    std::map<bool, std::vector<Timing>> results;
    std::printf("%4s  %24s  %24s\n", "run", "bare: ready / loaded", "Larkspire: ready / loaded");
    for (int run = 0; run < runs; ++run) {
        Timing pair[2];
        // Which goes first alternates, so neither always meets a warmer machine.
        for (bool bare : {run % 2 == 0, run % 2 != 0}) {
            auto timing = runOnce(bare);
            if (!timing)
                return 1;
            pair[bare ? 0 : 1] = *timing;
            results[bare].push_back(*timing);
        }
        std::printf("%4d  %10.0f / %6.0f ms  %10.0f / %6.0f ms\n", run + 1, *pair[0].at(kReady),
                    *pair[0].at(kLoaded), *pair[1].at(kReady), *pair[1].at(kLoaded));
    }
    // The median of every milestone that each run of one program reported.
    auto medianOf = [&](bool bare, const std::string& event) -> std::optional<double> {
        std::vector<double> values;
        for (const Timing& timing : results[bare]) {
            auto ms = timing.at(event);
            if (!ms)
                return std::nullopt;
            values.push_back(*ms);
        }
        return median(values);
    };
    for (bool bare : {true, false}) {
        std::printf("median %s:\n", bare ? "bare window" : "Larkspire");
        for (const auto& [event, ms] : results[bare].front().events) {
            if (auto value = medianOf(bare, event))
                std::printf("  %-28s %6.0f ms\n", event.c_str(), *value);
        }
    }
    const double ratio = *medianOf(false, kLoaded) / *medianOf(true, kLoaded);
    std::printf(
        "ratio Larkspire / bare, start to page load finished: %.2f (goal at most %.2f, "
        "%d runs each)\n",
        ratio, kGoal, runs);
    return 0;
}
