/*
 * Reads UTF-8 at the level of bytes and code points. decode is the base: validation walks the text
 * with it, and horizontalSpaceLength uses it to classify one code point, which trimHorizontal
 * repeats from both ends. shownText only finds a cut point itself and leaves repair and character
 * counting to the platform functions.
 */
#include "update/text.h"

#include <algorithm>
#include <cstdint>

#include "platform/unicode.h"

namespace larkspire::update {

namespace {

// Decodes one code point; false on a malformed, overlong or surrogate sequence.
bool decode(std::string_view text, std::size_t i, char32_t& cp, std::size_t& length) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        cp = lead;
        length = 1;
        return true;
    }
    std::size_t n = 0;
    // The smallest code point that needs this many bytes; C0 80 decodes to 0, which is below 0x80,
    // and is refused as overlong.
    char32_t min = 0;
    if ((lead & 0xE0) == 0xC0) {
        n = 2;
        cp = lead & 0x1F;
        min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        n = 3;
        cp = lead & 0x0F;
        min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        n = 4;
        cp = lead & 0x07;
        min = 0x10000;
    } else {
        return false;
    }
    // Must come before the loop, which reads up to n - 1 bytes after the lead.
    if (i + n > text.size())
        return false;
    for (std::size_t k = 1; k < n; ++k) {
        const unsigned char c = byte(i + k);
        if ((c & 0xC0) != 0x80)
            return false;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
    length = n;
    return true;
}

bool isSpaceSeparator(char32_t cp) {
    return cp == 0x09 || cp == 0x20 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        std::size_t length = 0;
        if (!decode(text, i, cp, length))
            return false;
        i += length;
    }
    return true;
}

std::size_t horizontalSpaceLength(std::string_view text, std::size_t i) {
    char32_t cp = 0;
    std::size_t length = 0;
    if (i >= text.size() || !decode(text, i, cp, length))
        return 0;
    return isSpaceSeparator(cp) ? length : 0;
}

std::string_view trimHorizontal(std::string_view text) {
    std::size_t begin = 0;
    // Ends at the end of the text or at a malformed sequence too, since both give length 0.
    while (std::size_t n = horizontalSpaceLength(text, begin))
        begin += n;
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const std::size_t n = horizontalSpaceLength(text, start);
        // The code point must reach exactly to end. For a space followed by a stray 0x80, start
        // falls back to the space, whose length 1 stops short of end, and trimming stops.
        if (n == 0 || start + n != end)
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool isAsciiDigits(std::string_view text) {
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

std::string shownText(std::string_view text, std::size_t limit) {
    // Far more bytes than limit characters take, short of pathological runs of
    // combining marks; cut at the start of a UTF-8 sequence.
    constexpr std::size_t kBytesPerCharacter = 32;
    // With a limit of 10, at most 320 bytes are passed on.
    std::size_t cut = std::min(text.size(), limit * kBytesPerCharacter);
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    const std::string head = platform::sanitizeUtf8(text.substr(0, cut));
    std::string shown = platform::firstGraphemes(head, limit);
    // The second test compares with head, not text, because replacing ill-formed bytes can change
    // the length.
    if (cut < text.size() || shown.size() < head.size())
        shown += "…";
    return shown;
}

}  // namespace larkspire::update
