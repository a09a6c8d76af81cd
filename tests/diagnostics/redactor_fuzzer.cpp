// libFuzzer target for Redactor::apply: any bytes, both profiles. The output
// must be valid UTF-8 and must never hold the token or the full name.
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "diagnostics/redactor.h"

namespace {

using larkspire::diagnostics::Redactor;

const std::string kToken = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string kFullName = "Zoë Ångström";

bool validUtf8(const std::string& text) {
    int32_t i = 0;
    const auto length = static_cast<int32_t>(text.size());
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(text.data(), i, length, c);
        if (c < 0)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Redactor redactor(kToken, "/home/zoe", "zoe", kFullName, "zoebox");
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (Redactor::Profile profile : {Redactor::Profile::log, Redactor::Profile::crash}) {
        const std::string out = redactor.apply(input, profile);
        if (!validUtf8(out) || out.find(kToken) != std::string::npos ||
            out.find(kFullName) != std::string::npos) {
            std::fprintf(stderr, "redactor let something through\n");
            std::abort();
        }
    }
    return 0;
}
