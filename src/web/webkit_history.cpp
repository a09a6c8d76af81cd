/*
 * Reads the neighbouring and current addresses of a web view from WebKit at each call, keeping no
 * copy of the history, and moves the view one step back or forward on request.
 */
#include "web/webkit_history.h"

#include <webkit2/webkit2.h>

namespace larkspire::web {

std::optional<std::string> WebKitHistory::itemURL(PageHistory::Direction direction) const {
    if (!view_)
        return std::nullopt;
    WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(view_);
    WebKitBackForwardListItem* entry = direction == PageHistory::Direction::back
                                           ? webkit_back_forward_list_get_back_item(list)
                                           : webkit_back_forward_list_get_forward_item(list);
    if (!entry)
        return std::nullopt;
    const char* uri = webkit_back_forward_list_item_get_uri(entry);
    // An entry without an address gives an empty string, because no value at all already means
    // that there is no entry in that direction.
    return uri ? std::optional<std::string>(uri) : std::optional<std::string>(std::string());
}

std::optional<std::string> WebKitHistory::currentURL() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    if (!uri)
        return std::nullopt;
    // The text belongs to WebKit, so the caller gets a copy.
    return std::string(uri);
}

void WebKitHistory::step(PageHistory::Direction direction) {
    if (direction == PageHistory::Direction::back)
        webkit_web_view_go_back(view_);
    else
        webkit_web_view_go_forward(view_);
}

}  // namespace larkspire::web
