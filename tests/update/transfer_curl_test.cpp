#include "update/transfer_curl.h"

#include <gtest/gtest.h>

#include "core/version_strings.h"
#include "https_fixture.h"
#include "platform/json.h"
#include "update/feed_fetch.h"

namespace larkspire::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CurlTransferTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server.ok()) << "the local HTTPS server did not start"; }

    // Builds a fresh transport for each call. The defaults give a 10 s idle limit, no connectivity
    // callback and trust in the test server's certificate authority; a test changes just the one
    // it is about.
    std::shared_ptr<CurlTransport> transport(std::chrono::milliseconds idle = 10s,
                                             std::function<bool()> connected = {},
                                             bool trustTestCA = true) {
        CurlTransport::Options options;
        options.userAgent = updateUserAgent("1.2.3-rc.1");
        options.idleTimeout = idle;
        if (trustTestCA)
            options.caFile = server.caFile();
        options.temporaryFolder = downloads.path();
        options.isConnected = std::move(connected);
        return std::make_shared<CurlTransport>(std::move(options));
    }

    // Turns the asynchronous fetch into a blocking call. The wait happens while the local
    // UpdateTransfer still holds its transport; returning earlier could drop the last owner and
    // cancel the request.
    TransferResult fetch(const std::string& path,
                         std::int64_t limit,
                         const std::shared_ptr<CurlTransport>& via = nullptr,
                         TransferRequest request = {}) {
        UpdateTransfer transfer(via ? via : transport());
        testing::Completion completion;
        // rfind with position 0 can match only at the start, so this is a prefix test: full
        // addresses pass unchanged and anything else is taken as a path on the local server. The
        // url of a request passed in is overwritten either way.
        request.url = path.rfind("https://", 0) == 0 || path.rfind("http://", 0) == 0
                          ? path
                          : server.url(path);
        transfer.fetch(request, limit, completion.callback());
        return completion.wait();
    }

    testing::HttpsServer server;
    testing::TempDir downloads;  // the transport's temporary folder
    testing::TempDir destination;
};

TEST_F(CurlTransferTest, AnnouncedLengthIsJudgedBeforeTheBody) {
    // The error carries 1001 although n is 0, so the number comes from the announced length and
    // not from counted bytes.
    const auto over = fetch("/length?announce=1001&n=0", 1000);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), TransferFailure::tooLarge(1001));

    const auto exact = fetch("/length?n=1000", 1000);
    ASSERT_TRUE(exact.ok()) << exact.error().text;
    EXPECT_EQ(exact->data, std::string(1000, 'x'));
    EXPECT_EQ(exact->status, 200);
    EXPECT_EQ(exact->url, server.url("/length?n=1000"));
}

TEST_F(CurlTransferTest, ChunkedBodyAtTheLimitPassesOneMoreByteFails) {
    const auto exact = fetch("/chunked?n=5000", 5000);
    ASSERT_TRUE(exact.ok()) << exact.error().text;
    EXPECT_EQ(exact->data, std::string(5000, 'c'));

    // With no announced length the bytes have to be counted as they arrive. A total of 5001 passes
    // 5000 only with its last byte, so the reported size is exact however the body is split up.
    const auto over = fetch("/chunked?n=5001", 5000);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().kind, TransferFailure::Kind::tooLarge);
    EXPECT_EQ(over.error().size, 5001);
}

TEST_F(CurlTransferTest, TrailersAreNoSecondResponse) {
    // Trailer fields are header lines that follow a chunked body. Taking them for the start of a
    // new response could throw away or recount the 3000 bytes already received. The limit equals
    // the size, so counting even one byte twice would fail.
    const auto fetched = fetch("/chunked?n=3000&trailer=1", 3000);
    ASSERT_TRUE(fetched.ok()) << fetched.error().text;
    EXPECT_EQ(fetched->data.size(), 3000u);

    // The same body goes through the download path, where the bytes end up in a file instead of in
    // memory.
    const fs::path target = destination.path() / "t.iso";
    UpdateTransfer transfer(transport());
    testing::Completion completion;
    transfer.download({server.url("/chunked?n=3000&trailer=1")}, target, 3000,
                      completion.callback());
    const auto downloaded = completion.wait();
    ASSERT_TRUE(downloaded.ok()) << downloaded.error().text;
    EXPECT_EQ(fs::file_size(target), 3000u);
}

TEST_F(CurlTransferTest, RedirectHopWithAHugeLengthLeadsToASmallAnswer) {
    const std::string target = server.url("/length?n=10");
    // The length announced by the redirect hop must not be held against the limit of 100; only the
    // final answer counts, and its address is the one reported.
    const auto result = fetch("/redirect-huge?to=" + target, 100);
    ASSERT_TRUE(result.ok()) << result.error().text << " " << result.error().size;
    EXPECT_EQ(result->data, std::string(10, 'x'));
    EXPECT_EQ(result->url, target);
}

TEST_F(CurlTransferTest, OnlyHttpsIsSpoken) {
    // The server is reached over TLS, but the redirect names plain http on the same port. The
    // expected error shows that the hop is refused for its scheme and not for a failed connection.
    const auto redirected =
        fetch("/redirect?to=http://127.0.0.1:" + std::to_string(server.port()) + "/x", 100);
    ASSERT_FALSE(redirected.ok());
    EXPECT_EQ(redirected.error(), TransferFailure::insecureRedirect());
    EXPECT_EQ(redirected.error().text, "被转到了不是 https 的地址");

    UpdateTransfer transfer(transport());
    testing::Completion completion;
    const fs::path target = destination.path() / "r.iso";
    transfer.download(
        {server.url("/redirect?to=http://127.0.0.1:" + std::to_string(server.port()) + "/x")},
        target, 100, completion.callback());
    const auto download = completion.wait();
    ASSERT_FALSE(download.ok());
    EXPECT_EQ(download.error(), TransferFailure::insecureRedirect());
    EXPECT_FALSE(fs::exists(target));

    // An http address given directly is a different failure from being redirected to one, so
    // callers can tell a bad setting from a bad server answer.
    const auto plain =
        fetch("http://127.0.0.1:" + std::to_string(server.port()) + "/length?n=1", 100);
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error(), TransferFailure::failed("地址不是 https，已拒绝"));
}

TEST_F(CurlTransferTest, CertificateIsAlwaysVerified) {
    // Leaving caFile unset is the only difference from the transports that succeed, so the failure
    // must come from certificate checking. Either of two texts is accepted.
    const auto result = fetch("/length?n=1", 100, transport(10s, {}, /*trustTestCA=*/false));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, TransferFailure::Kind::failed);
    EXPECT_TRUE(result.error().text == "服务器的证书无效" ||
                result.error().text == "无法建立安全连接")
        << result.error().text;
}

TEST_F(CurlTransferTest, IdleTimeoutIsAboutSilenceNotSpeed) {
    // The server stays silent for 3000 ms against an idle limit of 1 s.
    const auto stalled = fetch("/stall?ms=3000", 100, transport(1s));
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error(), TransferFailure::failed("请求超时"));

    // One byte every 300 ms for about 3 s: slow, never silent for a second.
    const auto trickle = fetch("/trickle?n=10&gap=300", 100, transport(1s));
    ASSERT_TRUE(trickle.ok()) << trickle.error().text;
    EXPECT_EQ(trickle->data, std::string(10, 't'));

    // The per-request time-out overrides the transport's.
    TransferRequest request;
    // A silence of 2000 ms would break the transport's 1 s limit but fits within these 5 s, so
    // success proves which value was used.
    request.idleTimeout = 5s;
    const auto patient = fetch("/stall?ms=2000", 100, transport(1s), request);
    EXPECT_TRUE(patient.ok()) << patient.error().text;
}

TEST_F(CurlTransferTest, HttpErrorStatusIsAResponse) {
    const auto result = fetch("/status?code=404", 100);
    // ok() means that an HTTP exchange took place, not that the server agreed; callers have to
    // look at status themselves.
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_EQ(result->status, 404);
    EXPECT_EQ(result->data, "status body");
}

TEST_F(CurlTransferTest, RequestHeaders) {
    EXPECT_EQ(CurlTransport::standardOptions().userAgent,
              "Larkspire/" + core::Brand::fullVersion() + " (Linux)");
    EXPECT_EQ(CurlTransport::standardOptions().idleTimeout, 30s);
    EXPECT_EQ(CurlTransport::standardOptions().totalTimeout, 3600s);
    TransferRequest request = FeedFetch::feedRequest({"官网", ""});
    EXPECT_EQ(request.idleTimeout, 60s);
    const auto result = fetch("/echo", 10000, nullptr, request);
    ASSERT_TRUE(result.ok()) << result.error().text;
    const auto headers = platform::parseJson(result->data);
    ASSERT_TRUE(headers && headers->is_object());
    EXPECT_EQ(headers->value("User-Agent", ""), "Larkspire/1.2.3-rc.1 (Linux)");
    EXPECT_EQ(headers->value("Cache-Control", ""), "no-cache");
    EXPECT_FALSE(headers->contains("Cookie"));
}

TEST_F(CurlTransferTest, NotConnected) {
    // A closed port on loopback: refused at once.
    int closedPort = 0;
    {
        testing::HttpsServer probe;  // start and stop one to learn a free port
        closedPort = probe.port();
    }
    const std::string url = "https://127.0.0.1:" + std::to_string(closedPort) + "/x";
    // Both calls meet the same refused connection. Only the answer of isConnected differs, and it
    // decides whether the user is told about the internet connection or about the server.
    const auto offline = fetch(url, 100, transport(10s, [] { return false; }));
    EXPECT_EQ(offline.error(), TransferFailure::failed("没有连接到互联网"));
    const auto online = fetch(url, 100, transport(10s, [] { return true; }));
    EXPECT_EQ(online.error(), TransferFailure::failed("无法连接服务器"));
}

TEST_F(CurlTransferTest, DownloadIntoPlace) {
    std::ofstream(server.root() / "image.iso", std::ios::binary) << std::string(300000, 'i');
    const fs::path target = destination.path() / "image.iso";
    // An older file at the destination must be replaced and not block the move. The limit below
    // equals the file size, which still passes.
    std::ofstream(target) << "stale";
    UpdateTransfer transfer(transport());
    testing::Completion completion;
    transfer.download({server.url("/files/image.iso")}, target, 300000, completion.callback());
    const auto result = completion.wait();
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_EQ(result->file, target);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(fs::file_size(target), 300000u);
    EXPECT_TRUE(fs::is_empty(downloads.path()));
}

TEST_F(CurlTransferTest, OverLimitDownloadsLeaveNoFile) {
    struct Case {
        const char* path;
        std::int64_t limit;
        std::int64_t size;
    };
    // With an announced length the error names exactly 5000. In the chunked case the total at the
    // moment of stopping depends on how the data arrived, so size is 0 to skip the exact check,
    // and the test asks only for more than the limit of 1000.
    for (const Case c : {Case{"/length?n=5000", 1000, 5000}, Case{"/chunked?n=5000", 1000, 0}}) {
        SCOPED_TRACE(c.path);
        const fs::path target = destination.path() / "over.iso";
        UpdateTransfer transfer(transport());
        testing::Completion completion;
        transfer.download({server.url(c.path)}, target, c.limit, completion.callback());
        const auto result = completion.wait();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, TransferFailure::Kind::tooLarge);
        if (c.size > 0) {
            EXPECT_EQ(result.error().size, c.size);
        }
        EXPECT_GT(result.error().size, c.limit);
        EXPECT_FALSE(fs::exists(target));
        EXPECT_TRUE(fs::is_empty(downloads.path()));
    }
}

TEST_F(CurlTransferTest, TransfersInFlightCompleteOnceWhenTheTransportGoes) {
    testing::Completion completion;
    {
        UpdateTransfer transfer(transport());
        transfer.fetch({server.url("/stall?ms=20000")}, 100, completion.callback());
        // Gives the request time to get under way, so that a running transfer is cancelled and not
        // one still waiting to start.
        std::this_thread::sleep_for(300ms);
    }  // the last owner of the transport is gone
    // The wait of 10 s is shorter than the server's 20 s stall, so a result in time can only come
    // from the cancellation.
    const auto result = completion.wait(10s);
    EXPECT_EQ(result.error(), TransferFailure::failed("下载已取消"));
    EXPECT_EQ(completion.calls(), 1);
}

TEST_F(CurlTransferTest, SeveralTransfersAtOnce) {
    auto shared = transport();
    UpdateTransfer transfer(shared);
    // Held by pointer, so that growing the vector does not move a completion whose callback has
    // already been handed out.
    std::vector<std::unique_ptr<testing::Completion>> completions;
    for (int i = 0; i < 6; ++i) {
        completions.push_back(std::make_unique<testing::Completion>());
        transfer.fetch({server.url("/length?n=" + std::to_string(100 + i))}, 1000,
                       completions.back()->callback());
    }
    for (int i = 0; i < 6; ++i) {
        // Each request asks for a different size, 100 to 105 bytes, so an answer delivered to the
        // wrong callback would show.
        const auto result = completions[i]->wait();
        ASSERT_TRUE(result.ok()) << result.error().text;
        EXPECT_EQ(result->data.size(), 100u + i);
    }
}

}  // namespace
}  // namespace larkspire::update
