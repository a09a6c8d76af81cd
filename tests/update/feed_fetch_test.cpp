/*
 * Checks how transfer results become either one chosen update feed or one text for the user. The
 * first tests call the helpers alone: finding a mirror address, spotting web pages and judging a
 * single transfer. The fixture then passes lists of source and answer pairs to FeedFetch::choose,
 * which judges each answer, opens the signed feeds and compares their sequence numbers. The last
 * table gives hand-built problems to FeedFetch::message, which words the case where no source was
 * usable. All answers are built in memory, and order matters in the lists, since the earlier
 * source wins a tie.
 */
#include "update/feed_fetch.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include "update/update_settings.h"

namespace larkspire::update {
namespace {

using FeedFetch::Attempt;
using FeedFetch::Problem;

// The source names appear word for word in the expected notes and messages below, so renaming a
// source here breaks those texts.
const FeedSource kSite{"官网", "https://a.example.com/larkspire/updates/v1/stable.json"};
const FeedSource kMirror{"备用地址", "https://b.example.com/larkspire/updates/v1/stable.json"};

TEST(FeedSourcesTest, Mirror) {
    const std::string& site = FeedSources::siteBase();
    const std::string& mirror = FeedSources::mirrorBase();
    EXPECT_EQ(FeedSources::mirror(site + "v1/stable.json"), mirror + "v1/stable.json");
    EXPECT_EQ(FeedSources::mirror(site + "V2/Beta_1-x.json"), mirror + "V2/Beta_1-x.json");
    // Anything but a plain path below the base has no mirror: the bare base, a doubled slash, dot
    // segments, a query, a fragment, percent escapes, spaces and non-ASCII text. In the last entry
    // substr(5) drops "https", which leaves the same address under http.
    for (const std::string& url :
         {site, site + "/v1/stable.json", site + "v1/../stable.json", site + "v1/stable.json?x=1",
          site + "v1/stable.json#top", site + "v1/st%61ble.json", site + "v1/stable json",
          site + "v1/稳定.json",
          std::string("https://other.example.com/larkspire/updates/v1/stable.json"),
          std::string("http") + site.substr(5) + "v1/stable.json"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(FeedSources::mirror(url), std::nullopt);
    }
    // The built-in address lies under the site base and has a mirror.
    EXPECT_EQ(FeedSources::list(UpdateSettings::stableFeedURL()),
              (std::vector<FeedSource>{{"官网", UpdateSettings::stableFeedURL()},
                                       {"备用地址", mirror + "v1/stable.json"}}));
    // An address outside the site base gives a list of one, still under the first source's name.
    EXPECT_EQ(FeedSources::list("https://beta.example.com/f.json"),
              (std::vector<FeedSource>{{"官网", "https://beta.example.com/f.json"}}));
}

TEST(FeedFetchTest, LooksLikeHTML) {
    // The first byte that is neither white space nor a byte-order-mark byte decides. After 511
    // spaces the "<" sits at index 511 and is still found; after 600 it is out of reach, so the
    // scan is bounded.
    const std::pair<std::string, bool> cases[] = {
        {"\r\n  <!DOCTYPE html>", true},
        {"\xEF\xBB\xBF<html>", true},
        {"\xBB<p>", true},  // byte-order-mark bytes are skipped one by one
        {"\t<", true},
        {"{\"format\":1}", false},
        {std::string(600, ' ') + "<", false},
        {std::string(511, ' ') + "<", true},
        {"", false},
        {"   ", false},
        {"x<html>", false},
    };
    for (const auto& [bytes, html] : cases) {
        SCOPED_TRACE(bytes.substr(0, 20));
        EXPECT_EQ(FeedFetch::looksLikeHTML(bytes), html);
    }
}

TEST(FeedFetchTest, IsCheckpoint) {
    EXPECT_TRUE(FeedFetch::isCheckpoint("<html>Please solve the CAPTCHA</html>"));
    EXPECT_TRUE(FeedFetch::isCheckpoint("<p>Vercel Security Checkpoint</p>"));
    // Neither mixed case nor bytes that are invalid UTF-8 may stop the match.
    EXPECT_TRUE(FeedFetch::isCheckpoint("<p>Browser ChAlLeNgE \xff\xfe</p>"));
    EXPECT_FALSE(FeedFetch::isCheckpoint("<html>" + std::string(200000, 'x') + "</html>"));
    EXPECT_FALSE(
        FeedFetch::isCheckpoint(std::string(65536, 'x') + "captcha"));  // beyond the first 64 KiB
}

// The default final address is an https one, so a case that leaves it out gets past the redirect
// check. Passing std::nullopt explicitly stands for a transfer that reported no final address.
TransferResult response(long status, std::string body, std::optional<std::string> url = kSite.url) {
    return TransferResponse{std::move(body), std::nullopt, std::move(url), status};
}

TEST(FeedFetchTest, TransportProblems) {
    struct Case {
        const char* name;
        TransferResult result;
        std::optional<Problem> problem;
    };
    // The word "challenge" is what turns a plain web page into a security page in the expected
    // texts.
    const std::string challengePage = "<html>challenge</html>";
    // A 200 answer needs a final address starting with lower-case "https" and a body that is not a
    // page. Other 2xx codes are problems too: 206 is refused although its body is "{}". Checkpoint
    // words count only inside a page, so JSON notes may contain "captcha". The second flag of
    // Problem is set just for 404, which message() later reads as a channel without releases.
    const std::vector<Case> cases = {
        {"transfer failed", TransferFailure::failed("找不到服务器"),
         Problem{"连不上（找不到服务器）", true, false, {}}},
        {"redirect to http refused", TransferFailure::insecureRedirect(),
         Problem{"被转到了不是 https 的地址", true, false, {}}},
        {"too large", TransferFailure::tooLarge(300000),
         Problem{"更新信息文件过大", false, false, UpdateError::tooLarge()}},
        {"200 from http", response(200, "{}", "http://a.example.com/f.json"),
         Problem{"被转到了不是 https 的地址", true, false, {}}},
        {"200 from HTTPS in capitals", response(200, "{}", "HTTPS://a.example.com/f.json"),
         Problem{"被转到了不是 https 的地址", true, false, {}}},
        {"200 without a final address", response(200, "{}", std::nullopt),
         Problem{"被转到了不是 https 的地址", true, false, {}}},
        {"200 web page", response(200, "<html></html>"),
         Problem{"返回的是网页，不是更新信息", true, false, {}}},
        {"200 security page", response(200, challengePage),
         Problem{"返回的是网页（安全检查页），不是更新信息", true, false, {}}},
        {"200 JSON", response(200, "{\"format\":1}"), std::nullopt},
        {"404 plain", response(404, "not found"), Problem{"返回 404", false, true, {}}},
        {"404 page", response(404, "<html>nope</html>"),
         Problem{"返回 404（一个网页）", false, true, {}}},
        {"503 security page", response(503, challengePage),
         Problem{"返回 503（安全检查页）", true, false, {}}},
        {"204", response(204, ""), Problem{"返回 204", true, false, {}}},
        {"206", response(206, "{}"), Problem{"返回 206", true, false, {}}},
        {"status 0", response(0, ""), Problem{"返回 0", true, false, {}}},
        {"checkpoint words in JSON are no page", response(200, "{\"notes\":\"captcha\"}"),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FeedFetch::transportProblem(c.result), c.problem);
    }
}

class ChooseTest : public ::testing::Test {
  protected:
    testing::TestKey key;
    // Members are initialised in declaration order, so key must stay above check, which asks it
    // for its trusted form.
    FeedFetch::CheckArguments check{{key.trusted("release")},
                                    "stable",
                                    testing::kBundleID,
                                    Date{testing::kNow},
                                    {}};

    // The sequence number goes in before the payload is dumped and signed; changing it afterwards
    // would make the signature fail.
    TransferResult feedAnswer(std::int64_t seq, const FeedSource& at) {
        platform::Json payload = testing::validPayload();
        payload["seq"] = seq;
        return response(200, testing::signedEnvelope(payload.dump(), key), at.url);
    }
    // Returns a copy because callers pass a temporary outcome, and a reference into it would
    // dangle. If the outcome holds a text, std::get throws and the test fails there.
    FeedFetch::Found found(const FeedFetch::Outcome& outcome) {
        EXPECT_TRUE(std::holds_alternative<FeedFetch::Found>(outcome));
        return std::get<FeedFetch::Found>(outcome);
    }
};

TEST_F(ChooseTest, EqualSequenceKeepsTheEarlierSourceAndStillNotes) {
    const auto f = found(FeedFetch::choose(
        {{kSite, feedAnswer(7, kSite)}, {kMirror, feedAnswer(7, kMirror)}}, check));
    EXPECT_EQ(f.from, kSite);
    EXPECT_EQ(f.feed.seq, 7);
    // A tie still yields a note. It names the source that lost first and the chosen one second.
    EXPECT_EQ(f.notes,
              std::vector<std::string>{"备用地址的更新信息序号 7，官网的是 7：用序号高的"});
}

TEST_F(ChooseTest, HigherSequenceWins) {
    const auto f = found(FeedFetch::choose(
        {{kSite, feedAnswer(7, kSite)}, {kMirror, feedAnswer(9, kMirror)}}, check));
    EXPECT_EQ(f.from, kMirror);
    EXPECT_EQ(f.feed.seq, 9);
    EXPECT_EQ(f.notes,
              std::vector<std::string>{"官网的更新信息序号 7，备用地址的是 9：用序号高的"});
}

TEST_F(ChooseTest, FailedFirstSourceFallsBackWithANote) {
    const auto f = found(FeedFetch::choose(
        {{kSite, TransferFailure::failed("找不到服务器")}, {kMirror, feedAnswer(7, kMirror)}},
        check));
    EXPECT_EQ(f.from, kMirror);
    EXPECT_EQ(f.notes, std::vector<std::string>{"官网连不上（找不到服务器），改用备用地址"});
}

TEST_F(ChooseTest, RejectedFeedIsAProblemOfItsSource) {
    // With 8 as the highest number seen, the site's 7 is refused as a replay and the mirror's 9
    // passes. The note gives that refusal instead of comparing 7 with 9.
    check.highestSeq = 8;
    const auto f = found(FeedFetch::choose(
        {{kSite, feedAnswer(7, kSite)}, {kMirror, feedAnswer(9, kMirror)}}, check));
    EXPECT_EQ(f.from, kMirror);
    EXPECT_EQ(f.notes, std::vector<std::string>{
                           "官网更新信息比之前收到过的旧（序号 7 < 8），已忽略，改用备用地址"});
}

TEST_F(ChooseTest, NoUsableFeed) {
    EXPECT_EQ(std::get<std::string>(FeedFetch::choose({}, check)), "没有可以检查的地址");
    // With a single source the text is the bare error, without the source's name; with two, each
    // problem follows its source's name.
    const auto outcome = FeedFetch::choose({{kSite, response(200, "{\"format\":\"x\"}")}}, check);
    EXPECT_EQ(std::get<std::string>(outcome), "更新信息格式不对");
    const auto tampered = FeedFetch::choose(
        {{kSite, response(200, "<html>captcha</html>")}, {kMirror, response(404, "")}}, check);
    EXPECT_EQ(
        std::get<std::string>(tampered),
        "官网和备用地址都连不上：官网返回的是网页（安全检查页），不是更新信息；备用地址返回 404");
}

TEST(FeedFetchMessageTest, Texts) {
    const Problem notFound{"返回 404", false, true, {}};
    const Problem unreachable{"连不上（找不到服务器）", true, false, {}};
    const Problem badFeed{UpdateError::badSignature().message(), false, false,
                          UpdateError::badSignature()};
    struct Case {
        const char* name;
        std::vector<std::pair<FeedSource, Problem>> problems;
        const char* channel;
        std::string text;
    };
    // When every source says 404, the text is that the channel has no release yet, and only the
    // exact channel "beta" gets the beta wording: "Beta" reads as stable. A 404 next to another
    // problem is listed with it instead. The headline then depends on whether a feed error is
    // present, because that source did answer. For a lone feed error the error's own message is
    // used, so "whatever" never shows.
    const std::vector<Case> cases = {
        {"none", {}, "stable", "没有可以检查的地址"},
        {"one 404 stable",
         {{kSite, notFound}},
         "stable",
         "正式版渠道还没有发布过更新（更新服务器返回 404）"},
        {"one 404 other channel text",
         {{kSite, notFound}},
         "Beta",
         "正式版渠道还没有发布过更新（更新服务器返回 404）"},
        {"two 404 beta",
         {{kSite, notFound}, {kMirror, notFound}},
         "beta",
         "测试版渠道还没有发布过更新（官网和备用地址都返回 404）"},
        {"one feed error",
         {{kSite, Problem{"whatever", false, false, UpdateError::badSignature()}}},
         "stable",
         UpdateError::badSignature().message()},
        {"one status",
         {{kSite, Problem{"返回 500", true, false, {}}}},
         "stable",
         "更新服务器返回 500"},
        {"one transfer failure", {{kSite, unreachable}}, "stable", "连不上（找不到服务器）"},
        {"404 and unreachable",
         {{kSite, notFound}, {kMirror, unreachable}},
         "stable",
         "官网和备用地址都连不上：官网返回 404；备用地址连不上（找不到服务器）"},
        {"404 and a feed error",
         {{kSite, notFound}, {kMirror, badFeed}},
         "stable",
         "官网和备用地址都没有拿到可用的更新信息：官网返回 404；备用地址" +
             UpdateError::badSignature().message()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FeedFetch::message(c.problems, c.channel), c.text);
    }
}

}  // namespace
}  // namespace larkspire::update
