/*
 * Pins down when extracted text counts as good enough to use. Each row of a table goes through
 * textQuality, which counts meaningful and junk characters, and through usableTextLayer, which
 * gives a verdict for a minimum count. A separate test fixes which characters are mojibake
 * suspects, the ones that turn into junk when they stand in a run.
 */
#include "parchex/text_quality.h"

#include <gtest/gtest.h>

#include <string>

namespace larkspire::parchex {
namespace {

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// One row of the table: quality lists the meaningful count first, then junk, and usable is the
// verdict expected for minChars.
struct QualityCase {
    std::string name;
    std::string text;
    TextQuality quality;
    std::int64_t minChars;
    bool usable;
};

class TextQualityTable : public ::testing::TestWithParam<QualityCase> {};

TEST_P(TextQualityTable, CountsAndVerdict) {
    const QualityCase& c = GetParam();
    EXPECT_EQ(textQuality(c.text), c.quality)
        << "meaningful " << textQuality(c.text).meaningful << " junk " << textQuality(c.text).junk;
    EXPECT_EQ(usableTextLayer(c.text, c.minChars), c.usable);
}

// Exactly 100 meaningful characters, a base for the junk limit: 11 replacements among 111
// characters (9.9 %) still pass, 12 among 112 (10.7 %) do not.
const std::string kHundredLetters = repeat("abcdefghij", 10);
const std::string kReplacement = "\xEF\xBF\xBD";

// Two suspects in a row still count as letters, three become junk: "abÄÖÜcd" keeps 4 letters and
// has 3 junk. A space, punctuation or a bad character ends a run, so "ÄÖ Ü" stays at 3 letters.
// Thresholds below 1 act as 1, which is why empty text is not usable even at 0. The string with a
// NUL passes its length, as it would otherwise end at that byte.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    TextQualityTable,
    ::testing::Values(
        QualityCase{"Empty", "", {0, 0}, 20, false},
        QualityCase{"EmptyWithZeroThreshold", "", {0, 0}, 0, false},
        QualityCase{"OneLetterWithZeroThreshold", "a", {1, 0}, 0, true},
        QualityCase{"NegativeThresholdActsAsOne", "a", {1, 0}, -5, true},
        QualityCase{"HelloWorldLowThreshold", "Hello world", {10, 0}, 5, true},
        QualityCase{"HelloWorldDefaultThreshold", "Hello world", {10, 0}, 20, false},
        QualityCase{"TwentyIdeographs", repeat("季度收入强劲增长市场", 2), {20, 0}, 20, true},
        QualityCase{"KanaAndHangulAreLetters", "ひらがなカタカナ한국어", {11, 0}, 11, true},
        QualityCase{"FullwidthDigitsAndRomanNumeralsAreNumbers", "１２３Ⅻ", {4, 0}, 4, true},
        QualityCase{"CombiningMarksCount", "e\u0301", {2, 0}, 2, true},
        QualityCase{"Cafe", "café", {4, 0}, 4, true},
        QualityCase{"TwoSuspectsAreNoJunk", "Größe", {5, 0}, 5, true},
        QualityCase{"ThreeSuspectsAreJunk", "ÄÖÜ", {0, 3}, 0, false},
        QualityCase{"MojibakeRunOfSymbolsAndLetters", "Ã¤Ã¶", {0, 4}, 0, false},
        QualityCase{"RunCostsItsLettersOnly", "abÄÖÜcd", {4, 3}, 1, false},
        QualityCase{"SpaceEndsARun", "ÄÖ Ü", {3, 0}, 3, true},
        QualityCase{"HundredLettersElevenReplacements",
                    kHundredLetters + repeat(kReplacement, 11),
                    {100, 11},
                    20,
                    true},
        QualityCase{"HundredLettersTwelveReplacements",
                    kHundredLetters + repeat(kReplacement, 12),
                    {100, 12},
                    20,
                    false},
        QualityCase{"TabsAndBreaksCountNowhere", "\t\n\r", {0, 0}, 0, false},
        QualityCase{"FormFeedAndNulAreJunk", std::string("a\f\0b", 4), {2, 2}, 1, false},
        QualityCase{"C1ControlsAndDeleteAreJunk", "\x7F\u0085\u009F", {0, 3}, 0, false},
        QualityCase{"PrivateUseIsJunk", "\uE000\uF8FF", {0, 2}, 0, false},
        QualityCase{"IllFormedBytesAreReplacements", "ab\xFF\xC0", {2, 2}, 1, false},
        QualityCase{"BadScalarEndsARun", "ÄÖ\uFFFDÜ", {3, 1}, 1, false},
        QualityCase{"TimesAndDivideAreNotSuspects", "a×b×c", {3, 0}, 3, true},
        QualityCase{"SymbolsOutsideTheSetCountNowhere", "¥©®°±µ·", {1, 0}, 1, true},
        QualityCase{"LatinExtendedBIsSuspect", "ɏɏɏ", {0, 3}, 0, false},
        QualityCase{"LigaturesAreSuspects", "ﬁﬂﬁ", {0, 3}, 0, false},
        QualityCase{"PunctuationEndsARunWithoutCounting", "ÄÖ,Ü!", {3, 0}, 3, true}),
    [](const auto& info) { return info.param.name; });

TEST(MojibakeSuspect, LatinBlocksAndTheSymbolSet) {
    // Includes the edges of the letter ranges: ɏ (U+024F) is the last of Latin Extended-B, and its
    // neighbour ɐ (U+0250) must be refused below.
    for (const char32_t s : {U'À', U'ÿ', U'Ā', U'ɏ', U'¡', U'¿', U'ˆ', U'˝', U'ƒ', U'‚', U'⁄', U'ﬁ',
                             U'ﬂ', U'∂', U'◊', U'ı', U'≈', U'√'}) {
        // Cast to a number so that a failure prints the code point; C++20 deletes streaming a
        // char32_t to a narrow stream.
        EXPECT_TRUE(isMojibakeSuspect(s)) << static_cast<std::uint32_t>(s);
    }
    // × and ÷ sit in the middle of the accented Latin-1 letters, so a plain range check from À to
    // ÿ would wrongly accept them.
    for (const char32_t s : {U'×', U'÷', U'¥', U'©', U'®', U'°', U'±', U'µ', U'·', U'a', U'Z', U'¾',
                             U'ɐ', U'中', U'\uFFFD', U'−'}) {
        EXPECT_FALSE(isMojibakeSuspect(s)) << static_cast<std::uint32_t>(s);
    }
}

}  // namespace
}  // namespace larkspire::parchex
