// Where the feed is asked for (FeedSources) and how each answer is judged
// (FeedFetch): transport failures, an answer that is not https, a web page in
// place of the feed and statuses other than 200 are ruled out before the feed is
// opened; the best verified feed wins; when none is usable, one sentence says why.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "update/update_feed.h"
#include "update/update_transfer.h"

namespace larkspire::update {

struct FeedSource {
    std::string label;  // "官网" or "备用地址"
    std::string url;
    bool operator==(const FeedSource&) const = default;
};

namespace FeedSources {

const std::string& siteBase();    // https://<main host>/larkspire/updates/
const std::string& mirrorBase();  // https://<mirror host>/larkspire/updates/
inline constexpr std::string_view siteLabel = "官网";
inline constexpr std::string_view mirrorLabel = "备用地址";

// The same feed on the mirror host, for an address under siteBase whose
// remainder is a plain relative path.
std::optional<std::string> mirror(std::string_view url);
std::optional<std::string> mirror(std::string_view url,
                                  std::string_view siteBase,
                                  std::string_view mirrorBase);
// The address itself, then its mirror when it has one.
std::vector<FeedSource> list(std::string_view url);
std::vector<FeedSource> list(std::string_view url,
                             std::string_view siteBase,
                             std::string_view mirrorBase);

}  // namespace FeedSources

namespace FeedFetch {

struct Attempt {
    FeedSource source;
    TransferResult result;
};

struct Problem {
    std::string text;
    bool unreachable = false;
    bool notFound = false;
    std::optional<UpdateError> feedError;
    bool operator==(const Problem&) const = default;
};

struct Found {
    UpdateFeed feed;
    FeedSource from;
    std::vector<std::string> notes;
};
// A usable feed, or the text that says why no source gave one.
using Outcome = std::variant<Found, std::string>;

// What the feed check needs besides the answer.
struct CheckArguments {
    std::vector<TrustedKey> keys;
    std::string channel;
    std::string bundleID;
    Date now;
    std::optional<std::int64_t> highestSeq;
};

// The request for the feed at a source: never a cached answer, and the feed's
// one-minute idle time-out.
TransferRequest feedRequest(const FeedSource& source);

bool looksLikeHTML(std::string_view bytes);
bool isCheckpoint(std::string_view bytes);
std::optional<Problem> transportProblem(const TransferResult& result);
Result<UpdateFeed, Problem> open(const Attempt& attempt, const CheckArguments& check);
Outcome choose(const std::vector<Attempt>& attempts, const CheckArguments& check);
std::string message(const std::vector<std::pair<FeedSource, Problem>>& problems,
                    std::string_view channel);

}  // namespace FeedFetch

}  // namespace larkspire::update
