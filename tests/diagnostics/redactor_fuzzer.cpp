// libFuzzer target for Redactor::apply: any bytes, both profiles. The output
// must be valid UTF-8 and must never hold the token or the full name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "diagnostics/redactor.h"
#include "diagnostics/valid_utf8.h"

namespace {

using larkspire::diagnostics::Redactor;
using larkspire::diagnostics::checks::isValidUtf8;

const std::string kToken = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string kFullName = "Zoë Ångström";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Redactor redactor(kToken, "/home/zoe", "zoe", kFullName, "zoebox");
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (Redactor::Profile profile : {Redactor::Profile::log, Redactor::Profile::crash}) {
        const std::string out = redactor.apply(input, profile);
        if (!isValidUtf8(out) || out.find(kToken) != std::string::npos ||
            out.find(kFullName) != std::string::npos) {
            std::fprintf(stderr, "redactor let something through\n");
            std::abort();
        }
    }
    return 0;
}
