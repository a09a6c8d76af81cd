// libFuzzer target for parchex's command line and page list: arguments are the
// input split at NUL bytes. Any crash, sanitizer report or broken invariant
// (a value outside its range, a repeated page) stops the run.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "parchex/options.h"

namespace {

using larkspire::parchex::Options;

void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// Spelt out against a few page counts: each listed page within 1 … count
// exactly once, nothing else.
void checkPages(const larkspire::parchex::PageList& list) {
    for (const larkspire::parchex::PageRange& range : list.ranges) {
        require(range.first >= 1 && range.first <= range.last);
    }
    for (const std::int64_t count : {0, 1, 7, 20000}) {
        std::unordered_set<std::int64_t> seen;
        for (const std::int64_t page : list.within(count)) {
            require(page >= 1 && page <= count);
            require(seen.insert(page).second);
        }
        for (const larkspire::parchex::PageRange& range : list.ranges) {
            for (std::int64_t page = range.first; page <= std::min<std::int64_t>(range.last, count);
                 ++page) {
                require(seen.count(page) == 1);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start <= input.size()) {
        const std::size_t end = std::min(input.find('\0', start), input.size());
        arguments.push_back(input.substr(start, end - start));
        start = end + 1;
    }

    const auto options = larkspire::parchex::parseOptions(arguments);
    if (options.ok()) {
        const Options& o = options.value();
        require(o.mode == "auto" || o.mode == "ocr" || o.mode == "text");
        require(o.maxPages >= 1 && o.maxPages <= 300);
        require(o.scale > 0.2 && o.scale <= 6);
        require(o.minChars >= 0);
        for (const std::string& lang : o.langs) {
            require(!lang.empty() && lang.front() != ' ' && lang.back() != '\t');
        }
        if (o.pages) {
            checkPages(*o.pages);
        }
    } else {
        require(!options.error().message.empty());
    }

    const auto pages = larkspire::parchex::parsePageList(input);
    if (pages.ok()) {
        checkPages(pages.value());
    } else {
        require(pages.error().message.rfind("--pages: invalid item '", 0) == 0);
    }
    return 0;
}
