// The page bridge's decisions: which addresses are the backend's page, which
// page messages are accepted and what they carry, and the navigation tables.
#include "web/web_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace larkspire::web {
namespace {

// The port the policy functions are told the backend has. Addresses with 8124, 9 or no port are
// therefore outside it, even on 127.0.0.1.
constexpr int kPort = 8123;

// The two answers differ in the path. An app address needs the scheme, host and port to match; a
// route also needs the path to be empty, / or /index.html, whatever the query and fragment. So
// /report/7 belongs to the app but is no route.
TEST(AppURLTest, ClassifiesAddresses) {
    struct Case {
        const char* url;
        bool app;
        bool route;
    };
    // The near misses matter most: 127.0.0.1.evil.example begins with the right host, so a
    // comparison of prefixes would let it in, and 8123x begins with the right port. 99999 lies
    // above the highest port, 65535. User info before the host does not change the answer.
    const Case cases[] = {
        {"http://127.0.0.1:8123/", true, true},
        {"http://127.0.0.1:8123", true, true},
        {"http://127.0.0.1:8123/index.html#/settings", true, true},
        // The backend listens on 127.0.0.1 alone, and the token is set for it.
        {"http://localhost:8123/", false, false},
        {"http://127.0.0.1:8123/?q=1#/help", true, true},
        {"http://127.0.0.1:8123/report/7", true, false},
        {"http://127.0.0.1:8123/index.htm", true, false},
        {"http://user@127.0.0.1:8123/", true, true},
        {"https://127.0.0.1:8123/", false, false},
        {"HTTP://127.0.0.1:8123/", false, false},
        {"http://127.0.0.1/", false, false},
        {"http://127.0.0.1:8124/", false, false},
        {"http://127.0.0.2:8123/", false, false},
        {"http://LOCALHOST:8123/", false, false},
        {"http://[::1]:8123/", false, false},
        {"http://127.0.0.1.evil.example:8123/", false, false},
        {"http://127.0.0.1:99999/", false, false},
        {"http://127.0.0.1:8123x/", false, false},
        {"about:blank", false, false},
        {"", false, false},
        {"not a url", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(isAppURL(std::string(c.url), kPort), c.app);
        EXPECT_EQ(isAppRoute(std::string(c.url), kPort), c.route);
    }
    // No address at all is not the app either.
    EXPECT_FALSE(isAppURL(std::nullopt, kPort));
}

// Port 0 stands for a backend without a port yet. It has to be refused on its own: an address that
// names port 0 would otherwise equal it, and so would one without a port, for which portOf gives
// 0.
TEST(AppURLTest, NoURLIsTheAppWhileTheBackendHasNoPort) {
    EXPECT_FALSE(isAppURL(std::string("http://127.0.0.1:0/"), 0));
    EXPECT_FALSE(isAppURL(std::string("http://127.0.0.1:8123/"), 0));
    EXPECT_EQ(portOf("http://127.0.0.1:8123/"), 8123);
    // The scheme's default port, 80, is not filled in.
    EXPECT_EQ(portOf("http://127.0.0.1/"), 0);
}

// The fragment is cut off at the # first, so a question mark after it stays inside: ?x=1#/r?s
// gives the query x=1 and the fragment /r?s. The brackets of an IPv6 host stay part of the host,
// and the colons between them do not start a port.
TEST(URLPartsTest, SplitsFragmentQueryAndIPv6Hosts) {
    auto parts = parseURL("http://[::1]:80/a/b?x=1#/r?s");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->host, "[::1]");
    EXPECT_EQ(parts->port, 80);
    EXPECT_EQ(parts->path, "/a/b");
    EXPECT_EQ(parts->query, "x=1");
    EXPECT_EQ(parts->fragment, "/r?s");
    // Without // after the scheme there is no host, so the @ separates no user info and all that
    // follows the colon is the path.
    auto mail = parseURL("mailto:someone@example.com");
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->scheme, "mailto");
    EXPECT_EQ(mail->path, "someone@example.com");
    // A scheme must start with a letter.
    EXPECT_FALSE(parseURL("1http://x/"));
    // The bracket is not closed, so the host has no end.
    EXPECT_FALSE(parseURL("http://[::1/"));
}

// ---- Page messages ---------------------------------------------------------------

const MessageSender kMainPage{true, true, "http://127.0.0.1:8123/#/home"};

// Runs over the policy's own command list, so a command added there is covered without a change
// here.
TEST(PageMessageTest, AcceptsEachCommandFromTheMainPage) {
    for (std::string_view command : kPageCommands) {
        SCOPED_TRACE(command);
        // The command is pasted between JSON quotes as it is, which works for names without quotes
        // or backslashes.
        const PageMessage m =
            acceptPageMessage(kMainPage, R"({"type":")" + std::string(command) + R"("})", kPort);
        EXPECT_EQ(m.kind, PageMessage::Kind::command);
        EXPECT_EQ(m.command, command);
    }
}

// Each case breaks one condition on the sender and leaves the others right, so a failure points at
// that condition. The body is well formed; an unknown type from the main page would come back as
// ignored, hence dropped can only be the sender's doing.
TEST(PageMessageTest, DropsMessagesOfOtherSenders) {
    struct Case {
        const char* what;
        // In order: whether it is the main frame, whether it is the main window, and the frame's
        // address.
        MessageSender sender;
    };
    const Case cases[] = {
        {"sub-frame", {false, true, "http://127.0.0.1:8123/"}},
        {"extra window", {true, false, "http://127.0.0.1:8123/"}},
        {"https", {true, true, "https://127.0.0.1:8123/"}},
        {"no port", {true, true, "http://127.0.0.1/"}},
        {"other port", {true, true, "http://127.0.0.1:8124/"}},
        {"other host", {true, true, "http://example.com:8123/"}},
        {"no address", {true, true, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(acceptPageMessage(c.sender, R"({"type":"restartBackend"})", kPort).kind,
                  PageMessage::Kind::dropped);
    }
}

// Dropped and ignored are different answers. Dropped means that the body is no JSON object with a
// string as its type; ignored means that it is one, but of an unknown type. Types are compared
// with their case, so OpenConfig is ignored, and extra members do not hurt a known command.
TEST(PageMessageTest, DropsMalformedBodiesAndIgnoresOtherTypes) {
    struct Case {
        const char* body;
        PageMessage::Kind kind;
    };
    // The cut-off object is dropped although its type could be read, since the body has to parse
    // as a whole.
    const Case cases[] = {
        {"", PageMessage::Kind::dropped},
        {"\"openConfig\"", PageMessage::Kind::dropped},
        {"[\"openConfig\"]", PageMessage::Kind::dropped},
        {"{}", PageMessage::Kind::dropped},
        {R"({"type":7})", PageMessage::Kind::dropped},
        {R"({"type":null})", PageMessage::Kind::dropped},
        {R"({"type":"openConfig",)", PageMessage::Kind::dropped},
        {R"({"type":"hello"})", PageMessage::Kind::hello},
        {R"({"type":"OpenConfig"})", PageMessage::Kind::ignored},
        {R"({"type":"quit"})", PageMessage::Kind::ignored},
        {R"({"type":"openConfig","extra":[1,2]})", PageMessage::Kind::command},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(acceptPageMessage(kMainPage, c.body, kPort).kind, c.kind);
    }
}

TEST(PageMessageTest, ReadsRegionsLeniently) {
    const PageMessage m = acceptPageMessage(
        kMainPage,
        R"({"type":"regions","drag":[[0,0,200,58],[1,2,3],["x",4,5,6,7],[1,true,2,3,4]],)"
        R"("hole":[[97,7,26,26]],"row":58.5,"mainLeft":"220","topbarBottom":96})",
        kPort);
    ASSERT_EQ(m.kind, PageMessage::Kind::regions);
    // Entries that are no numbers are skipped within a rectangle and the four numbers left make it
    // up: ["x",4,5,6,7] becomes 4, 5, 6, 7, and true in [1,true,2,3,4] does not count as 1.
    // [1,2,3] leaves fewer than four and vanishes without spoiling its neighbours.
    EXPECT_EQ(m.regions.drag, (std::vector<Rect>{{0, 0, 200, 58}, {4, 5, 6, 7}, {1, 2, 3, 4}}));
    // The message's key is hole, the field it fills is holes.
    EXPECT_EQ(m.regions.holes, (std::vector<Rect>{{97, 7, 26, 26}}));
    EXPECT_EQ(m.regions.row, 58.5);
    EXPECT_EQ(m.regions.mainLeft, 0);  // a string is not a number
    EXPECT_EQ(m.regions.topbarBottom, 96);

    // Missing or malformed fields still arrive, empty.
    const PageMessage bare = acceptPageMessage(
        kMainPage, R"({"type":"regions","drag":[1,2,3,4],"hole":{"a":1}})", kPort);
    ASSERT_EQ(bare.kind, PageMessage::Kind::regions);
    // The flat list 1, 2, 3, 4 is not taken for one rectangle: none of its entries is a list.
    EXPECT_EQ(bare.regions, Regions{});
}

// ---- Navigation ---------------------------------------------------------------------

TEST(NavigationActionTest, FollowsThePolicyTable) {
    struct Case {
        const char* what;
        // In order: the address, whether a link was clicked, whether a form was sent, the HTTP
        // method and, where given, whether the script ran from the user's click. Left out, the
        // last one acts as false.
        NavigationActionFacts facts;
        // Mail and phone addresses need an act of the user to reach the system: a clicked link, or
        // a script that the click ran. A script on its own gets a plain cancel. Other schemes are
        // refused in both cases, but a clicked link gets its own answer, cancelUnsupportedScheme.
        // TEL: in capitals still counts as tel:, unlike HTTP: in the app's address.
        ActionDecision decision;
    };
    const std::string app = "http://127.0.0.1:8123/#/home";
    const std::string outside = "https://example.com/news";
    const Case cases[] = {
        {"no URL", {std::nullopt, true, false, "GET"}, ActionDecision::cancel},
        {"empty URL", {std::string(), true, false, "GET"}, ActionDecision::cancel},
        {"about", {std::string("about:blank"), false, false, "GET"}, ActionDecision::allow},
        {"blob",
         {std::string("blob:http://127.0.0.1:8123/1"), false, false, "GET"},
         ActionDecision::allow},
        {"data", {std::string("data:text/plain,x"), false, false, "GET"}, ActionDecision::allow},
        {"app", {app, true, false, "GET"}, ActionDecision::allow},
        {"app form post", {app, false, true, "POST"}, ActionDecision::allow},
        {"outside link", {outside, true, false, "GET"}, ActionDecision::allowUntilResponse},
        {"outside frame load", {outside, false, false, "GET"}, ActionDecision::allowUntilResponse},
        {"outside form", {outside, false, true, "GET"}, ActionDecision::cancelAndOpenWithSystem},
        {"outside post", {outside, false, false, "POST"}, ActionDecision::cancelAndOpenWithSystem},
        {"app on another port",
         {std::string("http://127.0.0.1:9/"), true, false, "GET"},
         ActionDecision::allowUntilResponse},
        {"mailto link",
         {std::string("mailto:a@example.com"), true, false, "GET"},
         ActionDecision::cancelAndOpenWithSystem},
        {"tel link",
         {std::string("TEL:+861012345678"), true, false, "GET"},
         ActionDecision::cancelAndOpenWithSystem},
        {"mailto by script",
         {std::string("mailto:a@example.com"), false, false, "GET"},
         ActionDecision::cancel},
        {"mailto by a script the user's click ran",
         {std::string("mailto:a@example.com"), false, false, "GET", true},
         ActionDecision::cancelAndOpenWithSystem},
        {"file link",
         {std::string("file:///etc/passwd"), true, false, "GET"},
         ActionDecision::cancelUnsupportedScheme},
        {"custom scheme link",
         {std::string("zoommtg://join?x=1"), true, false, "GET"},
         ActionDecision::cancelUnsupportedScheme},
        {"custom scheme by script",
         {std::string("zoommtg://join"), false, false, "GET"},
         ActionDecision::cancel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(navigationActionDecision(c.facts, kPort), c.decision);
    }
}

// The order of the checks shows in the rows that meet two conditions. An outside attachment in the
// main frame goes to the system and is not downloaded, so the outside check comes first. An
// attachment at the interface's own address is downloaded, so the header comes before the route.
TEST(NavigationResponseTest, FollowsThePolicyTable) {
    struct Case {
        const char* what;
        // In order: the address, whether it is the main frame, whether it is the main window, the
        // Content-Disposition header if there is one, and whether the view can show the type.
        ResponseFacts facts;
        ResponseDecision decision;
    };
    const std::string route = "http://127.0.0.1:8123/#/home";
    // An address of the backend that is no route. This is what sends it to a window of its own
    // from the main frame of the main window, where it would replace the interface; in an extra
    // window or a sub-frame it loads in place.
    const std::string report = "http://127.0.0.1:8123/report/1";
    const std::string outside = "https://example.com/";
    // The header's kind is compared without regard to case and without its parameters: both
    // "Attachment" and "attachment; filename=a.csv" mean a download, while "inline" does not.
    const Case cases[] = {
        {"the interface", {route, true, true, std::nullopt, true}, ResponseDecision::allow},
        {"attachment",
         {report, false, true, std::string("attachment; filename=a.csv"), true},
         ResponseDecision::download},
        {"attachment capitalised",
         {route, true, true, std::string("Attachment"), true},
         ResponseDecision::download},
        {"inline", {report, false, true, std::string("inline"), true}, ResponseDecision::allow},
        {"unshowable type",
         {report, false, false, std::nullopt, false},
         ResponseDecision::download},
        {"other backend page in the main frame of the main window",
         {report, true, true, std::nullopt, true},
         ResponseDecision::ignoreAndOpenAuxWindow},
        {"other backend page in an extra window",
         {report, true, false, std::nullopt, true},
         ResponseDecision::allow},
        {"other backend page in a sub-frame",
         {report, false, true, std::nullopt, true},
         ResponseDecision::allow},
        {"outside page in the main frame",
         {outside, true, true, std::nullopt, true},
         ResponseDecision::ignoreAndOpenWithSystem},
        {"outside attachment in the main frame",
         {outside, true, true, std::string("attachment"), true},
         ResponseDecision::ignoreAndOpenWithSystem},
        {"outside page in an extra window",
         {outside, true, false, std::nullopt, true},
         ResponseDecision::ignoreAndOpenWithSystem},
        {"outside page in a sub-frame",
         {outside, false, true, std::nullopt, true},
         ResponseDecision::allow},
        {"blank main frame",
         {std::string("about:blank"), true, true, std::nullopt, true},
         ResponseDecision::allow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(navigationResponseDecision(c.facts, kPort), c.decision);
    }
}

// Decides what becomes of a page's request for a new window: show a route in the main window, open
// an extra window, or hand the address to the system. The app check is the same strict one as
// above, so localhost with the right port still goes to the system.
TEST(NewWindowTest, RoutesSystemAddressesAndExtraWindows) {
    using Kind = NewWindowDecision::Kind;
    struct Case {
        std::optional<std::string> url;
        Kind kind;
        // The fragment with its #, or #/home when the fragment is missing or empty. It stays empty
        // for the other kinds.
        const char* route;
    };
    // A file address, about:blank and no address at all end in an extra window; they are not
    // handed to the system.
    const Case cases[] = {
        {std::string("http://127.0.0.1:8123/#/settings"), Kind::showRoute, "#/settings"},
        {std::string("http://127.0.0.1:8123/"), Kind::showRoute, "#/home"},
        {std::string("http://127.0.0.1:8123/index.html#"), Kind::showRoute, "#/home"},
        {std::string("http://localhost:8123/#/settings"), Kind::openWithSystem, ""},
        {std::string("http://127.0.0.1:8123/report/2"), Kind::auxWindow, ""},
        {std::string("https://example.com/"), Kind::openWithSystem, ""},
        {std::string("http://127.0.0.1:9/"), Kind::openWithSystem, ""},
        {std::string("mailto:a@example.com"), Kind::openWithSystem, ""},
        {std::string("tel:10086"), Kind::openWithSystem, ""},
        {std::string("about:blank"), Kind::auxWindow, ""},
        {std::string("file:///etc/hosts"), Kind::auxWindow, ""},
        {std::nullopt, Kind::auxWindow, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.value_or("(none)"));
        const NewWindowDecision decision = newWindowDecision(c.url, kPort);
        EXPECT_EQ(decision.kind, c.kind);
        EXPECT_EQ(decision.route, c.route);
    }
}

// ---- Hand-over to the system, load retries ------------------------------------------

TEST(SystemOpenGateTest, LetsThroughOnlyWhatTheUserDidAndAtMostOnceASecond) {
    struct Step {
        int atMs;
        bool userGesture;
        bool allowed;
    };
    // The second is counted from the last hand-over let through, not from the last attempt. The
    // click at 10 starts it; the refusals at 500 and 1005 do not move it, so 1010, exactly 1000 ms
    // later, passes. That one starts the next second, and 1011 and 1012 fall into it.
    const Step steps[] = {
        {0, false, false},     // a script on its own
        {10, true, true},      // a click
        {500, true, false},    // another within the second
        {1005, false, false},  // a second later, but no gesture
        {1010, true, true},    // a second after the last hand-over
        {1011, true, false},   // a burst
        {1012, true, false},
    };
    SystemOpenGate gate;
    // A made-up time handed in with each call, so the test neither sleeps nor depends on the
    // machine's speed. The hour keeps it clear of the epoch, the value of a default time point.
    const auto t0 = SystemOpenGate::Clock::time_point{} + std::chrono::hours(1);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.atMs);
        EXPECT_EQ(gate.allow(step.userGesture, t0 + std::chrono::milliseconds(step.atMs)),
                  step.allowed);
    }
}

// The delay is 1 twice, then doubles up to 16; the next doubling would be 32 and is cut to 30.
// After eight delays next() has nothing more to give, which is also what ends the loop.
TEST(LoadRetryScheduleTest, BacksOffToALimitAndStartsAgainAfterAReset) {
    LoadRetrySchedule schedule;
    std::vector<long> delays;
    while (auto delay = schedule.next())
        delays.push_back(static_cast<long>(delay->count()));
    EXPECT_EQ(delays, (std::vector<long>{1, 1, 2, 4, 8, 16, 30, 30}));
    EXPECT_FALSE(schedule.next().has_value()) << "it stays at its limit";
    schedule.reset();
    ASSERT_TRUE(schedule.next().has_value());
    // next() counts the failure as it hands out the delay, so one call after the reset makes 1.
    EXPECT_EQ(schedule.failures(), 1);
}

// ---- Crash reloads, failure streaks ----------------------------------------------

TEST(CrashReloadLimiterTest, StopsAfterThreeReloadsInAMinuteUntilTheNextLoad) {
    using Action = CrashReloadLimiter::Action;
    CrashReloadLimiter limiter;
    const auto t0 = CrashReloadLimiter::Clock::time_point{} + std::chrono::hours(1);
    // The reloads at 0, 10 and 20 s use up the three allowed in a minute, so the crash at 30 s
    // stops and asks for a log line.
    EXPECT_EQ(limiter.onCrash(t0), Action::reload);
    limiter.onLoadStarted();  // the reload itself counts on
    EXPECT_EQ(limiter.onCrash(t0 + std::chrono::seconds(10)), Action::reload);
    EXPECT_EQ(limiter.onCrash(t0 + std::chrono::seconds(20)), Action::reload);
    EXPECT_EQ(limiter.onCrash(t0 + std::chrono::seconds(30)), Action::stopAndLog);
    // By 200 s the old reloads are more than a minute past, yet the answer is still to stop: the
    // stop holds until a load starts. It is no longer stopAndLog, so one stop gives one log line.
    EXPECT_EQ(limiter.onCrash(t0 + std::chrono::seconds(200)), Action::stop);
    limiter.onLoadStarted();  // a load someone asked for after the stop
    EXPECT_EQ(limiter.onCrash(t0 + std::chrono::seconds(210)), Action::reload);
}

// The crashes come 21 s apart. The fourth falls 63 s after the first, so at most two earlier
// reloads lie within the last minute and the limit of three is not reached. No load is announced
// in between: the old reloads expire by time alone.
TEST(CrashReloadLimiterTest, ReloadsThatLieAMinuteApartNeverStop) {
    CrashReloadLimiter limiter;
    auto t = CrashReloadLimiter::Clock::time_point{} + std::chrono::hours(1);
    for (int i = 0; i < 10; ++i, t += std::chrono::seconds(21))
        EXPECT_EQ(limiter.onCrash(t), CrashReloadLimiter::Action::reload) << i;
}

// Both calls answer whether there is a change to report. onFailure is true for the first failure
// of a streak, onSuccess for the success that ends one; a success with no failure before it gives
// false. The last line shows that a new streak reports again.
TEST(FailureStreakTest, LogsTheFirstFailureAndTheRecovery) {
    FailureStreak streak;
    EXPECT_FALSE(streak.onSuccess());
    EXPECT_TRUE(streak.onFailure());
    EXPECT_FALSE(streak.onFailure());
    EXPECT_FALSE(streak.onFailure());
    EXPECT_TRUE(streak.onSuccess());
    EXPECT_FALSE(streak.onSuccess());
    EXPECT_TRUE(streak.onFailure());
}

}  // namespace
}  // namespace larkspire::web
