// Taking the rolled-back record at launch, on the main thread, and cutting its
// reason to what the notice shows. A record of 3.9 MB is refused by its size
// before anything is read; one just under the record limit is read, decoded
// and its reason cut to 400 characters. Both should stay well under a
// millisecond, so that the launch never waits for a record however big.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "update/text.h"
#include "update_helper/trial_client.h"
#include "update_helper/update_files.h"

namespace {

namespace fs = std::filesystem;
using larkspire::update_helper::RolledBack;
using larkspire::update_helper::UpdateFiles;
namespace TrialClient = larkspire::update_helper::UpdateTrialClient;

struct Scene {
    fs::path root;
    UpdateFiles files;
    explicit Scene(std::size_t reasonBytes)
        : root(fs::temp_directory_path() /
               ("larkspire-bench-notice-" + std::to_string(reasonBytes))),
          files(root / "data") {
        fs::remove_all(root);
        record.fromVersion = "1.2.0";
        record.toVersion = "1.3.0";
        record.dataRestored = true;
        // Three-byte characters with a combining mark after every tenth.
        while (record.reason.size() < reasonBytes)
            record.reason += record.reason.size() % 40 == 0 ? "原\xCC\x81" : "原";
    }
    ~Scene() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    void plant() const { (void)files.write(record, files.rolledBack()); }
    RolledBack record;
};

void takeRecord(benchmark::State& state) {
    const Scene scene(static_cast<std::size_t>(state.range(0)));
    std::size_t shown = 0;
    for (auto _ : state) {
        // A record that is taken is gone; one that is refused stays for the next round.
        if (!fs::exists(scene.files.rolledBack())) {
            state.PauseTiming();
            scene.plant();
            state.ResumeTiming();
        }
        if (auto record = TrialClient::takeRolledBack(scene.files))
            shown = larkspire::update::shownText(record->reason, 400).size();
        benchmark::DoNotOptimize(shown);
    }
    state.counters["shown bytes"] = static_cast<double>(shown);
}
BENCHMARK(takeRecord)
    ->Arg(int64_t{250} * 1024)
    ->Arg(int64_t{3900} * 1024)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
