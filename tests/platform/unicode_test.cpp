/*
 * Feeds the Unicode helpers well-formed and broken text and compares exact bytes, offsets and
 * counts. Most tests walk a table of inputs and expected results. Ill-formed input is not an error
 * in these functions: conversion and sanitizing put U+FFFD in its place, trimming keeps the bytes,
 * and grapheme counting takes a stray byte as one character.
 */
#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace larkspire::platform {
namespace {

// The replacement character U+FFFD, spelled out as its three UTF-8 bytes.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf16ToUtf8, ConvertsAndReplacesLoneSurrogatesWithoutLosingTheRest) {
    // A surrogate counts only as a high one followed by a low one, so DC00 D800 is two lone halves
    // and gives two replacements. The row with a zero unit needs an explicit length, because a C
    // string would end there.
    const std::vector<std::pair<std::u16string, std::string>> cases = {
        {u"", ""},
        {u"Hello", "Hello"},
        {u"季度收入", "季度收入"},
        {u"\U0001F600 \U00020000", "\xF0\x9F\x98\x80 \xF0\xA0\x80\x80"},
        {std::u16string{u'a', char16_t(0xD800), u'b'}, "a" + kFffd + "b"},
        {std::u16string{u'a', char16_t(0xDC00)}, "a" + kFffd},
        {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, kFffd + kFffd},
        {std::u16string{u'x', char16_t(0), u'y'}, std::string("x\0y", 3)},
    };
    for (const auto& [utf16, utf8] : cases) {
        EXPECT_EQ(utf16ToUtf8(utf16), utf8);
    }
}

TEST(SanitizeUtf8, KeepsValidTextAndReplacesEachBadSequence) {
    // A sequence cut short gives one replacement for its valid start, so E4 B8 yields one. Where
    // the second byte is already impossible, each byte is replaced by itself: ED A0 80 yields
    // three and F4 90 80 80 four. The split literal after \xFF keeps the b from being read as
    // another hex digit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain", "plain"},
        {"中文 " + kFffd, "中文 " + kFffd},
        {"a\xFF"
         "b",
         "a" + kFffd + "b"},
        {"\xC3", kFffd},                                      // truncated sequence
        {"\xE4\xB8", kFffd},                                  // truncated three-byte sequence
        {"\xC0\xAF", kFffd + kFffd},                          // overlong
        {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // encoded surrogate
        {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // beyond U+10FFFF
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& [input, output] : cases) {
        EXPECT_EQ(sanitizeUtf8(input), output) << input;
    }
}

TEST(NextScalar, DecodesAndAdvances) {
    // Characters of 1, 2, 3 and 4 bytes and then one bad byte, so the offset moves through 1, 3,
    // 6, 10 and 11.
    const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xFF";
    std::size_t offset = 0;
    EXPECT_EQ(nextScalar(text, offset), U'a');
    EXPECT_EQ(offset, 1u);
    EXPECT_EQ(nextScalar(text, offset), U'é');
    EXPECT_EQ(nextScalar(text, offset), U'中');
    EXPECT_EQ(nextScalar(text, offset), U'\U0001F600');
    // The bad byte still moves the offset on by one, so a loop over broken text comes to an end.
    EXPECT_EQ(nextScalar(text, offset), kReplacementCharacter);
    EXPECT_EQ(offset, text.size());
}

TEST(Categories, ByGeneralCategory) {
    struct Case {
        char32_t scalar;
        CategoryGroup group;
    };
    // Includes the less obvious members: a Roman numeral and an Arabic-Indic digit are numbers,
    // the yen sign is a symbol, and a tab, a private-use character and the zero width space all
    // fall under Other.
    const std::vector<Case> cases = {
        {U'a', CategoryGroup::Letter},          {U'中', CategoryGroup::Letter},
        {U'ひ', CategoryGroup::Letter},         {U'한', CategoryGroup::Letter},
        {U'\U00020000', CategoryGroup::Letter}, {0x0301, CategoryGroup::Mark},
        {U'7', CategoryGroup::Number},          {U'٣', CategoryGroup::Number},
        {U'Ⅻ', CategoryGroup::Number},          {U'，', CategoryGroup::Punctuation},
        {U'!', CategoryGroup::Punctuation},     {U'+', CategoryGroup::Symbol},
        {U'¥', CategoryGroup::Symbol},          {U' ', CategoryGroup::Separator},
        {0x3000, CategoryGroup::Separator},     {U'\t', CategoryGroup::Other},
        {0xE000, CategoryGroup::Other},         {0x200B, CategoryGroup::Other},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(categoryGroup(c.scalar), c.group) << static_cast<std::uint32_t>(c.scalar);
        // Derived from the expected group, so the shortcut is held to the same table as the full
        // lookup.
        const bool lmn = c.group == CategoryGroup::Letter || c.group == CategoryGroup::Mark ||
                         c.group == CategoryGroup::Number;
        EXPECT_EQ(isLetterMarkOrNumber(c.scalar), lmn) << static_cast<std::uint32_t>(c.scalar);
    }
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtBothEnds) {
    EXPECT_TRUE(isWhiteSpace(U'\n'));
    EXPECT_TRUE(isWhiteSpace(0x3000));
    EXPECT_TRUE(isWhiteSpace(0x00A0));
    EXPECT_FALSE(isWhiteSpace(0x200B));  // zero width space is a format character
    EXPECT_FALSE(isWhiteSpace(U'x'));
    // Trimming must not repair or eat bad bytes. C2 begins the two-byte no-break space C2 A0, but
    // alone at the end it is not white space and stays.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},       {" \t\r\n", ""},    {"\xE3\x80\x80中文 text\xC2\xA0\n", "中文 text"},
        {"a b", "a b"}, {" \xFF ", "\xFF"}, {"x\xC2", "x\xC2"},
    };
    for (const auto& [input, output] : cases) {
        EXPECT_EQ(trimWhiteSpace(input), output) << input;
    }
}

// A family emoji is one user-perceived character of several code points; so is
// a letter with a combining accent.
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467";

TEST(Graphemes, CountsUserPerceivedCharacters) {
    // The family is five code points in 18 bytes, held together by zero width joiners, and counts
    // as one. A carriage return with its line feed is one cluster as well.
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"", 0},        {"abc", 3},   {"李四", 2},
        {"e\u0301", 1}, {kFamily, 1}, {"a" + kFamily + "字", 3},
        {"\r\n", 1},    {"a\xFF", 2},  // an ill-formed byte counts as one character
    };
    for (const auto& [text, count] : cases)
        EXPECT_EQ(graphemeCount(text), count) << text;
}

TEST(Graphemes, FirstGraphemesNeverSplitsACluster) {
    EXPECT_EQ(firstGraphemes("e\u0301x", 1), "e\u0301");
    // A limit beyond the end returns the whole text.
    EXPECT_EQ(firstGraphemes("abc", 5), "abc");
    EXPECT_EQ(firstGraphemes("abc", 0), "");
    // Nothing joins the two families to each other, so the cut falls between them.
    EXPECT_EQ(firstGraphemes(kFamily + kFamily, 1), kFamily);
    EXPECT_EQ(firstGraphemes("字" + kFamily, 2), "字" + kFamily);

    std::string notes;
    std::string expected;
    // Pieces of 18 and 3 bytes alternate, each one cluster, so a limit counted in bytes or code
    // points would cut elsewhere. Of 20001 pieces only the last, a family at index 20000, is
    // dropped, which leaves 10000 * 21 = 210000 bytes.
    for (int i = 0; i < 20001; ++i) {
        const std::string piece = (i % 2 == 0) ? kFamily : std::string("字");
        notes += piece;
        if (i < 20000)
            expected += piece;
    }
    EXPECT_EQ(firstGraphemes(notes, 20000), expected);
}

}  // namespace
}  // namespace larkspire::platform
