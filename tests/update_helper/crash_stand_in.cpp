// A stand-in for Larkspire's executable in the crash tests, copied into the
// test bundles as their main executable. Like the real entry it hands its
// arguments to the update-helper mode first. Otherwise:
//
//   step MODE DATA_DIR   one job of the update helper with substitute hooks and
//                        no child processes, so that a tracer can stop it at
//                        any system call: install, rollback, watch;
//   settle PROGRAM ARGS  runs PROGRAM and waits until it and everything it
//                        started, also detached, has exited;
//   --data-dir D --log-dir L
//                        a launch of the application as far as self-update
//                        goes: the launch hook, the rolled-back notice (one
//                        line appended to L/notices.txt), the trial verdict,
//                        the clean-up of leftovers, the backend becoming ready
//                        (only in a bundle with Contents/Resources/healthy) or
//                        the self-watch finding the trial overdue, and the quit.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "update/bundle_facts.h"
#include "update/update_log.h"
#include "update_helper/trial_client.h"
#include "update_helper/update_helper.h"
#include "update_helper/update_launch.h"

namespace {

namespace fs = std::filesystem;
using namespace larkspire;
using update_helper::UpdateHelper;
namespace TrialClient = update_helper::UpdateTrialClient;

int step(const std::string& mode, const fs::path& dataDir) {
    UpdateHelper::Hooks hooks(
        [](const fs::path&, const std::vector<std::string>&) {}, 0.01, 5, 1,
        [] {
            update::SigningInfo running;
            running.identifier = "com.quendal.larkspire";
            running.adhoc = true;
            running.valid = true;
            return running;
        },
        [](const fs::path& bundle) {
            const auto facts = update::BundleFacts::read(bundle);
            return UpdateHelper::ProbeResult{0, "Larkspire " + (facts ? facts->version : "")};
        },
        update::OSVersion{12, 8, 0});
    UpdateHelper helper(dataDir, hooks);
    const auto plan = helper.files().read<update_helper::InstallPlan>(helper.files().plan());
    if (mode == "install" && plan)
        return helper.install(*plan);
    if (mode == "rollback" && plan)
        return helper.rollbackRequested(*plan);
    if (mode == "watch")
        return helper.watch(update::Date::now());
    return 2;
}

int settle(char** program) {
    // Everything the program starts, also in sessions of their own, is
    // reparented to this process when its parent goes, so waiting until no
    // child is left waits for all of them.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        return 125;
    const pid_t child = ::fork();
    if (child < 0)
        return 125;
    if (child == 0) {
        ::execv(program[0], program);
        ::_exit(127);
    }
    int status = 0;
    int first = 0;
    for (;;) {
        const pid_t done = ::waitpid(-1, &status, 0);
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0)
            break;
        if (done == child)
            first = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return first;
}

std::string yesNo(const std::optional<bool>& value) {
    return value ? (*value ? "yes" : "no") : "-";
}

int launch(const fs::path& dataDir, const fs::path& logDir) {
    const fs::path executable = platform::currentExecutable();
    const fs::path bundle = executable.parent_path().parent_path().parent_path();
    const auto facts = update::BundleFacts::read(bundle);
    if (!facts)
        return 3;
    const std::string version = facts->version;
    const std::vector<std::string> launchArgs = {"--data-dir", dataDir.string(), "--log-dir",
                                                 logDir.string()};
    const update_helper::UpdateLaunch::RunningApp app{bundle.string(), executable.string()};
    update::UpdateLog::sink() = update::UpdateLog::appending(logDir / "update.log");
    const update::Date launchedAt = update::Date::now();
    if (!update_helper::UpdateLaunch::early(dataDir, logDir, version, launchArgs, app))
        return 0;

    const update_helper::UpdateFiles files(dataDir, bundle);  // as the controller reads them
    const auto showNotice = [&] {
        auto notice = TrialClient::takeRolledBack(files);
        if (notice) {
            std::ofstream(logDir / "notices.txt", std::ios::app)
                << notice->fromVersion << " -> " << notice->toVersion << " (" << notice->reason
                << ") data " << (notice->dataRestored ? "yes" : "no") << " app "
                << yesNo(notice->appRestored) << " not-installed " << yesNo(notice->notInstalled)
                << " seen by " << version << "\n";
        }
        return notice.has_value();
    };
    const bool shown = showNotice();
    const auto verdict = update_helper::UpdateLaunch::verdict()
                             ? *update_helper::UpdateLaunch::verdict()
                             : TrialClient::atLaunch(files, version, ::getpid());
    const fs::path log = logDir / "update.log";
    if (verdict.kind == TrialClient::AtLaunch::Kind::rollbackNow &&
        TrialClient::requestRollback(files, version, verdict.reason, app.appPath, app.executable,
                                     launchArgs, log))
        return 0;
    if (!shown)
        (void)showNotice();

    update_helper::UpdateLaunch::cleanUp(files, bundle, update::Date::now());

    if (verdict.kind == TrialClient::AtLaunch::Kind::watching) {
        if (fs::exists(bundle / "Contents/Resources/healthy")) {
            (void)TrialClient::reportHealthy(files, version);
        } else if (verdict.selfWatch) {
            if (auto reason = TrialClient::overdue(files, version, launchedAt, update::Date::now());
                reason && TrialClient::requestRollback(files, version, *reason, app.appPath,
                                                       app.executable, launchArgs, log))
                return 0;
        }
    }
    TrialClient::noteQuit(files, version);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (auto status = UpdateHelper::runIfRequested(argc, argv))
        return *status;
    const std::vector<std::string> args(argv, argv + argc);
    if (args.size() == 4 && args[1] == "step")
        return step(args[2], args[3]);
    if (args.size() >= 3 && args[1] == "settle")
        return settle(argv + 2);
    if (args.size() == 5 && args[1] == "--data-dir" && args[3] == "--log-dir")
        return launch(args[2], args[4]);
    std::fputs(
        "usage: crash_stand_in step MODE DATA_DIR | settle PROGRAM ARGS… | --data-dir D "
        "--log-dir L\n",
        stderr);
    return 2;
}
