#include "platform/loopback_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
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
    // The message is streamed only when the check fails, which is when the optional holds one.
    EXPECT_FALSE(response.transportError) << *response.transportError;
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.hasBody);
    EXPECT_EQ(response.body, R"({"ok":true})");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // "GET /api/health HTTP/1.1" is 24 characters long, so this compares the request line up to
    // the protocol version.
    EXPECT_EQ(requests[0].head.substr(0, 24), "GET /api/health HTTP/1.1");
    EXPECT_TRUE(requests[0].hasHeader("Authorization: Bearer secret"));
}

TEST(LoopbackHttpTest, ErrorStatusesAreAnswersWithTheirBody) {
    LoopbackServer server([](const LoopbackServer::Request&) {
        return LoopbackServer::answer(401, R"({"error":"unauthorized"})");
    });
    HttpResponse response = httpGet({server.url("/api/modules"), {}, 3000ms});
    EXPECT_FALSE(response.transportError);
    // A 401 is still an answer: callers must be able to tell a server that refuses them from one
    // that cannot be reached.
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
    // Answers by path: /moved gets the redirect and anything else gets 200. A client that followed
    // the redirect would report 200 and "second" for the first call, and the server would count
    // three requests instead of two.
    LoopbackServer server([](const LoopbackServer::Request& request) {
        if (request.head.rfind("GET /moved", 0) == 0) {
            return LoopbackServer::answer(302, "", "Location: /elsewhere\r\nSet-Cookie: s=1\r\n");
        }
        return LoopbackServer::answer(200, "second");
    });
    HttpResponse moved = httpGet({server.url("/moved"), {}, 3000ms});
    EXPECT_EQ(moved.status, 302);
    // hasBody says that an answer arrived, not that it holds any bytes: an empty body counts.
    EXPECT_TRUE(moved.hasBody);
    EXPECT_EQ(moved.body, "");
    HttpResponse next = httpGet({server.url("/next"), {}, 3000ms});
    EXPECT_EQ(next.status, 200);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << "the redirect was followed";
    // The first answer set the cookie s=1; a client that kept state between calls would send it
    // back here.
    EXPECT_FALSE(requests[1].hasHeaderNamed("Cookie"));
}

TEST(LoopbackHttpTest, TransportFailuresHaveNoStatus) {
    // Connection refused: a port that was just free.
    int freePort;
    {
        // This server lives only long enough to supply a port number. With it gone, the connection
        // is refused at once, which is a failure other than a time-out.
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
    // An empty body shows that no content of the local file came through.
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
    // 290 ms leaves 10 ms of slack below the 300 ms limit for clocks that round differently, while
    // 10 s is wide enough for a busy machine and still shows that the limit took effect.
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
    // Both callbacks write to locals without a lock. That holds only because they run on the main
    // thread, one after the other, which is what onMain records.
    httpGetAsync({hanging.url("/"), {}, 2000ms}, [&](const HttpResponse& response) {
        onMain = onMain && MainQueue::isMainThread();
        order.push_back(response.timedOut ? "timeout" : "answer");
    });
    httpGetAsync({quick.url("/"), {}, 2000ms}, [&](const HttpResponse& response) {
        onMain = onMain && MainQueue::isMainThread();
        order.push_back(response.body);
    });
    ASSERT_TRUE(runUntil([&] { return order.size() == 2; }));
    // Had the requests run one after the other, the hanging one, started first, would have
    // finished first and the order would be reversed.
    EXPECT_EQ(order, (std::vector<std::string>{"quick", "timeout"}));
    EXPECT_TRUE(onMain);
}

// ---- polling until an answer satisfies --------------------------------------

// The poll on a clock of its own: the port accepts from `acceptsAt` on, each
// answer takes `answerTakes`, and the answers come in the given order (the
// last one repeats). Times are milliseconds from the poll's start.
struct PollCase {
    const char* name;
    std::optional<int> acceptsAt;  // never when absent
    int answerTakes;
    int deadline;
    std::vector<std::string> answers;
    std::optional<int> cancelAt;  // the owner cancels at this time
    std::vector<int> sentAt;      // when each request left
    HttpPollEnd end;
};

class HttpPollClock : public ::testing::TestWithParam<PollCase> {};

TEST_P(HttpPollClock, RequestsLeaveWhenThePortAcceptsAndThenAnIntervalAfterEachAnswer) {
    const PollCase& c = GetParam();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point zero{};
    int now = 0;
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto advance = [&](int ms) {
        now += ms;
        if (c.cancelAt && now >= *c.cancelAt)
            cancelled->store(true);
    };
    std::vector<int> sentAt;
    HttpPoll poll;
    poll.request = {"http://127.0.0.1:4711/api/health", {}, 2000ms};
    poll.port = 4711;
    poll.satisfied = [](const HttpResponse& response) { return response.body == "ready"; };
    poll.interval = 150ms;
    poll.acceptRetry = 5ms;
    poll.deadline = zero + std::chrono::milliseconds(c.deadline);
    poll.cancelled = cancelled;
    HttpPollHooks hooks;
    hooks.accepts = [&](int port) {
        EXPECT_EQ(port, 4711);
        return c.acceptsAt && now >= *c.acceptsAt;
    };
    hooks.get = [&](const HttpRequest& request) {
        EXPECT_EQ(request.url, "http://127.0.0.1:4711/api/health");
        sentAt.push_back(now);
        HttpResponse response;
        response.status = 200;
        response.hasBody = true;
        response.body = c.answers[std::min(sentAt.size(), c.answers.size()) - 1];
        advance(c.answerTakes);
        return response;
    };
    hooks.now = [&] { return zero + std::chrono::milliseconds(now); };
    hooks.sleep = [&](std::chrono::milliseconds pause) {
        ASSERT_GT(pause.count(), 0);
        advance(static_cast<int>(pause.count()));
    };
    ASSERT_LT(c.sentAt.size(), 100u);
    EXPECT_EQ(runHttpPoll(poll, hooks), c.end);
    EXPECT_EQ(sentAt, c.sentAt);
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         HttpPollClock,
                         ::testing::Values(
                             // Refused until 232 ms: the first request leaves at the first connect
                             // attempt that succeeds (every 5 ms), not at once to be refused.
                             PollCase{"FirstRequestWhenThePortAccepts",
                                      232,
                                      20,
                                      10'000,
                                      {"starting", "ready"},
                                      std::nullopt,
                                      {235, 405},
                                      HttpPollEnd::satisfied},
                             PollCase{"AnIntervalAfterEachUnsatisfyingAnswer",
                                      0,
                                      30,
                                      10'000,
                                      {"starting", "starting", "starting", "ready"},
                                      std::nullopt,
                                      {0, 180, 360, 540},
                                      HttpPollEnd::satisfied},
                             // The deadline is judged when an unsatisfying answer arrives.
                             PollCase{"TimesOutAtTheFirstUnsatisfyingAnswerPastTheDeadline",
                                      0,
                                      20,
                                      500,
                                      {"starting"},
                                      std::nullopt,
                                      {0, 170, 340, 510},
                                      HttpPollEnd::timedOut},
                             PollCase{"ASatisfyingAnswerPastTheDeadlineCounts",
                                      0,
                                      600,
                                      500,
                                      {"ready"},
                                      std::nullopt,
                                      {0},
                                      HttpPollEnd::satisfied},
                             // A port that never accepts gets one request at the deadline, whose
                             // refusal then ends the poll.
                             PollCase{"PortNeverAcceptingIsAskedOnceAtTheDeadline",
                                      std::nullopt,
                                      1,
                                      300,
                                      {"refused"},
                                      std::nullopt,
                                      {300},
                                      HttpPollEnd::timedOut},
                             PollCase{"CancelledBetweenRequestsSendsNoMore",
                                      0,
                                      20,
                                      10'000,
                                      {"starting"},
                                      100,
                                      {0},
                                      HttpPollEnd::cancelled},
                             PollCase{"CancelledWhileWaitingForThePortSendsNothing",
                                      std::nullopt,
                                      1,
                                      10'000,
                                      {"starting"},
                                      50,
                                      {},
                                      HttpPollEnd::cancelled}),
                         [](const ::testing::TestParamInfo<PollCase>& info) {
                             return std::string(info.param.name);
                         });

// A socket bound to a port on 127.0.0.1 that does not listen yet.
struct BoundPort {
    UniqueFd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int port = 0;
    BoundPort() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
};

TEST(PortAcceptsTest, OnlyAListeningPortAccepts) {
    BoundPort bound;
    ASSERT_GT(bound.port, 0);
    EXPECT_FALSE(portAccepts(bound.port));
    ASSERT_EQ(::listen(bound.socket.get(), 4), 0);
    EXPECT_TRUE(portAccepts(bound.port));
    EXPECT_FALSE(portAccepts(0));
    EXPECT_FALSE(portAccepts(70000));
}

using HttpPollAsyncTest = testing::MainQueueTest;

TEST_F(HttpPollAsyncTest, EndsOnTheMainQueueOnceTheServerSatisfies) {
    std::atomic<int> asked{0};
    LoopbackServer server([&](const LoopbackServer::Request& request) {
        if (request.head.empty())
            return std::string();  // the poll's connect attempt: nothing sent
        return LoopbackServer::answer(200, ++asked < 3 ? "starting" : "ready");
    });
    HttpPoll poll;
    poll.request = {server.url("/api/health"), {}, 2000ms};
    poll.port = server.port();
    poll.satisfied = [](const HttpResponse& response) { return response.body == "ready"; };
    poll.interval = 10ms;
    poll.deadline = std::chrono::steady_clock::now() + 60s;
    std::optional<HttpPollEnd> end;
    bool onMain = false;
    runHttpPollAsync(std::move(poll), [&](HttpPollEnd value) {
        onMain = MainQueue::isMainThread();
        end = value;
    });
    ASSERT_TRUE(runUntil([&] { return end.has_value(); }));
    EXPECT_EQ(*end, HttpPollEnd::satisfied);
    EXPECT_TRUE(onMain);
    EXPECT_EQ(asked.load(), 3);
}

TEST_F(HttpPollAsyncTest, APortThatNeverListensTimesOut) {
    BoundPort bound;
    ASSERT_GT(bound.port, 0);
    HttpPoll poll;
    poll.request = {"http://127.0.0.1:" + std::to_string(bound.port) + "/api/health", {}, 2000ms};
    poll.port = bound.port;
    poll.satisfied = [](const HttpResponse& response) { return !response.transportError; };
    poll.deadline = std::chrono::steady_clock::now() + 200ms;
    std::optional<HttpPollEnd> end;
    runHttpPollAsync(std::move(poll), [&](HttpPollEnd value) { end = value; });
    ASSERT_TRUE(runUntil([&] { return end.has_value(); }));
    EXPECT_EQ(*end, HttpPollEnd::timedOut);
}

}  // namespace
}  // namespace larkspire::platform
