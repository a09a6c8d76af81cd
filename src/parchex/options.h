// parchex's command line: the options, the page list and their errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"

namespace larkspire::parchex {

// A range of page numbers, first ≤ last, both counted from 1.
struct PageRange {
    std::int64_t first = 1;
    std::int64_t last = 1;
    bool operator==(const PageRange&) const = default;
};

// The pages of a "--pages" value, kept as the ranges written (a single page is
// a range of one): a list may name tens of millions of pages, while a document
// holds few, so the pages are only spelt out against the page count.
struct PageList {
    std::vector<PageRange> ranges;

    // The listed pages within 1 … count, each once at its first place, in
    // written order. Time and memory grow with the ranges and with count, not
    // with the pages the list names beyond count.
    std::vector<std::int64_t> within(std::int64_t count) const;
};

struct Options {
    // The "--pages" list; nothing means every page.
    std::optional<PageList> pages;
    std::string mode = "auto";  // "auto", "ocr" or "text"
    int maxPages = 30;          // 1 … 300
    double scale = 2.5;         // rendering scale for recognition, (0.2, 6]
    std::int64_t minChars = 20;
    std::vector<std::string> langs = {"zh-Hans", "en-US"};
    bool fast = false;
    std::string path;
};

inline constexpr std::string_view kUsage =
    "usage: parchex [--pages 1,3-5] [--mode auto|ocr|text] [--max-pages N] [--scale S] "
    "[--min-chars N] [--langs zh-Hans,en-US] [--fast] <file.pdf>";

// The arguments after the program name. The error's message is the text to
// print (the usage line or the option's error); nothing is printed here.
platform::Expected<Options> parseOptions(const std::vector<std::string>& arguments);

// One "--pages" value.
platform::Expected<PageList> parsePageList(std::string_view value);

// The number syntax of the command line: an optional sign and ASCII digits,
// within 64 bits; a decimal number as strtod reads it in the POSIX locale.
std::optional<std::int64_t> parseInteger(std::string_view text);
std::optional<double> parseDecimal(const std::string& text);

}  // namespace larkspire::parchex
