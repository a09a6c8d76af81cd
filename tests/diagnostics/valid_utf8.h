// Whether a text is well-formed UTF-8; for the redactor's tests and fuzzer,
// which check every output.
#pragma once

#include <unicode/utf8.h>

#include <cstdint>
#include <string>

namespace larkspire::diagnostics::checks {

inline bool isValidUtf8(const std::string& text) {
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

}  // namespace larkspire::diagnostics::checks
