/*
 * Turns addresses, page messages and load events into decisions, and leaves carrying them out to
 * the caller. Most rules rest on parseURL: isAppURL and isAppRoute build on it, and the message,
 * navigation and new-window functions build on those two. These functions keep no state. The small
 * classes at the end do: they count or time events between calls, and their clock times are passed
 * in by the caller.
 */
#include "web/web_policy.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/json.h"

namespace larkspire::web {

namespace {

bool isSchemeChar(char c, bool first) {
    if (std::isalpha(static_cast<unsigned char>(c)))
        return true;
    return !first &&
           (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

bool isWebScheme(const std::string& lowerScheme) {
    return lowerScheme == "http" || lowerScheme == "https";
}

// A missing address and one that does not parse both give an empty scheme, which matches none of
// the schemes the callers compare with.
std::string schemeOf(const std::optional<std::string>& url) {
    if (!url)
        return {};
    auto parts = parseURL(*url);
    return parts ? lowercased(parts->scheme) : std::string();
}

std::vector<Rect> readRects(const platform::Json& body, std::string_view key) {
    std::vector<Rect> rects;
    const platform::Json* list = platform::jsonMember(body, key);
    if (!list || !list->is_array())
        return rects;
    // A first pass over the whole list, so that one element that is not a list discards everything
    // and not just the rectangles after it.
    for (const platform::Json& inner : *list) {
        if (!inner.is_array())
            return {};  // not a list of lists
    }
    for (const platform::Json& inner : *list) {
        std::vector<double> numbers;
        for (const platform::Json& element : inner) {
            if (auto number = platform::jsonNumber(element))
                numbers.push_back(*number);
        }
        // Elements without a number were skipped above, so the count is of numbers and not of
        // elements: five elements of which one has no number still make a rectangle, while three
        // numbers make none.
        if (numbers.size() == 4)
            rects.push_back({numbers[0], numbers[1], numbers[2], numbers[3]});
    }
    return rects;
}

double readNumber(const platform::Json& body, std::string_view key) {
    const platform::Json* value = platform::jsonMember(body, key);
    // An absent key and a value that is not a number both read as 0, so the caller cannot tell
    // them from a real 0.
    if (!value)
        return 0;
    return platform::jsonNumber(*value).value_or(0);
}

}  // namespace

std::string lowercased(std::string_view text) {
    std::string result(text);
    // The parameter is an unsigned char because std::tolower is undefined for negative values,
    // which a plain char may hold for bytes above 127.
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

std::optional<URLParts> parseURL(std::string_view url) {
    URLParts parts;
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        if (!isSchemeChar(url[i], i == 0))
            return std::nullopt;
    }
    parts.scheme = std::string(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);

    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        parts.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
        if (const auto at = authority.rfind('@'); at != std::string_view::npos)
            authority.remove_prefix(at + 1);
        std::string_view portText;
        if (!authority.empty() && authority.front() == '[') {
            const auto close = authority.find(']');
            if (close == std::string_view::npos)
                return std::nullopt;
            // The host keeps its brackets. This branch comes first because the colons inside a
            // bracketed address would otherwise be taken for the start of a port.
            parts.host = std::string(authority.substr(0, close + 1));
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':')
                    return std::nullopt;
                portText = after.substr(1);
            }
        } else if (const auto portColon = authority.rfind(':');
                   portColon != std::string_view::npos) {
            parts.host = std::string(authority.substr(0, portColon));
            portText = authority.substr(portColon + 1);
        } else {
            parts.host = std::string(authority);
        }
        // A colon with nothing behind it leaves the port unset, just as if no colon were there.
        if (!portText.empty()) {
            // At most five digits keep the sum at 99999 or below, so it cannot overflow an int
            // before the range test.
            if (portText.size() > 5)
                return std::nullopt;
            int port = 0;
            for (char c : portText) {
                if (!std::isdigit(static_cast<unsigned char>(c)))
                    return std::nullopt;
                port = port * 10 + (c - '0');
            }
            if (port > 65535)
                return std::nullopt;
            parts.port = port;
        }
    } else {
        parts.path = std::string(rest);
    }
    return parts;
}

bool isAppURL(const std::optional<std::string>& url, int backendPort) {
    if (!url || backendPort <= 0)
        return false;
    const auto parts = parseURL(*url);
    if (!parts || parts->scheme != "http")
        return false;
    if (parts->host != "127.0.0.1")
        return false;
    return parts->port && *parts->port == backendPort;
}

bool isAppRoute(const std::optional<std::string>& url, int backendPort) {
    if (!isAppURL(url, backendPort))
        return false;
    // isAppURL has just parsed the same text, so the result holds a value here. Query and fragment
    // play no part in the comparison.
    const std::string path = parseURL(*url)->path;
    return path.empty() || path == "/" || path == "/index.html";
}

int portOf(std::string_view baseURL) {
    const auto parts = parseURL(baseURL);
    return parts && parts->port ? *parts->port : 0;
}

PageMessage acceptPageMessage(const MessageSender& sender,
                              std::string_view bodyJSON,
                              int backendPort) {
    PageMessage message;
    // The sender is judged before the body is parsed, so text from other frames or views never
    // reaches the JSON parser. Each early return hands back the message with its default kind,
    // dropped.
    if (!sender.mainFrame || !sender.fromMainWebView || !isAppURL(sender.frameURL, backendPort))
        return message;
    const std::optional<platform::Json> body = platform::parseJson(bodyJSON);
    if (!body || !body->is_object())
        return message;
    const platform::Json* typeValue = platform::jsonMember(*body, "type");
    const std::optional<std::string> type =
        typeValue ? platform::jsonString(*typeValue) : std::nullopt;
    if (!type)
        return message;
    if (std::find(kPageCommands.begin(), kPageCommands.end(), *type) != kPageCommands.end()) {
        message.kind = PageMessage::Kind::command;
        message.command = *type;
    } else if (*type == "regions") {
        message.kind = PageMessage::Kind::regions;
        message.regions.drag = readRects(*body, "drag");
        message.regions.holes = readRects(*body, "hole");
        message.regions.row = readNumber(*body, "row");
        message.regions.mainLeft = readNumber(*body, "mainLeft");
        message.regions.topbarBottom = readNumber(*body, "topbarBottom");
    } else if (*type == "hello") {
        message.kind = PageMessage::Kind::hello;
    } else {
        message.kind = PageMessage::Kind::ignored;
    }
    return message;
}

// Tests run from the narrowest case to the widest: no usable scheme, schemes without an outside
// site, web addresses, then the rest. Only the last group depends on what the user did; there an
// action without a click or gesture is cancelled without a reason of its own.
ActionDecision navigationActionDecision(const NavigationActionFacts& action, int backendPort) {
    if (!action.url || action.url->empty())
        return ActionDecision::cancel;
    const std::string scheme = schemeOf(action.url);
    if (scheme.empty())
        return ActionDecision::cancel;
    if (scheme == "about" || scheme == "blob" || scheme == "data")
        return ActionDecision::allow;
    if (isWebScheme(scheme)) {
        if (isAppURL(action.url, backendPort))
            return ActionDecision::allow;
        // No form body and no other method than GET ever leaves for an outside
        // site from the app's views: the system opens the address instead.
        if (action.formSubmission || action.method != "GET")
            return ActionDecision::cancelAndOpenWithSystem;
        return ActionDecision::allowUntilResponse;
    }
    if (action.linkClicked || action.userGesture) {
        if (scheme == "mailto" || scheme == "tel")
            return ActionDecision::cancelAndOpenWithSystem;
        return ActionDecision::cancelUnsupportedScheme;
    }
    return ActionDecision::cancel;
}

// The order settles overlaps: an outside address in the main frame goes to the system even when it
// is marked as an attachment, and an attachment is downloaded even when its type could be shown.
ResponseDecision navigationResponseDecision(const ResponseFacts& response, int backendPort) {
    // The main-frame half of the outside-address rule of the action stage.
    if (response.mainFrameMainResource && isWebScheme(schemeOf(response.url)) &&
        !isAppURL(response.url, backendPort))
        return ResponseDecision::ignoreAndOpenWithSystem;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // "Attachment; filename=a.txt" passes it after lowercasing.
    if (response.contentDisposition &&
        lowercased(*response.contentDisposition).rfind("attachment", 0) == 0)
        return ResponseDecision::download;
    if (!response.canShowMimeType)
        return ResponseDecision::download;
    if (response.mainFrameMainResource && response.mainWebView && response.url &&
        isAppURL(response.url, backendPort) && !isAppRoute(response.url, backendPort))
        return ResponseDecision::ignoreAndOpenAuxWindow;
    return ResponseDecision::allow;
}

NewWindowDecision newWindowDecision(const std::optional<std::string>& url, int backendPort) {
    NewWindowDecision decision;
    if (url && isAppRoute(url, backendPort)) {
        const auto fragment = parseURL(*url)->fragment;
        decision.kind = NewWindowDecision::Kind::showRoute;
        decision.route = fragment && !fragment->empty() ? "#" + *fragment : "#/home";
        return decision;
    }
    const std::string scheme = schemeOf(url);
    if (url && (isWebScheme(scheme) || scheme == "mailto" || scheme == "tel") &&
        !isAppURL(url, backendPort)) {
        decision.kind = NewWindowDecision::Kind::openWithSystem;
        return decision;
    }
    // What is left are app URLs with other paths, missing or unparsable addresses, and the
    // remaining schemes.
    decision.kind = NewWindowDecision::Kind::auxWindow;
    return decision;
}

bool SystemOpenGate::allow(bool userGesture, Clock::time_point now) {
    if (!userGesture)
        return false;
    // A refused call leaves last_ as it was, so repeated attempts do not lengthen the wait. With
    // an interval of one second and a hand-over at 0 s, a call at 0.9 s is refused and one at 1.0
    // s is allowed.
    if (last_ && now - *last_ < interval_)
        return false;
    last_ = now;
    return true;
}

std::optional<std::chrono::seconds> LoadRetrySchedule::next() {
    if (failures_ >= static_cast<int>(delays.size()))
        return std::nullopt;
    // The count moves on with each delay handed out: the eighth call gives 30 seconds, and the
    // ninth gives nothing and leaves the count at 8 until reset.
    return std::chrono::seconds(delays[static_cast<std::size_t>(failures_++)]);
}

// With 3 reloads in 60 seconds, crashes at 0, 10 and 20 s reload, one at 30 s stops and logs, and
// one at 40 s just stops. Had the fourth come at 60 s, the reload at 0 s would have left the
// window and the page would reload again.
CrashReloadLimiter::Action CrashReloadLimiter::onCrash(Clock::time_point now) {
    while (!reloads_.empty() && now - reloads_.front() >= window_)
        reloads_.pop_front();
    if (!stopped_ && static_cast<int>(reloads_.size()) < limit_) {
        reloads_.push_back(now);
        return Action::reload;
    }
    if (stopped_)
        return Action::stop;
    stopped_ = true;
    return Action::stopAndLog;
}

void CrashReloadLimiter::onLoadStarted() {
    // Only a load that someone asked for after the stop starts afresh; the
    // reloads of this limiter are counted by their time alone.
    if (!stopped_)
        return;
    // Forgetting the old times gives the new load the full number of reloads.
    reloads_.clear();
    stopped_ = false;
}

bool FailureStreak::onFailure() {
    // std::exchange returns the former value, so only the first failure after a success, or after
    // the start, gives true.
    return !std::exchange(failing_, true);
}

bool FailureStreak::onSuccess() {
    // Gives true only when a failure came before; a success following a success has no recovery to
    // report.
    return std::exchange(failing_, false);
}

}  // namespace larkspire::web
