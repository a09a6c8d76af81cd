// Fuzzes the page bridge's decisions: the page messages with their sender, and
// the navigation, response and new-window policies for any address. A message
// is only ever accepted from the main frame of the main view on the backend's
// own page, a command is one of the known ones, regions hold finite numbers,
// and what is the app's own page is never sent away to the system.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/web_policy.h"

using namespace larkspire::web;

namespace {

bool finite(const Rect& rect) {
    return std::isfinite(rect.x) && std::isfinite(rect.y) && std::isfinite(rect.width) &&
           std::isfinite(rect.height);
}

void checkMessage(FuzzedDataProvider& input, int port) {
    MessageSender sender;
    sender.mainFrame = input.ConsumeBool();
    sender.fromMainWebView = input.ConsumeBool();
    sender.frameURL = input.ConsumeRandomLengthString(256);
    const std::string body = input.ConsumeRandomLengthString(4096);
    const PageMessage message = acceptPageMessage(sender, body, port);
    // Works out separately whether the app's own page sent the message. Just one direction is
    // checked: a message from that page may still be dropped, but one from elsewhere must be.
    const bool fromApp =
        sender.mainFrame && sender.fromMainWebView && isAppURL(sender.frameURL, port);
    if (!fromApp && message.kind != PageMessage::Kind::dropped)
        std::abort();
    // Holds both ways: a command must be a known one, and a message of another kind must not carry
    // a known command's name.
    if ((message.kind == PageMessage::Kind::command) !=
        (std::find(kPageCommands.begin(), kPageCommands.end(), message.command) !=
         kPageCommands.end()))
        std::abort();
    // Regions belong to region messages alone; other kinds keep the default value.
    if (message.kind != PageMessage::Kind::regions && message.regions != Regions{})
        std::abort();
    for (const auto* rects : {&message.regions.drag, &message.regions.holes}) {
        if (!std::all_of(rects->begin(), rects->end(), finite))
            std::abort();
    }
    if (!std::isfinite(message.regions.row) || !std::isfinite(message.regions.mainLeft) ||
        !std::isfinite(message.regions.topbarBottom))
        std::abort();
}

void checkAddress(FuzzedDataProvider& input, int port) {
    const std::string url = input.ConsumeRandomLengthString(512);
    // Text that does not parse skips these checks, but portOf and the decisions below still get
    // it.
    if (const auto parts = parseURL(url)) {
        if (parts->port && (*parts->port < 0 || *parts->port > 65535))
            std::abort();
        if (parts->scheme.empty())
            std::abort();
    }
    const int base = portOf(url);
    if (base < 0 || base > 65535)
        std::abort();
    const bool app = isAppURL(url, port);
    if (isAppRoute(url, port) && !app)
        std::abort();
    // With a port of 0 or less, no address may count as the app's own.
    if (app && (port <= 0 || portOf(url) != port))
        std::abort();

    NavigationActionFacts action;
    action.url = url;
    action.linkClicked = input.ConsumeBool();
    action.formSubmission = input.ConsumeBool();
    action.method = input.ConsumeBool() ? "GET" : "POST";
    const ActionDecision decision = navigationActionDecision(action, port);
    if (app && decision != ActionDecision::allow)
        std::abort();

    ResponseFacts response;
    response.url = url;
    response.mainFrameMainResource = input.ConsumeBool();
    response.mainWebView = input.ConsumeBool();
    // Left unset when the flag is false, so a response without the header is tried as well as one
    // with it.
    if (input.ConsumeBool())
        response.contentDisposition = input.ConsumeRandomLengthString(64);
    response.canShowMimeType = input.ConsumeBool();
    if (app &&
        navigationResponseDecision(response, port) == ResponseDecision::ignoreAndOpenWithSystem)
        std::abort();

    const NewWindowDecision window = newWindowDecision(url, port);
    // The empty check comes before front(), which must not be called on an empty string.
    if (window.kind == NewWindowDecision::Kind::showRoute &&
        (!isAppRoute(url, port) || window.route.empty() || window.route.front() != '#'))
        std::abort();
    if (app && window.kind == NewWindowDecision::Kind::openWithSystem)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // A fixed port gives generated addresses a better chance to match it; the range from -1 to
    // 70000 reaches past both ends of the valid ports. A provider that has run out of bytes yields
    // false and the lowest value, so an empty input tests port -1.
    const int port = input.ConsumeBool() ? 8123 : input.ConsumeIntegralInRange(-1, 70000);
    // Both checks draw from the same provider, so adding or moving a Consume call can change what
    // the bytes of a saved input mean for whatever is drawn after it.
    checkMessage(input, port);
    checkAddress(input, port);
    return 0;
}
