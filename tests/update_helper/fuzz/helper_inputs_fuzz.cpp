// Fuzzes what the update helper reads from files and programs it does not
// control: the backend's pid file, the data directory's "data_version.json" and
// the staged version's answer to the start test. The pid file never makes the
// helper wait for or stop a process outside the bundle; a start-test answer
// with the expected line passes (when the data version allows the install) and
// one without it never does.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/fuzz_folder.h"
#include "update/offer_decision.h"
#include "update/seal_writer.h"
#include "update/update_log.h"
#include "update/update_placement.h"
#include "update_helper/update_helper.h"

namespace fs = std::filesystem;
using namespace larkspire;
using update_helper::InstallPlan;
using update_helper::UpdateHelper;

namespace {

constexpr const char* kBundleID = "com.quendal.larkspire";
constexpr const char* kVersion = "1.4.0";

void writeFile(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

void makeBundle(const fs::path& bundle, const std::string& version) {
    writeFile(bundle / "Contents/Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>" +
                  std::string(kBundleID) + "</string><key>LarkspireVersion</key><string>" +
                  version +
                  "</string><key>LarkspireDataVersion</key><integer>2</integer></dict></plist>");
    writeFile(bundle / "Contents/MacOS/Larkspire", "#!/bin/sh\nexit 0\n");
    fs::permissions(bundle / "Contents/MacOS/Larkspire", fs::perms::owner_all);
}

struct Setting {
    fs::path app;
    fs::path staged;
    fs::path dataDir;
    InstallPlan plan;
};

const Setting& setting() {
    static const Setting made = [] {
        const fs::path& folder = larkspire::testing::fuzzFolder();
        Setting s;
        s.app = folder / "Apps" / "Larkspire.app";
        s.staged = s.app.parent_path() / update::UpdatePlacement::stagingName(kVersion);
        s.dataDir = folder / "data";
        makeBundle(s.app, "1.3.0");
        makeBundle(s.staged, kVersion);
        auto seal = update::buildSeal(s.staged, kBundleID, nullptr, std::nullopt);
        if (!seal.ok() || update::writeSeal(s.staged, seal.value()))
            std::abort();
        fs::create_directories(s.dataDir);
        s.plan.appPath = s.app.string();
        s.plan.stagedPath = s.staged.string();
        s.plan.fromVersion = "1.3.0";
        s.plan.toVersion = kVersion;
        update::UpdateLog::sink() = [](const std::string&) {};
        return s;
    }();
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Setting& s = setting();
    FuzzedDataProvider input(data, size);
    const std::string pidText = input.ConsumeRandomLengthString(64);
    const bool plainDataVersion = input.ConsumeBool();
    const std::string dataVersion = plainDataVersion ? std::string("{\"data_version\": 2}")
                                                     : input.ConsumeRandomLengthString(512);
    const bool withExpectedLine = input.ConsumeBool();
    std::string out = input.ConsumeRemainingBytesAsString();
    if (withExpectedLine)
        out += "\nLarkspire " + std::string(kVersion) + "\n";

    writeFile(s.dataDir / "desktop.backend.pid", pidText);
    writeFile(s.dataDir / "data_version.json", dataVersion);

    UpdateHelper::Hooks hooks(
        [](const fs::path&, const std::vector<std::string>&) { std::abort(); }, 0.01, 0.01, 0.01,
        [] {
            update::SigningInfo running;
            running.identifier = kBundleID;
            running.adhoc = true;
            running.valid = true;
            return running;
        },
        [&out](const fs::path&) {
            return UpdateHelper::ProbeResult{0, out};
        },
        update::currentSystemVersion());
    const UpdateHelper helper(s.dataDir, hooks);

    // No process runs from the bundle, so whatever the pid file names is left
    // alone and the helper does not wait.
    helper.waitForBackend(s.app);

    if (const auto local = update::DataVersionGuard::local(s.dataDir); local && *local < 0)
        std::abort();
    const auto problem = helper.recheck(s.staged, s.plan);
    if (problem && problem->empty())
        std::abort();
    if (withExpectedLine && plainDataVersion && problem)
        std::abort();
    if (out.find("Larkspire " + std::string(kVersion)) == std::string::npos && !problem)
        std::abort();
    return 0;
}
