// Fuzzes the backend's answers as the diagnostics export keeps them: the health
// and modules answers with any status, transport error and body. The text that
// goes into the archive is always JSON, valid UTF-8, and never holds the access
// token.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "diagnostics/diagnostics.h"
#include "diagnostics/redactor.h"
#include "platform/json.h"
#include "platform/loopback_http.h"
#include "platform/unicode.h"

using namespace larkspire;
using diagnostics::Diagnostics;
using diagnostics::Redactor;

namespace {

const std::string kToken = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

platform::HttpResponse response(FuzzedDataProvider& input) {
    platform::HttpResponse r;
    if (input.ConsumeBool()) {
        r.transportError = input.ConsumeRandomLengthString(128);
        r.timedOut = input.ConsumeBool();
        return r;
    }
    r.status = input.ConsumeIntegralInRange<long>(0, 999);
    r.hasBody = true;
    r.body = input.ConsumeRandomLengthString(8192);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Redactor redactor(kToken, "/home/zoe", "zoe", "Zoë Ångström", "zoebox");
    FuzzedDataProvider input(data, size);
    Diagnostics::Answers answers;
    for (const char* path : {"api/health", "api/modules"}) {
        if (input.ConsumeBool())
            answers[path] =
                Diagnostics::answerFrom(response(input), input.ConsumeIntegral<std::int32_t>());
    }
    const std::string text = Diagnostics::backendAnswersText(answers, redactor);
    if (platform::sanitizeUtf8(text) != text || text.find(kToken) != std::string::npos) {
        std::fprintf(stderr, "the answers text lets something through\n");
        std::abort();
    }
    const auto parsed = platform::parseJson(text);
    if (!parsed || !parsed->is_object()) {
        std::fprintf(stderr, "the answers text is no JSON object:\n%s\n", text.c_str());
        std::abort();
    }
    return 0;
}
