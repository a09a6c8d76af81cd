/*
 * Converts, cleans, classifies, trims and counts text with ICU. nextScalar is the base of the
 * UTF-8 loops: it decodes one scalar and moves the caller's offset on, for sanitizeUtf8,
 * trimWhiteSpace and the fallback in graphemeCount. Graphemes come from GraphemeBreaks, whose
 * boundaries are byte offsets that firstGraphemes can cut at directly.
 */
#include "platform/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>
#include <memory>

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
        // A lead surrogate at the end of a piece is left for the next one; converted apart, both
        // halves would be replaced.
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
            // ICU functions return at once when status already holds a failure, so the overflow
            // reported by the measuring call has to be cleared.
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
        // nextScalar also returns this value for a U+FFFD really present in the text, so the bytes
        // tell the two apart. A stray 0xFF is one byte but becomes three, so the result can
        // outgrow the input.
        if (scalar == kReplacementCharacter &&
            !(offset - begin == 3 && text.compare(begin, 3, "\xEF\xBF\xBD") == 0)) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(text.substr(begin, offset - begin));
        }
    }
    return out;
}

// Needs offset below text.size(), since U8_NEXT reads its first byte without a check. Malformed
// input also moves the offset, so loops end: C3 A9 gives U+00E9 and moves 2, a lone C3 gives the
// replacement character and moves 1.
char32_t nextScalar(std::string_view text, std::size_t& offset) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    // U8_NEXT works on int32_t indices; walk a window from the offset on.
    const std::size_t remaining = text.size() - offset;
    // A UTF-8 sequence has at most 4 bytes, so a window of 8 never cuts one short.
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
        // For 61 C2 A0 this steps from A0 back to C2, which decodes to U+00A0 and finishes at end,
        // so both bytes are dropped. When decoding finishes elsewhere the tail is malformed and is
        // kept.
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

namespace {

// A character-break iterator over the UTF-8 bytes themselves, so that its
// boundaries are byte offsets; nothing when ICU cannot make one.
class GraphemeBreaks {
  public:
    // Refers to the caller's bytes, which must outlive this object. A failed step leaves get()
    // null, so callers test it first.
    explicit GraphemeBreaks(std::string_view text) {
        UErrorCode status = U_ZERO_ERROR;
        utext_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
        if (U_FAILURE(status))
            return;
        breaks_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) {
            breaks_.reset();
            return;
        }
        breaks_->setText(utext_, status);
        if (U_FAILURE(status))
            breaks_.reset();
    }
    ~GraphemeBreaks() { utext_close(utext_); }
    GraphemeBreaks(const GraphemeBreaks&) = delete;
    GraphemeBreaks& operator=(const GraphemeBreaks&) = delete;

    icu::BreakIterator* get() const { return breaks_.get(); }

  private:
    UText* utext_ = nullptr;
    std::unique_ptr<icu::BreakIterator> breaks_;
};

}  // namespace

std::size_t graphemeCount(std::string_view text) {
    if (text.empty())
        return 0;
    GraphemeBreaks breaks(text);
    std::size_t count = 0;
    if (!breaks.get()) {
        // Without ICU's break data, count scalars.
        for (std::size_t offset = 0; offset < text.size(); ++count)
            nextScalar(text, offset);
        return count;
    }
    // Each boundary after the first closes one grapheme: "e" followed by U+0301 has boundaries 0
    // and 3 and counts as 1.
    breaks.get()->first();
    while (breaks.get()->next() != icu::BreakIterator::DONE)
        ++count;
    return count;
}

std::string firstGraphemes(std::string_view text, std::size_t count) {
    if (text.size() <= count)
        return std::string(text);  // never more graphemes than bytes
    GraphemeBreaks breaks(text);
    if (!breaks.get())
        return std::string(text);
    // Starting at 0 makes a count of 0 give an empty string. For e, U+0301, a (4 bytes) and a
    // count of 1 the boundary moves to 3, so the accent stays with its letter.
    int32_t boundary = breaks.get()->first();
    for (std::size_t i = 0; i < count; ++i) {
        const int32_t next = breaks.get()->next();
        if (next == icu::BreakIterator::DONE)
            return std::string(text);
        boundary = next;
    }
    return std::string(text.substr(0, static_cast<std::size_t>(boundary)));
}

}  // namespace larkspire::platform
