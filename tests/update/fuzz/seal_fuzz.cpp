// Fuzzes the seal decoder and the requirement parser: a seal that decodes is
// its own canonical encoding, and resolving its links always ends.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/code_seal.h"

using namespace larkspire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (const auto document = update::SealDocument::decode(bytes)) {
        if (document->encode() != bytes)
            std::abort();
        for (const auto& [path, entry] : document->entries) {
            if (entry.type == update::SealEntry::Type::link)
                (void)update::linkStaysInside(document->entries, path);
        }
    }
    if (const auto requirement = update::SealRequirement::compile(bytes)) {
        if (!requirement->anchorTrusted && !requirement->identifier && !requirement->team)
            std::abort();
    }
    return 0;
}
