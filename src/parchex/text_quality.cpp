/*
 * Judges a text layer by counting meaningful characters against junk in one pass. Bad characters
 * count as junk one by one, while mojibake suspects count only in runs of three or more, since a
 * single accented letter is normal. usableTextLayer() turns the two counts into a decision.
 */
#include "parchex/text_quality.h"

#include <algorithm>
#include <array>

#include "platform/unicode.h"

namespace larkspire::parchex {
namespace {

// Symbols that Latin-1, Windows-1252 and Mac Roman decodings of UTF-8 bytes
// produce; sorted once for binary search.
constexpr std::u32string_view kMojibakeSymbolText =
    U"¡¢£¤¦§¨ª«¬¯´¶¸º»¿"
    U"ˆˇ˘˙˚˛˜˝"
    U"ƒ‚„†‡‰‹›⁄"
    U"ﬁﬂ"
    U"∂∑∏∫√∆≈◊ı";

// Adding or removing a symbol means changing this number too.
static_assert(kMojibakeSymbolText.size() == 45);
using SymbolSet = std::array<char32_t, kMojibakeSymbolText.size()>;

const SymbolSet& mojibakeSymbols() {
    static const SymbolSet symbols = [] {
        SymbolSet set{};
        std::copy(kMojibakeSymbolText.begin(), kMojibakeSymbolText.end(), set.begin());
        std::sort(set.begin(), set.end());
        return set;
    }();
    return symbols;
}

bool isBad(char32_t s) {
    // Covers the private-use area, DEL and the control codes, except tab, line feed and carriage
    // return.
    return s == platform::kReplacementCharacter || (s >= 0xE000 && s <= 0xF8FF) ||
           (s < 0x20 && s != 0x09 && s != 0x0A && s != 0x0D) || (s >= 0x7F && s <= 0x9F);
}

}  // namespace

void prepareMojibakeSymbols() {
    (void)mojibakeSymbols();
}

bool isMojibakeSuspect(char32_t s) {
    // Accented and extended Latin letters, without the multiplication and division signs.
    if (s >= 0xC0 && s <= 0x24F) {
        return s != 0xD7 && s != 0xF7;
    }
    const SymbolSet& symbols = mojibakeSymbols();
    return std::binary_search(symbols.begin(), symbols.end(), s);
}

TextQuality textQuality(std::string_view text) {
    std::int64_t meaningful = 0;
    std::int64_t junk = 0;
    std::int64_t runLength = 0;
    std::int64_t runLetters = 0;
    const auto closeRun = [&] {
        // Letters of a run were counted as meaningful when read, so they are taken back here.
        // "Ã¤Ã¶" is a run of 4 with 2 letters: junk rises by 4 and meaningful returns to where it
        // was.
        if (runLength >= 3) {
            junk += runLength;
            meaningful -= runLetters;
        }
        runLength = 0;
        runLetters = 0;
    };
    std::size_t offset = 0;
    while (offset < text.size()) {
        const auto byte = static_cast<unsigned char>(text[offset]);
        if (byte < 0x80) {
            // ASCII, most of most text layers: no suspect, no table look-up.
            ++offset;
            // Any ASCII character ends a run, so the "é" of "café au" is a run of one and costs
            // nothing.
            closeRun();
            if (isBad(byte)) {
                ++junk;
            } else if ((byte >= '0' && byte <= '9') ||
                       ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'z')) {
                ++meaningful;
            }
            continue;
        }
        const char32_t s = platform::nextScalar(text, offset);
        if (isBad(s)) {
            closeRun();
            ++junk;
            continue;
        }
        const bool counts = platform::isLetterMarkOrNumber(s);
        if (counts) {
            ++meaningful;
        }
        if (isMojibakeSuspect(s)) {
            ++runLength;
            if (counts) {
                ++runLetters;
            }
        } else {
            closeRun();
        }
    }
    // The text may end inside a run.
    closeRun();
    return {std::max<std::int64_t>(meaningful, 0), junk};
}

bool usableTextLayer(std::string_view text, std::int64_t minChars) {
    const TextQuality q = textQuality(text);
    // At least one meaningful character is required even when minChars is zero or negative, so
    // empty text is never usable.
    if (q.meaningful < std::max<std::int64_t>(minChars, 1)) {
        return false;
    }
    // Junk may be at most a tenth of the total: 90 meaningful with 10 junk passes, 89 with 11 does
    // not.
    return static_cast<double>(q.meaningful + q.junk) * 0.1 >= static_cast<double>(q.junk);
}

}  // namespace larkspire::parchex
