// Fuzzes the Info.plist reader in both forms: it never aborts, and whatever it
// reads as text holds no NUL byte and is a member of the list.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/plist.h"

using larkspire::platform::PropertyList;

namespace {

const char* const kKeys[] = {"CFBundleIdentifier", "CFBundleShortVersionString", "LarkspireVersion",
                             "LarkspireUpdateChannel", "CFBundleName"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const auto list = PropertyList::parse(bytes);
    if (!list)
        return 0;
    for (const char* key : kKeys) {
        const auto text = list->string(key);
        if (text && text->find('\0') != std::string::npos)
            std::abort();
        if (text && !list->contains(key))
            std::abort();
    }
    if (PropertyList::parse(bytes)->string("CFBundleIdentifier") !=
        list->string("CFBundleIdentifier"))
        std::abort();  // reading is a pure function of the bytes
    return 0;
}
