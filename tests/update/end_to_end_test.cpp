/*
 * Runs the whole update path against a local HTTPS server: fetch a signed feed, choose a source,
 * decide on an offer, then download the image and verify it. The fixture publishes one feed and
 * the image it describes, and the path prefix of an address selects the server's behaviour: /files
 * serves them, /fail answers 503, /nothing gives 404 and /redirect sends the client elsewhere. The
 * server's request log then proves which addresses were contacted and in what order.
 */
#include <gtest/gtest.h>

#include "https_fixture.h"
#include "update/crypto.h"
#include "update/download_check.h"
#include "update/feed_fetch.h"
#include "update/offer_decision.h"
#include "update/transfer_curl.h"

namespace larkspire::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// From a configured feed address to an offer, over real HTTPS: the sources are
// asked one at a time, a later one only when every earlier one gave no feed.
class EndToEndTest : public ::testing::Test {
  protected:
    // The order matters: the image comes first because the payload states its size and digest, and
    // the envelope is signed last because it covers the finished payload text.
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
        // server.
        ASSERT_TRUE(server.ok()) << "the local HTTPS server did not start";
        CurlTransport::Options options;
        options.userAgent = updateUserAgent("1.2.0");
        // Makes the client check the server's certificate against the test's own authority instead
        // of turning verification off.
        options.caFile = server.caFile();
        options.temporaryFolder = scratch.path();
        transfer =
            std::make_unique<UpdateTransfer>(std::make_shared<CurlTransport>(std::move(options)));

        image = std::string(200000, '\0');
        // Gives varied bytes in place of a block of zeros: index 37 gives 259, which is stored as
        // 3.
        for (std::size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<char>(i * 7);
        std::ofstream(server.root() / "Larkspire-1.3.0.iso", std::ios::binary) << image;
        const Sha256Digest digest = sha256(image);
        platform::Json payload = testing::validPayload();
        // One above the 19 that check() passes in its arguments.
        payload["seq"] = 20;
        payload["release"]["url"] = server.url("/files/Larkspire-1.3.0.iso");
        payload["release"]["size"] = image.size();
        payload["release"]["sha256"] = hexString(
            std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
        // This folder matches the path after /files/ in the test addresses, which is how those
        // reach the feed.
        fs::create_directories(server.root() / "larkspire/updates/v1");
        std::ofstream(server.root() / "larkspire/updates/v1/stable.json")
            << testing::signedEnvelope(payload.dump(), key);
    }

    FeedFetch::Outcome check(const std::vector<FeedSource>& sources) {
        const FeedFetch::CheckArguments arguments{
            {key.trusted("release")}, "stable", testing::kBundleID, Date{testing::kNow}, 19};
        // Attempts are collected rather than replaced, because the final message names the failure
        // of each source that was tried.
        std::vector<FeedFetch::Attempt> attempts;
        // The result when the source list is empty and the loop does not run.
        FeedFetch::Outcome outcome = FeedFetch::message({}, "stable");
        for (const FeedSource& source : sources) {
            testing::Completion completion;
            // The result arrives through the callback. Waiting for it below, before the next
            // round, is what keeps the sources strictly one after another.
            transfer->fetch(FeedFetch::feedRequest(source), UpdateFeed::maxBytes,
                            completion.callback());
            attempts.push_back({source, completion.wait()});
            outcome = FeedFetch::choose(attempts, arguments);
            if (std::holds_alternative<FeedFetch::Found>(outcome))
                break;
        }
        return outcome;
    }

    // Members are destroyed in reverse order, so the transfer goes before the scratch folder and
    // the server that it uses.
    testing::HttpsServer server;
    testing::TempDir scratch;
    testing::TestKey key;
    // Created in SetUp because it needs the running server's CA file and the scratch folder.
    std::unique_ptr<UpdateTransfer> transfer;
    std::string image;
};

TEST_F(EndToEndTest, MirrorIsAskedOnlyWhenTheMainSourceFails) {
    const std::string site = server.url("/fail/larkspire/updates/");
    const std::string mirror = server.url("/files/larkspire/updates/");
    // The mirror address comes from swapping the site prefix for the mirror prefix and keeping the
    // rest, v1/stable.json.
    const auto sources = FeedSources::list(site + "v1/stable.json", site, mirror);
    ASSERT_EQ(sources.size(), 2u);

    const auto outcome = check(sources);
    // The streamed text is evaluated only when the assertion fails, so std::get does not throw on
    // a found feed.
    ASSERT_TRUE(std::holds_alternative<FeedFetch::Found>(outcome))
        << std::get<std::string>(outcome);
    const auto& found = std::get<FeedFetch::Found>(outcome);
    EXPECT_EQ(found.from.label, "备用地址");
    // Success through the mirror still records why the main source was passed over.
    EXPECT_EQ(found.notes, std::vector<std::string>{"官网返回 503（一个网页），改用备用地址"});
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"/fail/larkspire/updates/v1/stable.json",
                                        "/files/larkspire/updates/v1/stable.json"}));

    // The local data version is unknown here, which does not hold back an upgrade from 1.2.0 to
    // 1.3.0.
    const UpdateDecision decision = UpdateDecision::decide(found.feed, *SemVer::parse("1.2.0"),
                                                           std::nullopt, OSVersion{12, 8, 0});
    ASSERT_EQ(decision.offer.kind, UpdateDecision::Offer::Kind::available);
    EXPECT_EQ(decision.offer.release->version, *SemVer::parse("1.3.0"));
    EXPECT_EQ(OfferPolicy::action("1.3.0", decision.critical, UpdateState{}, false),
              OfferPolicy::Action::offer());

    // The offered image downloads and verifies.
    const UpdateRelease& release = *decision.offer.release;
    const fs::path target = scratch.path() / "Larkspire-1.3.0.iso";
    testing::Completion completion;
    transfer->download({release.url}, target, release.size, completion.callback());
    const auto downloaded = completion.wait();
    ASSERT_TRUE(downloaded.ok()) << downloaded.error().text;
    // An empty result means that the size and the digest both match what the feed stated.
    EXPECT_EQ(DownloadCheck::verify(target, release.size, release.sha256), std::nullopt);
}

TEST_F(EndToEndTest, WorkingMainSourceLeavesTheMirrorAlone) {
    const std::string site = server.url("/files/larkspire/updates/");
    // The mirror would answer 503, so a stray request to it would show up in the log below.
    const std::string mirror = server.url("/fail/larkspire/updates/");
    const auto outcome = check(FeedSources::list(site + "v1/stable.json", site, mirror));
    ASSERT_TRUE(std::holds_alternative<FeedFetch::Found>(outcome))
        << std::get<std::string>(outcome);
    EXPECT_EQ(std::get<FeedFetch::Found>(outcome).from.label, "官网");
    EXPECT_TRUE(std::get<FeedFetch::Found>(outcome).notes.empty());
    EXPECT_EQ(server.requests(),
              std::vector<std::string>{"/files/larkspire/updates/v1/stable.json"});
}

TEST_F(EndToEndTest, NoSourceGivesAFeed) {
    const std::string site = server.url("/fail/larkspire/updates/");
    const std::string mirror = server.url("/nothing/larkspire/updates/");
    const auto outcome = check(FeedSources::list(site + "v1/stable.json", site, mirror));
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
    // With no feed from either source, the message gives both reasons in the order the sources
    // were asked.
    EXPECT_EQ(std::get<std::string>(outcome),
              "官网和备用地址都连不上：官网返回 503（一个网页）；备用地址返回 404");
}

// A feed address that leaves https is refused, and the user is told whether the
// address itself or a redirect from it did.
TEST_F(EndToEndTest, AddressesThatLeaveHttpsAreRefused) {
    // Points at a feed that exists on the server, so a refusal comes from the scheme and not from
    // a missing file.
    const std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) +
                              "/files/larkspire/updates/v1/stable.json";
    struct Case {
        const char* name;
        std::string url;
        std::string text;
    };
    // The redirect row reaches the server once and is stopped at the new address; the plain row is
    // stopped before any request, so the log ends up with a single entry.
    const std::vector<Case> cases = {
        {"redirect to http", server.url("/redirect?to=" + plain), "被转到了不是 https 的地址"},
        {"http from the start", plain, "连不上（地址不是 https，已拒绝）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = check({{"官网", c.url}});
        ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
        EXPECT_EQ(std::get<std::string>(outcome), c.text);
    }
    // The http address itself was never asked.
    EXPECT_EQ(server.requests(), std::vector<std::string>{"/redirect?to=" + plain});
}

}  // namespace
}  // namespace larkspire::update
