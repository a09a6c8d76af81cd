// Fuzzes the reading of a new version's Info.plist as the staging and the
// update helper read it. It never aborts, its texts hold no NUL byte, and it
// agrees with the application's own Info.plist reader on the identifier: the
// helper and the launch-time probe never see two different bundles in one file.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/plist.h"
#include "support/fuzz_folder.h"
#include "update/bundle_facts.h"

namespace fs = std::filesystem;
using larkspire::update::BundleFacts;

namespace {

const fs::path& bundle() {
    static const fs::path path = [] {
        const fs::path app = larkspire::testing::fuzzFolder() / "Larkspire.app";
        fs::create_directories(app / "Contents");
        return app;
    }();
    return path;
}

bool hasNul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(bundle() / "Contents" / "Info.plist", std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    const auto facts = BundleFacts::read(bundle());
    const auto list = larkspire::platform::PropertyList::parse(bytes);
    if (facts && (hasNul(facts->bundleID) || hasNul(facts->version) || hasNul(facts->minOS)))
        std::abort();
    if (facts && facts->machine)
        std::abort();  // the bundle has no executable
    if (list && list->string("CFBundleIdentifier")) {
        if (!facts || facts->bundleID != *list->string("CFBundleIdentifier"))
            std::abort();
    }
    if (facts && list && list->string("CFBundleIdentifier") != facts->bundleID)
        std::abort();
    return 0;
}
