#include "platform/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>

namespace larkspire::platform {

std::string utf16ToUtf8(std::u16string_view text) {
    if (text.empty()) {
        return {};
    }
    // ICU takes int32_t lengths; convert very long texts in pieces that never
    // split a surrogate pair.
    constexpr std::size_t kChunk = std::numeric_limits<int32_t>::max() / 4;
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t length = std::min(kChunk, text.size() - start);
        if (start + length < text.size() && U16_IS_LEAD(text[start + length - 1])) {
            --length;
        }
        const auto* source = reinterpret_cast<const UChar*>(text.data() + start);
        const auto sourceLength = static_cast<int32_t>(length);
        UErrorCode status = U_ZERO_ERROR;
        int32_t needed = 0;
        u_strToUTF8WithSub(nullptr, 0, &needed, source, sourceLength, kReplacementCharacter,
                           nullptr, &status);
        if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
            out.append(length * 3, '?');  // unreachable for valid arguments
        } else {
            const std::size_t offset = out.size();
            out.resize(offset + static_cast<std::size_t>(needed));
            status = U_ZERO_ERROR;
            u_strToUTF8WithSub(out.data() + offset, needed, nullptr, source, sourceLength,
                               kReplacementCharacter, nullptr, &status);
        }
        start += length;
    }
    return out;
}

std::string sanitizeUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t offset = 0;
    while (offset < text.size()) {
        const std::size_t begin = offset;
        const char32_t scalar = nextScalar(text, offset);
        if (scalar == kReplacementCharacter &&
            !(offset - begin == 3 && text.compare(begin, 3, "\xEF\xBF\xBD") == 0)) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(text.substr(begin, offset - begin));
        }
    }
    return out;
}

char32_t nextScalar(std::string_view text, std::size_t& offset) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    // U8_NEXT works on int32_t indices; walk a window from the offset on.
    const std::size_t remaining = text.size() - offset;
    const auto window = static_cast<int32_t>(std::min<std::size_t>(remaining, 8));
    int32_t index = 0;
    UChar32 scalar = 0;
    U8_NEXT(bytes + offset, index, window, scalar);
    offset += static_cast<std::size_t>(index);
    return scalar < 0 ? kReplacementCharacter : static_cast<char32_t>(scalar);
}

CategoryGroup categoryGroup(char32_t scalar) {
    const auto mask = U_MASK(u_charType(static_cast<UChar32>(scalar)));
    if (mask & U_GC_L_MASK) {
        return CategoryGroup::Letter;
    }
    if (mask & U_GC_M_MASK) {
        return CategoryGroup::Mark;
    }
    if (mask & U_GC_N_MASK) {
        return CategoryGroup::Number;
    }
    if (mask & U_GC_P_MASK) {
        return CategoryGroup::Punctuation;
    }
    if (mask & U_GC_S_MASK) {
        return CategoryGroup::Symbol;
    }
    if (mask & U_GC_Z_MASK) {
        return CategoryGroup::Separator;
    }
    return CategoryGroup::Other;
}

bool isLetterMarkOrNumber(char32_t scalar) {
    return (U_MASK(u_charType(static_cast<UChar32>(scalar))) &
            (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isWhiteSpace(char32_t scalar) {
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE) != 0;
}

std::string_view trimWhiteSpace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!isWhiteSpace(nextScalar(text, next))) {
            break;
        }
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last scalar.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80 &&
               end - start < 4) {
            --start;
        }
        std::size_t next = start;
        const char32_t scalar = nextScalar(text, next);
        if (next != end || !isWhiteSpace(scalar)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace larkspire::platform
