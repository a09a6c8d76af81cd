// Whether a page's own text layer is real text or junk: replacement and
// private-use characters, control codes, and mojibake (text decoded with the
// wrong single-byte code page shows up as runs of accented letters and
// typographic symbols).
#pragma once

#include <cstdint>
#include <string_view>

namespace larkspire::parchex {

struct TextQuality {
    std::int64_t meaningful = 0;
    std::int64_t junk = 0;
    bool operator==(const TextQuality&) const = default;
};

// Builds the set of mojibake symbols; called once at program start (the first
// use builds it too).
void prepareMojibakeSymbols();

bool isMojibakeSuspect(char32_t scalar);

// Counts over the Unicode scalars of UTF-8 text (ill-formed bytes count as U+FFFD).
TextQuality textQuality(std::string_view text);

bool usableTextLayer(std::string_view text, std::int64_t minChars);

}  // namespace larkspire::parchex
