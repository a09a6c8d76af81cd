/*
 * Tests how parchex reads its command line, its page lists and its numbers. parseOptions either
 * returns a filled set of options or stops with one message, and the error table fixes those
 * messages word for word. parsePageList keeps a list as ranges; within() later turns them into
 * page numbers for a given document length, so the page tests call the two in that order. The
 * number tests at the end cover the syntax that the option tests also rely on.
 */
#include "parchex/options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace larkspire::parchex {
namespace {

using Pages = std::vector<std::int64_t>;

// Every page a list names, however far out.
Pages allPages(const PageList& list) {
    // The largest count cuts nothing off. The result still stays small for a short list, because a
    // range holds at most 5001 pages.
    return list.within(std::numeric_limits<std::int64_t>::max());
}
const std::string kUsageLine(kUsage);

// The arguments start after the program name, and the message is the complete text expected, not a
// part of it.
struct ErrorCase {
    std::vector<std::string> arguments;
    std::string message;
};

class OptionErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(OptionErrors, StopAtTheFirstErrorWithItsMessage) {
    const auto result = parseOptions(GetParam().arguments);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine,
    OptionErrors,
    ::testing::Values(
        ErrorCase{{}, kUsageLine},
        ErrorCase{{"a.pdf", "b.pdf"}, kUsageLine},
        ErrorCase{{"--fast", "--mode", "ocr"}, kUsageLine},
        ErrorCase{{"--fast", "--pages"}, "--pages needs a value"},
        ErrorCase{{"--mode"}, "--mode needs a value"},
        ErrorCase{{"--mode", "--fast", "x.pdf"}, "--mode must be auto, ocr or text"},
        ErrorCase{{"--mode", "OCR", "x.pdf"}, "--mode must be auto, ocr or text"},
        ErrorCase{{"--max-pages", "0", "x.pdf"}, "--max-pages needs a positive integer"},
        ErrorCase{{"--max-pages", "2.0", "x.pdf"}, "--max-pages needs a positive integer"},
        ErrorCase{{"--max-pages", "x", "x.pdf"}, "--max-pages needs a positive integer"},
        ErrorCase{{"--max-pages", " 5", "x.pdf"}, "--max-pages needs a positive integer"},
        ErrorCase{{"--max-pages", "99999999999999999999", "x.pdf"},
                  "--max-pages needs a positive integer"},
        ErrorCase{{"x.pdf", "--max-pages"}, "--max-pages needs a positive integer"},
        ErrorCase{{"--scale", "0.2", "x.pdf"}, "--scale needs 0.2..6"},
        ErrorCase{{"--scale", "6.01", "x.pdf"}, "--scale needs 0.2..6"},
        ErrorCase{{"--scale", "nan", "x.pdf"}, "--scale needs 0.2..6"},
        ErrorCase{{"--scale", "inf", "x.pdf"}, "--scale needs 0.2..6"},
        ErrorCase{{"--scale", "2,5", "x.pdf"}, "--scale needs 0.2..6"},
        ErrorCase{{"--scale", "2.5x", "x.pdf"}, "--scale needs 0.2..6"},
        ErrorCase{{"--scale", " 2", "x.pdf"}, "--scale needs 0.2..6"},
        ErrorCase{{"--scale", "", "x.pdf"}, "--scale needs 0.2..6"},
        ErrorCase{{"--scale"}, "--scale needs 0.2..6"},
        ErrorCase{{"--min-chars", "-1", "x.pdf"}, "--min-chars needs an integer"},
        ErrorCase{{"--min-chars"}, "--min-chars needs an integer"},
        ErrorCase{{"x.pdf", "--langs"}, "--langs needs a value"},
        ErrorCase{{"--xyz", "a.pdf"}, kUsageLine},
        ErrorCase{{"--pages=1-3", "a.pdf"}, kUsageLine},
        // The first error wins; later ones are not looked at.
        ErrorCase{{"--pages", "0", "--mode", "bad"}, "--pages: invalid item '0'"},
        ErrorCase{{"--mode", "bad", "--pages", "0"}, "--mode must be auto, ocr or text"}));

// Callers depend on these defaults when an option is absent. Pages stay unset, which differs from
// a list that names no pages.
TEST(ParseOptions, DefaultsForAPathAlone) {
    const auto result = parseOptions({"doc.pdf"});
    ASSERT_TRUE(result.ok());
    EXPECT_FALSE(result->pages.has_value());
    EXPECT_EQ(result->mode, "auto");
    EXPECT_EQ(result->maxPages, 30);
    EXPECT_EQ(result->scale, 2.5);
    EXPECT_EQ(result->minChars, 20);
    EXPECT_EQ(result->langs, (std::vector<std::string>{"zh-Hans", "en-US"}));
    EXPECT_FALSE(result->fast);
    EXPECT_EQ(result->path, "doc.pdf");
}

TEST(ParseOptions, EveryOptionTakesItsValue) {
    // The values also cover spellings that are easy to lose: a plus sign, a decimal without a
    // leading zero, and zero for --min-chars.
    const auto result =
        parseOptions({"--pages", "2-3", "--mode", "ocr", "--max-pages", "+5", "--scale", ".5",
                      "--min-chars", "0", "--langs", "en-US", "--fast", "-", "--"});
    // "-" is positional; "--" ends the options and nothing follows it.
    ASSERT_TRUE(result.ok()) << result.error().message;
    ASSERT_TRUE(result->pages);
    EXPECT_EQ(allPages(*result->pages), (Pages{2, 3}));
    EXPECT_EQ(result->mode, "ocr");
    EXPECT_EQ(result->maxPages, 5);
    EXPECT_EQ(result->scale, 0.5);
    EXPECT_EQ(result->minChars, 0);
    EXPECT_EQ(result->langs, std::vector<std::string>{"en-US"});
    EXPECT_TRUE(result->fast);
    EXPECT_EQ(result->path, "-");
}

TEST(ParseOptions, ValueIsTakenWhateverItLooksLike) {
    // Were --fast read as a switch here, --langs would take "a.pdf" and no path would remain.
    const auto result = parseOptions({"--langs", "--fast", "a.pdf"});
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->langs, std::vector<std::string>{"--fast"});
    EXPECT_FALSE(result->fast);
}

TEST(ParseOptions, DoubleDashMakesTheRestPositional) {
    const auto result = parseOptions({"--", "--fast"});
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->path, "--fast");
    EXPECT_FALSE(result->fast);
    // Two positional arguments are one too many, even after the double dash.
    EXPECT_FALSE(parseOptions({"--", "--fast", "x.pdf"}).ok());
}

TEST(ParseOptions, NumberLimits) {
    struct Case {
        std::string option, value;
        bool ok;
        // Ignored when ok is false. As a double it cannot tell the largest 64-bit integer from its
        // near neighbours: both round to 2 to the power 63.
        double expected;
    };
    // Page limits above 300 are lowered to 300, not refused, so 1000 and the largest 64-bit
    // integer both give 300, while -5 is an error. For --min-chars the largest integer is accepted
    // and one more is refused. A decimal may have an exponent or be hexadecimal: "1e0" is 1 and
    // "0x2" is 2.
    const std::vector<Case> cases = {
        {"--max-pages", "1000", true, 300},
        {"--max-pages", "300", true, 300},
        {"--max-pages", "1", true, 1},
        {"--max-pages", "-5", false, 0},
        {"--max-pages", "9223372036854775807", true, 300},
        {"--scale", "6", true, 6},
        {"--scale", "0.21", true, 0.21},
        {"--scale", "1e0", true, 1},
        {"--scale", "3", true, 3},
        {"--scale", "0x2", true, 2},
        {"--scale", "-inf", false, 0},
        {"--min-chars", "+0", true, 0},
        {"--min-chars", "-0", true, 0},
        {"--min-chars", "9223372036854775807", true, 9223372036854775807.0},
        {"--min-chars", "9223372036854775808", false, 0},
        {"--min-chars", "1 ", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option + " " + c.value);
        const auto result = parseOptions({c.option, c.value, "x.pdf"});
        // Fatal, because the lines below read the result and a wrong outcome would leave nothing
        // to read.
        ASSERT_EQ(result.ok(), c.ok);
        if (!c.ok) {
            continue;
        }
        // The three fields are brought to double so that one comparison serves them.
        const double actual = c.option == "--max-pages" ? result->maxPages
                              : c.option == "--scale"   ? result->scale
                                                        : static_cast<double>(result->minChars);
        EXPECT_EQ(actual, c.expected);
    }
}

TEST(ParseOptions, LanguagesAreTrimmedAndEmptyPiecesDropped) {
    // Split at commas this gives " en-US ", " ", and "\tfr ". Spaces and tabs are trimmed from the
    // ends and the blank piece is dropped.
    const auto spaced = parseOptions({"--langs", " en-US , ,\tfr ", "x.pdf"});
    ASSERT_TRUE(spaced.ok());
    EXPECT_EQ(spaced->langs, (std::vector<std::string>{"en-US", "fr"}));
    // A lone comma is accepted and gives an empty list; the default languages do not come back.
    const auto comma = parseOptions({"--langs", ",", "x.pdf"});
    ASSERT_TRUE(comma.ok());
    EXPECT_TRUE(comma->langs.empty());
    // Line breaks are not blanks.
    const auto newline = parseOptions({"--langs", "\nfr", "x.pdf"});
    ASSERT_TRUE(newline.ok());
    EXPECT_EQ(newline->langs, std::vector<std::string>{"\nfr"});
}

TEST(ParseOptions, RepeatedOptionReplacesTheEarlierValue) {
    // The second list replaces the first: page 2 alone remains, not 1 to 9 with 2 repeated.
    const auto result =
        parseOptions({"--pages", "1-9", "--mode", "text", "--pages", "2", "--mode", "ocr", "a"});
    ASSERT_TRUE(result.ok());
    ASSERT_TRUE(result->pages);
    EXPECT_EQ(allPages(*result->pages), Pages{2});
    EXPECT_EQ(result->mode, "ocr");
}

// The pages are in the order expected from the list, not sorted.
struct PageListCase {
    std::string value;
    Pages pages;
};

class PageLists : public ::testing::TestWithParam<PageListCase> {};

TEST_P(PageLists, GiveThePagesInWrittenOrderWithoutRepeats) {
    const auto result = parsePageList(GetParam().value);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(allPages(result.value()), GetParam().pages);
}

// In "3,1-4,2" page 3 comes first, the range adds 1, 2 and 4, and the last item adds nothing. A
// dash before a range is passed over ("-3-5" gives 3 to 5), though a lone "-2" is refused further
// down. Blank items are skipped, so an empty string or bare commas give a valid list without
// pages.
INSTANTIATE_TEST_SUITE_P(PageList,
                         PageLists,
                         ::testing::Values(PageListCase{"3,1-4,2", {3, 1, 2, 4}},
                                           PageListCase{" 2 - 4 ", {2, 3, 4}},
                                           PageListCase{"-3-5", {3, 4, 5}},
                                           PageListCase{"7", {7}},
                                           PageListCase{"4-4", {4}},
                                           PageListCase{"\t5\t,1", {5, 1}},
                                           PageListCase{"+2", {2}},
                                           PageListCase{"1-+2", {1, 2}},
                                           PageListCase{",,", {}},
                                           PageListCase{"", {}},
                                           PageListCase{" , \t,", {}},
                                           PageListCase{"2,2,1-2", {2, 1}}));

TEST(PageList, OneRangeYieldsAtMost5001Pages) {
    const auto result = parsePageList("1-100000");
    ASSERT_TRUE(result.ok());
    // The end is cut to the first page plus 5000, without an error. The limit applies while
    // parsing, so the stored range is already short.
    EXPECT_EQ(result->ranges, (std::vector<PageRange>{{1, 5001}}));
    const Pages pages = allPages(result.value());
    ASSERT_EQ(pages.size(), 5001u);
    EXPECT_EQ(pages.front(), 1);
    EXPECT_EQ(pages.back(), 5001);
}

struct WithinCase {
    std::string list;
    std::int64_t count;
    Pages pages;
};

// Against a document's page count: pages beyond it are left out, and a page an
// earlier range gave is not given again, however the ranges overlap.
TEST(PageList, PagesWithinTheDocument) {
    // Ranges are walked as written, and overlaps give only what is new. In "1-3,7-9,2-8" the last
    // range adds 4, 5 and 6, since 2, 3, 7 and 8 were given before. A count of 0 gives nothing,
    // and a range wholly beyond the count is passed over without ending the walk, as the last case
    // shows with page 1.
    const std::vector<WithinCase> cases = {
        {"7,2,9", 8, {7, 2}},
        {"3-9,1", 5, {3, 4, 5, 1}},
        {"1-4", 0, {}},
        {"9-20", 8, {}},
        {"5-6,1-3,2-8", 10, {5, 6, 1, 2, 3, 4, 7, 8}},
        {"1-3,7-9,2-8", 10, {1, 2, 3, 7, 8, 9, 4, 5, 6}},
        {"4,6,8,1-10", 10, {4, 6, 8, 1, 2, 3, 5, 7, 9, 10}},
        {"2-3,5-6,1-9,4", 9, {2, 3, 5, 6, 1, 4, 7, 8, 9}},
        {"6-9,1-2,2-7", 12, {6, 7, 8, 9, 1, 2, 3, 4, 5}},
        {"9223372036854775800-9223372036854775807,1", 3, {1}},
    };
    for (const WithinCase& c : cases) {
        SCOPED_TRACE(c.list + " of " + std::to_string(c.count));
        const auto list = parsePageList(c.list);
        ASSERT_TRUE(list.ok()) << list.error().message;
        EXPECT_EQ(list->within(c.count), c.pages);
    }
}

TEST(PageList, ThousandsOfRangesStayRanges) {
    std::string value;
    // The ranges touch without overlapping: 1-5001, 5002-10002 and so on, 5001 pages in each, just
    // within the limit. The trailing comma leaves a blank item, which is ignored.
    for (int i = 0; i < 7345; ++i) {
        value += std::to_string(1 + i * 5001) + "-" + std::to_string(5001 + i * 5001) + ",";
    }
    const auto list = parsePageList(value);
    ASSERT_TRUE(list.ok());
    // Neighbouring ranges are not merged, and the pages are not spelt out; that would be 7345 x
    // 5001, over 36 million numbers.
    ASSERT_EQ(list->ranges.size(), 7345u);
    EXPECT_EQ(list->ranges.back(), (PageRange{1 + 7344 * 5001, 5001 + 7344 * 5001}));
    Pages first5003;
    for (std::int64_t n = 1; n <= 5003; ++n) {
        first5003.push_back(n);
    }
    // Takes the first range whole and two pages, 5002 and 5003, from the second.
    EXPECT_EQ(list->within(5003), first5003);
}

TEST(PageList, RangeNearTheLargestIntegerSaturates) {
    // Adding 5000 to the first page would overflow 64 bits, so the limit has to stop at the
    // largest integer. Counting up must also end on that page without stepping past it.
    const auto result = parsePageList("9223372036854775806-9223372036854775807");
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(allPages(result.value()), (Pages{9223372036854775806, 9223372036854775807}));
}

TEST(PageList, InvalidItemsNameTheTrimmedItem) {
    // One bad item fails the whole list, and the message names that item alone: "1,2,y" reports
    // 'y'. Pages start at 1 and a range may not run backwards, so "0-3" and "5-3" are refused.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"5-3", "5-3"}, {"0", "0"},     {"-2", "-2"},   {"1--5", "1--5"},
        {" x ", "x"},   {"1,2,y", "y"}, {"5-", "5-"},   {"1-2-3", "1-2-3"},
        {"0-3", "0-3"}, {"---", "---"}, {"1.5", "1.5"}, {"1 2", "1 2"},
    };
    for (const auto& [value, item] : cases) {
        SCOPED_TRACE(value);
        const auto result = parsePageList(value);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message, "--pages: invalid item '" + item + "'");
    }
    // The option passes the list's own message on unchanged.
    const auto viaOption = parseOptions({"--pages", "5-3", "a.pdf"});
    ASSERT_FALSE(viaOption.ok());
    EXPECT_EQ(viaOption.error().message, "--pages: invalid item '5-3'");
}

TEST(NumberSyntax, IntegersAreSignAndAsciiDigitsWithin64Bits) {
    // The smallest integer has no positive counterpart in 64 bits, so reading the digits first and
    // negating afterwards would fail here.
    EXPECT_EQ(parseInteger("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(parseInteger("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    // Leading zeros do not switch to octal.
    EXPECT_EQ(parseInteger("007"), 7);
    // Includes a digit outside ASCII and values one step beyond either limit.
    for (const char* bad : {"", "+", "-", "1_000", "١", "0x1", "1e3", "--1", "9223372036854775808",
                            "-9223372036854775809"}) {
        EXPECT_FALSE(parseInteger(bad).has_value()) << bad;
    }
}

TEST(NumberSyntax, DecimalsAreReadWholeInThePosixLocale) {
    EXPECT_EQ(parseDecimal("2.5"), 2.5);
    EXPECT_EQ(parseDecimal(".5"), 0.5);
    EXPECT_FALSE(parseDecimal("2,5").has_value());
    // The literal is in two parts because "\x012" would be read as a single hex escape.
    EXPECT_FALSE(parseDecimal("\x01"
                              "2")
                     .has_value());
    // The explicit length keeps the NUL in the string. A reader that stops at the NUL would see a
    // plain "2" and accept it.
    EXPECT_FALSE(parseDecimal(std::string("2\0", 2)).has_value());
    // Not-a-number is valid syntax at this level; the range check for --scale is what turns it
    // down.
    EXPECT_TRUE(std::isnan(*parseDecimal("nan")));
}

}  // namespace
}  // namespace larkspire::parchex
