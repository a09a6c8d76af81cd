// Small text helpers shared by the update readers: UTF-8 validation and the
// trimming of horizontal white space (spaces, tabs and the Unicode space
// separators), which never removes a line break.
#pragma once

#include <string>
#include <string_view>

namespace larkspire::update {

bool isValidUtf8(std::string_view text);

// Unicode category Zs or U+0009 at the code point that starts at text[i];
// gives the code point's byte length, or 0 when it is no horizontal space.
std::size_t horizontalSpaceLength(std::string_view text, std::size_t i);

// Removes horizontal white space from both ends (text must be valid UTF-8).
std::string_view trimHorizontal(std::string_view text);

// ASCII letters lowered; everything else unchanged.
std::string asciiLower(std::string_view text);

bool isAsciiDigits(std::string_view text);

// What a window shows of a text that may be huge: at most limit user-perceived
// characters (ill-formed UTF-8 replaced), followed by "…" when something was
// left out. Only a bounded head of text is looked at, so the cost does not grow
// with the text.
std::string shownText(std::string_view text, std::size_t limit);

}  // namespace larkspire::update
