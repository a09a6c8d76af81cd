// Fuzzes the reading of "defaults.json": whatever the file holds, the store
// opens, numbers read back finite, and a change is written so that the next
// start reads every member of a readable file back unchanged, with the new
// value beside them.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/json.h"
#include "support/fuzz_folder.h"
#include "web/defaults_store.h"

using larkspire::web::DefaultsStore;
namespace platform = larkspire::platform;

namespace {

const std::filesystem::path& folder() {
    return larkspire::testing::fuzzFolder();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path file = folder() / "Larkspire" / "defaults.json";
    std::filesystem::create_directories(file.parent_path());
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    const auto before = platform::parseJson(bytes);
    DefaultsStore store(file);
    if (before && before->is_object()) {
        for (const auto& [key, value] : before->items()) {
            const auto number = store.doubleValue(key);
            if (number && !std::isfinite(*number))
                std::abort();
            if (!store.value(key) || *store.value(key) != value)
                std::abort();
        }
    }

    const std::string key = "NSWindow Frame main";
    store.setDouble(key, 0.75);
    const DefaultsStore reopened(file);
    if (reopened.doubleValue(key) != 0.75)
        std::abort();
    if (before && before->is_object()) {
        for (const auto& [member, value] : before->items()) {
            if (member != key && (!reopened.value(member) || *reopened.value(member) != value))
                std::abort();
        }
    }
    return 0;
}
