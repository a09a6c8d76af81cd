#include "app/update_controller.h"
#include "update/update_log.h"

namespace larkspire::app {

namespace {

// Stands in for the update controller until the update code is linked in: it
// checks nothing and installs nothing, so the launch and quit go on as if no
// update were pending.
class InertUpdateController final : public UpdateController {
  public:
    bool atLaunch() override { return true; }
    void backendStarted(pid_t) override {}
    void backendReady() override {}
    void willQuit(bool) override {}
    std::string summary() const override { return "自动更新：这个构建不检查更新"; }
    std::string menuTitle() const override { return "检查更新…"; }
    bool canCheck() const override { return false; }
    void checkForUpdatesMenu() override {}
};

}  // namespace

std::vector<std::string> updateLaunchArgs(const std::filesystem::path& dataDir,
                                          const std::filesystem::path& logDir,
                                          bool customDataDir) {
    if (!customDataDir)
        return {};
    return {"--data-dir", dataDir.string(), "--log-dir", logDir.string()};
}

UpdateEntryPoints& updateEntryPoints() {
    static UpdateEntryPoints points{
        .makeController = [](const std::filesystem::path&,
                             const std::filesystem::path&) -> std::unique_ptr<UpdateController> {
            return std::make_unique<InertUpdateController>();
        },
        .setLogSink =
            [](std::function<void(std::string_view)> sink) {
                update::UpdateLog::sink() = [sink = std::move(sink)](const std::string& line) {
                    sink(line);
                };
            },
    };
    return points;
}

}  // namespace larkspire::app
