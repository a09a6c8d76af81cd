// Fuzzes the reading of the data directory lock's holder: a pid is only ever a
// positive number, and the pid a lock holder writes reads back as it was.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/single_instance.h"
#include "support/fuzz_folder.h"

using larkspire::app::DataDirLock;

namespace {

const std::filesystem::path& folder() {
    return larkspire::testing::fuzzFolder();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path planted = folder() / "planted.lock";
    {
        std::ofstream out(planted, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const auto holder = DataDirLock(planted).holder();
    if (holder && *holder < 1)
        std::abort();

    // The pid a holder writes, from the input's first bytes.
    std::int32_t pid = 0;
    std::memcpy(&pid, data, std::min(size, sizeof pid));
    DataDirLock lock(folder() / "held.lock");
    if (!lock.tryLock(pid) || !lock.held())
        std::abort();
    const auto written = DataDirLock(lock.file()).holder();
    if (pid >= 1 ? written != pid : written.has_value())
        std::abort();
    lock.unlock();
    return 0;
}
