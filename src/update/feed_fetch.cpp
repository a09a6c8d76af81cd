/*
 * Builds the list of addresses to ask for the feed and reduces their answers to one verified feed
 * or one sentence for the user. The given address comes first, followed by its mirror when it can
 * be rewritten. choose passes the attempts through open, which rules out transport problems before
 * the bytes are read as a feed, and keeps the highest sequence number. If none opens, message
 * words the collected problems. Apart from the two cached base addresses, nothing is remembered
 * between calls.
 */
#include "update/feed_fetch.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "update/build_settings.h"
#include "update/url.h"

namespace larkspire::update {

namespace FeedSources {

const std::string& siteBase() {
    static const std::string base =
        std::string("https://") + LARKSPIRE_UPDATE_HOST + "/larkspire/updates/";
    return base;
}

const std::string& mirrorBase() {
    static const std::string base =
        std::string("https://") + LARKSPIRE_UPDATE_MIRROR_HOST + "/larkspire/updates/";
    return base;
}

// Swaps the leading site text for mirrorHost and keeps the remainder unchanged. mirrorHost is a
// whole base address, not a bare host name, so a remainder such as beta/feed.json is appended to
// it directly.
std::optional<std::string> mirror(std::string_view url,
                                  std::string_view site,
                                  std::string_view mirrorHost) {
    if (url.substr(0, site.size()) != site)
        return std::nullopt;
    const std::string_view rest = url.substr(site.size());
    // A leading slash or ".." could lead out of the base folder. The test is by text, so a name
    // like a..b is refused too.
    if (rest.empty() || rest.front() == '/' || rest.find("..") != std::string_view::npos)
        return std::nullopt;
    // The permitted characters leave out "?", "#" and "%", so the remainder cannot bring in a
    // query, a fragment or percent-encoded dots.
    for (char c : rest) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '/';
        if (!plain)
            return std::nullopt;
    }
    std::string result(mirrorHost);
    result += rest;
    if (!parseUrl(result))
        return std::nullopt;
    return result;
}

std::optional<std::string> mirror(std::string_view url) {
    return mirror(url, siteBase(), mirrorBase());
}

std::vector<FeedSource> list(std::string_view url,
                             std::string_view site,
                             std::string_view mirrorHost) {
    // The given address is listed even when it has no mirror. Its first place matters if the
    // list's order is kept, because choose prefers the earlier attempt on a tie.
    std::vector<FeedSource> sources = {{std::string(siteLabel), std::string(url)}};
    if (auto other = mirror(url, site, mirrorHost))
        sources.push_back({std::string(mirrorLabel), *other});
    return sources;
}

std::vector<FeedSource> list(std::string_view url) {
    return list(url, siteBase(), mirrorBase());
}

}  // namespace FeedSources

namespace FeedFetch {

namespace {

// Names other than "beta" get the wording of the stable channel.
std::string channelName(std::string_view channel) {
    return channel == "beta" ? "测试版" : "正式版";
}

std::string joinLabels(const std::vector<std::pair<FeedSource, Problem>>& problems) {
    std::string out;
    for (std::size_t i = 0; i < problems.size(); ++i) {
        if (i > 0)
            out += "和";
        out += problems[i].first.label;
    }
    return out;
}

std::string details(const std::vector<std::pair<FeedSource, Problem>>& problems) {
    std::string out;
    for (std::size_t i = 0; i < problems.size(); ++i) {
        if (i > 0)
            out += "；";
        out += problems[i].first.label + problems[i].second.text;
    }
    return out;
}

}  // namespace

TransferRequest feedRequest(const FeedSource& source) {
    return TransferRequest{source.url, {{"Cache-Control", "no-cache"}}, std::chrono::seconds(60)};
}

// Skips white space and the bytes of a UTF-8 byte order mark, then lets the first other byte
// decide: EF BB BF 0A 3C counts as HTML. Empty input, or 512 bytes of nothing but skipped ones,
// does not.
bool looksLikeHTML(std::string_view bytes) {
    const std::string_view head = bytes.substr(0, 512);
    for (char c : head) {
        const auto b = static_cast<unsigned char>(c);
        if (b == 0x20 || b == 0x09 || b == 0x0A || b == 0x0D || b == 0xEF || b == 0xBB || b == 0xBF)
            continue;
        return b == '<';
    }
    return false;
}

bool isCheckpoint(std::string_view bytes) {
    // The cut bounds the work and keeps the length within int32_t. It may split a character, which
    // ICU turns into a replacement character instead of failing.
    const std::string_view head = bytes.substr(0, 65536);
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(head.data(), static_cast<int32_t>(head.size())));
    // The root locale keeps the result independent of the user's language; Turkish rules would
    // lower "I" to a dotless letter and miss words.
    text.toLower(icu::Locale::getRoot());
    for (const char* word : {"security checkpoint", "checkpoint", "challenge", "captcha"}) {
        if (text.indexOf(icu::UnicodeString::fromUTF8(word)) >= 0)
            return true;
    }
    return false;
}

// Gives nothing just for status 200 from an https address with a body that does not look like
// HTML. The flags steer message: notFound marks a 404, unreachable marks the other failures here
// except an oversized answer, which carries a feedError instead.
std::optional<Problem> transportProblem(const TransferResult& result) {
    if (!result.ok()) {
        const TransferFailure& failure = result.error();
        if (failure.kind == TransferFailure::Kind::tooLarge) {
            return Problem{UpdateError::tooLarge().message(), false, false,
                           UpdateError::tooLarge()};
        }
        if (failure.kind == TransferFailure::Kind::insecureRedirect)
            return Problem{std::string(kInsecureRedirectText), true, false, std::nullopt};
        return Problem{"连不上（" + failure.text + "）", true, false, std::nullopt};
    }
    const TransferResponse& response = *result;
    const bool html = looksLikeHTML(response.data);
    const bool checkpoint = html && isCheckpoint(response.data);
    if (response.status == 200) {
        // The address checked is the one reported with the response. A missing or unparsable one
        // is treated like an insecure redirect.
        const auto url = response.url ? parseUrl(*response.url) : std::nullopt;
        if (!url || url->scheme != "https")
            return Problem{std::string(kInsecureRedirectText), true, false, std::nullopt};
        if (!html)
            return std::nullopt;
        return Problem{
            std::string("返回的是网页") + (checkpoint ? "（安全检查页）" : "") + "，不是更新信息",
            true, false, std::nullopt};
    }
    std::string text = "返回 " + std::to_string(response.status);
    if (html)
        text += checkpoint ? "（安全检查页）" : "（一个网页）";
    const bool notFound = response.status == 404;
    return Problem{std::move(text), !notFound, notFound, std::nullopt};
}

Result<UpdateFeed, Problem> open(const Attempt& attempt, const CheckArguments& check) {
    // Must come first: when it gives nothing, the transfer succeeded and attempt.result->data may
    // be read.
    if (auto problem = transportProblem(attempt.result))
        return *problem;
    auto feed = UpdateFeed::open(attempt.result->data, check.keys, check.channel, check.bundleID,
                                 check.now, check.highestSeq);
    // Both flags stay false because the server did answer; message then does not describe the
    // source as unreachable.
    if (!feed)
        return Problem{feed.error().message(), false, false, feed.error()};
    return std::move(feed).value();
}

// Works in two passes, since the notes name the winner and it is known only after all attempts
// were opened. With sequence 7 from the first source and 9 from the second, the second wins and a
// note tells of both numbers.
Outcome choose(const std::vector<Attempt>& attempts, const CheckArguments& check) {
    std::vector<std::pair<FeedSource, Problem>> problems;
    std::optional<UpdateFeed> best;
    std::optional<FeedSource> bestSource;
    for (const Attempt& attempt : attempts) {
        auto opened = open(attempt, check);
        if (!opened) {
            problems.emplace_back(attempt.source, opened.error());
            continue;
        }
        // On an equal sequence number the earlier source stays best.
        if (!best || opened->seq > best->seq) {
            best = std::move(opened).value();
            bestSource = attempt.source;
        }
    }
    // best and bestSource are set together, so past this point both hold a value.
    if (!best)
        return message(problems, check.channel);

    std::vector<std::string> notes;
    notes.reserve(attempts.size());
    for (const auto& [source, problem] : problems)
        notes.push_back(source.label + problem.text + "，改用" + bestSource->label);
    for (const Attempt& attempt : attempts) {
        if (attempt.source == *bestSource)
            continue;
        // The first pass kept no losing feed, so it is opened again for its sequence number.
        // Attempts that fail here already have a note from the problems above.
        auto opened = open(attempt, check);
        if (!opened)
            continue;
        notes.push_back(attempt.source.label + "的更新信息序号 " + std::to_string(opened->seq) +
                        "，" + bestSource->label + "的是 " + std::to_string(best->seq) +
                        "：用序号高的");
    }
    return Found{std::move(*best), std::move(*bestSource), std::move(notes)};
}

std::string message(const std::vector<std::pair<FeedSource, Problem>>& problems,
                    std::string_view channel) {
    if (problems.empty())
        return "没有可以检查的地址";
    // With one source the order of tests matters: a 404 gets its own sentence, then a feed error
    // speaks for itself. A text that starts with "返回" lacks a subject, so "返回 503" becomes
    // "更新服务器返回 503".
    if (problems.size() == 1) {
        const Problem& p = problems[0].second;
        if (p.notFound)
            return channelName(channel) + "渠道还没有发布过更新（更新服务器返回 404）";
        if (p.feedError)
            return p.feedError->message();
        if (p.text.rfind("返回", 0) == 0)
            return "更新服务器" + p.text;
        return p.text;
    }
    bool allNotFound = true;
    bool allUnreachable = true;
    for (const auto& [source, p] : problems) {
        allNotFound = allNotFound && p.notFound;
        // A 404 counts here as well, so one 404 plus one time-out is worded as unreachable. The
        // case of nothing but 404s must therefore be tested first below.
        allUnreachable = allUnreachable && (p.unreachable || p.notFound);
    }
    if (allNotFound)
        return channelName(channel) + "渠道还没有发布过更新（" + joinLabels(problems) +
               "都返回 404）";
    if (allUnreachable)
        return joinLabels(problems) + "都连不上：" + details(problems);
    return joinLabels(problems) + "都没有拿到可用的更新信息：" + details(problems);
}

}  // namespace FeedFetch

}  // namespace larkspire::update
