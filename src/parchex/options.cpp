/*
 * Turns the command line's strings into an Options value, or into the error whose message the
 * caller prints. parseOptions walks the arguments once from left to right, hands option values to
 * the small parsers above it and keeps whatever it does not recognise as a candidate path; the
 * first bad value ends the walk. Page lists take two stages: parsePageList checks the syntax and
 * stores ranges, and PageList::within spells them out once the page count is known.
 */
#include "parchex/options.h"

#include <locale.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <map>

namespace larkspire::parchex {
namespace {

constexpr std::int64_t kLargestMaxPages = 300;
// The distance from the first to the last page, not the number of pages: "1-9000" becomes 1 to
// 5001, which is 5001 pages.
constexpr std::int64_t kLongestRange = 5000;

platform::Error usageError(std::string message) {
    return platform::Error{0, std::move(message)};
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// The result is a view into text and lives no longer than the string behind it. Line feeds and
// other white space stay.
std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Empty pieces are kept for the callers to pass over: "a,,b" gives "a", "" and "b", and an empty
// value gives one empty piece. The pieces are views into value.
std::vector<std::string_view> splitAtCommas(std::string_view value) {
    std::vector<std::string_view> items;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = value.find(',', start);
        items.push_back(
            value.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) {
            return items;
        }
        start = comma + 1;
    }
}

// Copies the pieces, so the result outlives value. A value of blanks and commas gives an empty
// list, which parseOptions then puts in place of the default languages.
std::vector<std::string> parseLanguages(std::string_view value) {
    std::vector<std::string> langs;
    for (std::string_view piece : splitAtCommas(value)) {
        piece = trimBlanks(piece);
        if (!piece.empty()) {
            langs.emplace_back(piece);
        }
    }
    return langs;
}

}  // namespace

std::optional<std::int64_t> parseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A sign without digits is refused like an empty string.
    if (text.empty()) {
        return std::nullopt;
    }
    // Accumulate towards the negative side, which holds one more value.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const int digit = c - '0';
        // Tests before multiplying, since signed overflow is undefined. With value at
        // -922337203685477580, a digit of 8 still fits and gives exactly kMin; for 9 the bound is
        // -922337203685477579, so the number is refused.
        if (value < (kMin + digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 - digit;
    }
    if (!negative) {
        // kMin has no positive counterpart in 64 bits, so negating it would overflow:
        // 9223372036854775808 passes the loop and is refused here.
        if (value == kMin) {
            return std::nullopt;
        }
        value = -value;
    }
    return value;
}

std::optional<double> parseDecimal(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    // strtod_l would skip leading white space, and the end check below would not notice. The cast
    // keeps bytes from 0x80 up from turning negative where char is signed and passing for control
    // characters.
    const auto first = static_cast<unsigned char>(text.front());
    if (first <= 0x20 || first == 0x7F) {
        return std::nullopt;  // leading white space or a control character
    }
    // Made on the first call and kept for the life of the process, so the decimal separator is a
    // point whatever locale is set.
    static const locale_t posix = newlocale(LC_ALL_MASK, "C", nullptr);
    char* end = nullptr;
    // Infinity, NaN and hexadecimal forms are read too, so the caller has to check the range.
    const double value = strtod_l(text.c_str(), &end, posix);
    if (end != text.c_str() + text.size()) {
        return std::nullopt;  // also an embedded NUL: the argument was not read whole
    }
    return value;
}

// Each range adds the pages not yet given, then is merged with the intervals it overlaps. For
// "3-5,1-7" and a count of 10, the first range gives 3, 4, 5; the second fills the gap before 3
// with 1, 2, jumps to 6 and adds 6, 7. The result is 3, 4, 5, 1, 2, 6, 7, and given holds the one
// interval 1 to 7.
std::vector<std::int64_t> PageList::within(std::int64_t count) const {
    // The pages already given, as disjoint intervals keyed by their first page.
    std::map<std::int64_t, std::int64_t> given;
    std::vector<std::int64_t> pages;
    for (const PageRange& range : ranges) {
        std::int64_t first = std::max<std::int64_t>(range.first, 1);
        const std::int64_t last = std::min(range.last, count);
        if (first > last) {
            continue;
        }
        // Walk the gaps between the intervals that overlap [first, last].
        auto it = given.upper_bound(first);
        // upper_bound finds the first interval starting after first, but the one before it may
        // still reach into the range: with 3 to 5 given and 4 to 8 asked for, stepping back makes
        // the walk resume at 6.
        if (it != given.begin() && std::prev(it)->second >= first) {
            --it;
        }
        std::int64_t mergedFirst = first;
        std::int64_t mergedLast = last;
        std::int64_t next = first;
        while (it != given.end() && it->first <= last) {
            for (std::int64_t page = next; page < it->first; ++page) {
                pages.push_back(page);
            }
            next = std::max(next, it->second == std::numeric_limits<std::int64_t>::max()
                                      ? it->second
                                      : it->second + 1);
            mergedFirst = std::min(mergedFirst, it->first);
            mergedLast = std::max(mergedLast, it->second);
            it = given.erase(it);
            if (next > last) {
                break;
            }
        }
        if (next <= last) {
            // Ends on equality rather than with page <= last, so page is not incremented beyond
            // last, which could overflow at the largest value.
            for (std::int64_t page = next;; ++page) {
                pages.push_back(page);
                if (page == last) {
                    break;
                }
            }
        }
        given[mergedFirst] = mergedLast;
    }
    return pages;
}

// Blank items are passed over, so an empty value succeeds with no ranges. That selects no page,
// unlike an absent --pages, which selects all of them.
platform::Expected<PageList> parsePageList(std::string_view value) {
    PageList list;
    for (std::string_view item : splitAtCommas(value)) {
        item = trimBlanks(item);
        if (item.empty()) {
            continue;
        }
        // "-" characters at the very start are passed over; the first piece runs
        // from there to the next "-", the second is everything after that one.
        const std::size_t firstStart = item.find_first_not_of('-');
        bool added = false;
        if (firstStart != std::string_view::npos) {
            const std::size_t cut = item.find('-', firstStart);
            if (cut != std::string_view::npos && cut + 1 < item.size()) {
                const auto a = parseInteger(trimBlanks(item.substr(firstStart, cut - firstStart)));
                const auto b = parseInteger(trimBlanks(item.substr(cut + 1)));
                // A reversed or half-written range such as "5-3" or "3-" is not added here; it
                // falls through to the single-number reading, which refuses it because of the
                // inner or trailing "-".
                if (a && b && *a >= 1 && *a <= *b) {
                    // The first comparison keeps *a + kLongestRange from overflowing; that close
                    // to the top, *b cannot be further away than the limit anyway.
                    const std::int64_t last =
                        *a > std::numeric_limits<std::int64_t>::max() - kLongestRange
                            ? *b
                            : std::min(*b, *a + kLongestRange);
                    list.ranges.push_back({*a, last});
                    added = true;
                }
            }
        }
        if (!added) {
            const auto n = parseInteger(item);
            if (!n || *n < 1) {
                return usageError("--pages: invalid item '" + std::string(item) + "'");
            }
            list.ranges.push_back({*n, *n});
        }
    }
    return list;
}

platform::Expected<Options> parseOptions(const std::vector<std::string>& arguments) {
    Options options;
    // Points into arguments, which stays unchanged for the whole call.
    std::vector<const std::string*> positional;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (optionsEnded) {
            positional.push_back(&argument);
            continue;
        }
        // The next argument is taken as the value whatever it looks like, so "--langs --fast"
        // names a language and does not switch on fast. Each branch that uses it advances i to
        // step over it.
        const std::string* value = i + 1 < arguments.size() ? &arguments[i + 1] : nullptr;
        if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "--fast") {
            options.fast = true;
        } else if (argument == "--pages") {
            if (!value) {
                return usageError("--pages needs a value");
            }
            auto pages = parsePageList(*value);
            if (!pages) {
                return pages.error();
            }
            options.pages = std::move(pages.value());
            ++i;
        } else if (argument == "--mode") {
            if (!value) {
                return usageError("--mode needs a value");
            }
            if (*value != "auto" && *value != "ocr" && *value != "text") {
                return usageError("--mode must be auto, ocr or text");
            }
            options.mode = *value;
            ++i;
        } else if (argument == "--max-pages") {
            const auto n = value ? parseInteger(*value) : std::nullopt;
            if (!n || *n < 1) {
                return usageError("--max-pages needs a positive integer");
            }
            // Too large a number is lowered, not refused: 1000 becomes 300. Taking the minimum
            // first also makes the cast to int fit.
            options.maxPages = static_cast<int>(std::min(*n, kLargestMaxPages));
            ++i;
        } else if (argument == "--scale") {
            const auto s = value ? parseDecimal(*value) : std::nullopt;
            // NaN fails both comparisons, infinity the upper bound.
            if (!s || !(*s > 0.2 && *s <= 6.0)) {
                return usageError("--scale needs 0.2..6");
            }
            options.scale = *s;
            ++i;
        } else if (argument == "--min-chars") {
            const auto n = value ? parseInteger(*value) : std::nullopt;
            if (!n || *n < 0) {
                return usageError("--min-chars needs an integer");
            }
            options.minChars = *n;
            ++i;
        } else if (argument == "--langs") {
            if (!value) {
                return usageError("--langs needs a value");
            }
            options.langs = parseLanguages(*value);
            ++i;
        } else {
            // An unknown option lands here as well, so "--other file.pdf" counts two paths and
            // ends in the usage line.
            positional.push_back(&argument);
        }
    }
    if (positional.size() != 1) {
        return usageError(std::string(kUsage));
    }
    options.path = *positional.front();
    return options;
}

}  // namespace larkspire::parchex
