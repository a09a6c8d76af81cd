#include "platform/loopback_http.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/loopback_server.h"
#include "support/main_queue_fixture.h"

namespace larkspire::platform {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;

TEST(LoopbackHttpTest, ReturnsStatusAndBodyAndSendsTheGivenHeaders) {
    LoopbackServer server([](const LoopbackServer::Request&) {
        return LoopbackServer::answer(200, R"({"ok":true})");
    });
    HttpRequest request{server.url("/api/health"), {{"Authorization", "Bearer secret"}}, 3000ms};
    HttpResponse response = httpGet(request);
    EXPECT_FALSE(response.transportError) << *response.transportError;
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.hasBody);
    EXPECT_EQ(response.body, R"({"ok":true})");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].head.substr(0, 24), "GET /api/health HTTP/1.1");
    EXPECT_TRUE(requests[0].hasHeader("Authorization: Bearer secret"));
}

TEST(LoopbackHttpTest, ErrorStatusesAreAnswersWithTheirBody) {
    LoopbackServer server([](const LoopbackServer::Request&) {
        return LoopbackServer::answer(401, R"({"error":"unauthorized"})");
    });
    HttpResponse response = httpGet({server.url("/api/modules"), {}, 3000ms});
    EXPECT_FALSE(response.transportError);
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(response.body, R"({"error":"unauthorized"})");
}

TEST(LoopbackHttpTest, ProxyVariablesAreIgnored) {
    // A proxy that does not exist: going through it would fail the request.
    LoopbackServer server(
        [](const LoopbackServer::Request&) { return LoopbackServer::answer(200, "direct"); });
    for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
        ::setenv(name, "http://127.0.0.1:9", 1);
    }
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    HttpResponse response = httpGet({server.url("/"), {}, 3000ms});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "direct");
}

TEST(LoopbackHttpTest, RedirectsAreNotFollowedAndCookiesNotKept) {
    LoopbackServer server([](const LoopbackServer::Request& request) {
        if (request.head.rfind("GET /moved", 0) == 0) {
            return LoopbackServer::answer(302, "", "Location: /elsewhere\r\nSet-Cookie: s=1\r\n");
        }
        return LoopbackServer::answer(200, "second");
    });
    HttpResponse moved = httpGet({server.url("/moved"), {}, 3000ms});
    EXPECT_EQ(moved.status, 302);
    EXPECT_TRUE(moved.hasBody);
    EXPECT_EQ(moved.body, "");
    HttpResponse next = httpGet({server.url("/next"), {}, 3000ms});
    EXPECT_EQ(next.status, 200);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << "the redirect was followed";
    EXPECT_FALSE(requests[1].hasHeaderNamed("Cookie"));
}

TEST(LoopbackHttpTest, TransportFailuresHaveNoStatus) {
    // Connection refused: a port that was just free.
    int freePort;
    {
        LoopbackServer probe([](const LoopbackServer::Request&) { return std::string(); });
        freePort = probe.port();
    }
    HttpResponse refused =
        httpGet({"http://127.0.0.1:" + std::to_string(freePort) + "/", {}, 3000ms});
    ASSERT_TRUE(refused.transportError);
    EXPECT_FALSE(refused.timedOut);
    EXPECT_EQ(refused.status, 0);
    EXPECT_FALSE(refused.hasBody);

    // Only http: other schemes are refused, not fetched.
    HttpResponse file = httpGet({"file:///etc/passwd", {}, 3000ms});
    ASSERT_TRUE(file.transportError);
    EXPECT_EQ(file.body, "");
}

TEST(LoopbackHttpTest, AStatusOutsideThreeDigitsIsNoAnswer) {
    // Status lines a broken or hostile local server may send; the last came from
    // the fuzzer, and curl reported a status of many digits with a body.
    const std::string overlong = "HTTP/2" + std::string(120, '2') + "h\t\n\r\n{\"ok\":true}";
    for (const std::string& raw : {overlong, std::string("HTTP/1.1 2000 OK\r\n\r\nbody"),
                                   std::string("HTTP/1.1 099 Low\r\n\r\nbody")}) {
        LoopbackServer server([&](const LoopbackServer::Request&) { return raw; });
        HttpResponse response = httpGet({server.url("/api/health"), {}, 3000ms});
        if (response.transportError) {
            EXPECT_FALSE(response.hasBody) << raw;
            EXPECT_EQ(response.body, "") << raw;
            EXPECT_EQ(response.status, 0) << raw;
        } else {
            EXPECT_GE(response.status, 100) << raw;
            EXPECT_LE(response.status, 999) << raw;
        }
    }
}

TEST(LoopbackHttpTest, ASilentServerTimesOutAtTheRequestsTimeout) {
    LoopbackServer server([](const LoopbackServer::Request&) { return std::string(); });
    auto start = std::chrono::steady_clock::now();
    HttpResponse response = httpGet({server.url("/hang"), {}, 300ms});
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(response.transportError);
    EXPECT_TRUE(response.timedOut);
    EXPECT_EQ(response.status, 0);
    EXPECT_GE(elapsed, 290ms);
    EXPECT_LT(elapsed, 10s) << "the time-out was not applied";
}

using LoopbackHttpAsyncTest = testing::MainQueueTest;

TEST_F(LoopbackHttpAsyncTest, RequestsRunConcurrentlyAndAnswerOnTheMainQueue) {
    // The first request hangs until its time-out; the second must not wait for it.
    LoopbackServer hanging([](const LoopbackServer::Request&) { return std::string(); });
    LoopbackServer quick(
        [](const LoopbackServer::Request&) { return LoopbackServer::answer(200, "quick"); });
    std::vector<std::string> order;
    bool onMain = true;
    httpGetAsync({hanging.url("/"), {}, 2000ms}, [&](const HttpResponse& response) {
        onMain = onMain && MainQueue::isMainThread();
        order.push_back(response.timedOut ? "timeout" : "answer");
    });
    httpGetAsync({quick.url("/"), {}, 2000ms}, [&](const HttpResponse& response) {
        onMain = onMain && MainQueue::isMainThread();
        order.push_back(response.body);
    });
    ASSERT_TRUE(runUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"quick", "timeout"}));
    EXPECT_TRUE(onMain);
}

}  // namespace
}  // namespace larkspire::platform
