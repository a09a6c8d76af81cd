// Unicode text handling through ICU: conversions that never lose the rest of a
// text to one bad code unit, and per-scalar classification by general category.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkspire::platform {

// The replacement character U+FFFD.
inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// UTF-16 to UTF-8; every unpaired surrogate becomes U+FFFD and the text after it
// is kept (a plain conversion would stop or fail there).
std::string utf16ToUtf8(std::u16string_view text);

// The same bytes where they are valid UTF-8; every ill-formed sequence becomes
// U+FFFD (as ICU counts them: one per maximal invalid subpart).
std::string sanitizeUtf8(std::string_view text);

// The scalar that starts at offset, advancing offset past it. An ill-formed
// sequence yields U+FFFD and advances past it. offset must be below text.size().
char32_t nextScalar(std::string_view text, std::size_t& offset);

// The major class of a scalar's Unicode general category (L*, M*, N*, …).
enum class CategoryGroup {
    Letter,
    Mark,
    Number,
    Punctuation,
    Symbol,
    Separator,
    Other,  // Cc, Cf, Cs, Co, Cn
};
CategoryGroup categoryGroup(char32_t scalar);

// True for the general categories L, M and N (letters of every script, so also
// CJK ideographs and kana, combining marks, digits and other numbers).
bool isLetterMarkOrNumber(char32_t scalar);

// The Unicode White_Space property (spaces, tabs, line and paragraph breaks,
// U+0085, U+00A0, U+3000, …).
bool isWhiteSpace(char32_t scalar);

// The text without White_Space scalars at either end.
std::string_view trimWhiteSpace(std::string_view text);

// The number of user-perceived characters (grapheme clusters, ICU's character
// breaks) of a UTF-8 text.
std::size_t graphemeCount(std::string_view text);

// The first count grapheme clusters of a UTF-8 text; the whole text when it has
// no more than that.
std::string firstGraphemes(std::string_view text, std::size_t count);

}  // namespace larkspire::platform
