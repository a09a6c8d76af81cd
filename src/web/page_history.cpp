/*
 * Decides whether history may step by comparing the URL of the neighbouring item with the current
 * one. go asks canGo, which asks samePage, and only a match reaches the view's step. Nothing is
 * cached, so each call judges the view as it stands.
 */
#include "web/page_history.h"

#include "web/web_policy.h"

namespace larkspire::web::PageHistory {

namespace {

std::string normalisedPath(const std::string& path) {
    if (path.empty() || path == "/index.html")
        return "/";
    return path;
}

}  // namespace

// A missing or unparsable URL matches nothing, not even another missing one, so canGo refuses the
// step in that case.
bool samePage(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b)
        return false;
    const std::optional<URLParts> left = parseURL(*a);
    const std::optional<URLParts> right = parseURL(*b);
    if (!left || !right)
        return false;
    // An empty host is an absent one; the same rule holds for both sides.
    return lowercased(left->scheme) == lowercased(right->scheme) &&
           lowercased(left->host) == lowercased(right->host) && left->port == right->port &&
           normalisedPath(left->path) == normalisedPath(right->path) &&
           left->query.value_or("") == right->query.value_or("");
}

std::optional<std::string> item(const HistoryView& view, Direction direction) {
    return view.itemURL(direction);
}

bool canGo(const HistoryView& view, Direction direction) {
    const std::optional<std::string> target = item(view, direction);
    return target && samePage(target, view.currentURL());
}

bool go(HistoryView& view, Direction direction) {
    if (!canGo(view, direction))
        return false;
    view.step(direction);
    return true;
}

}  // namespace larkspire::web::PageHistory
