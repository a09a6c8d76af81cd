// Back and Forward on a web view, restricted to the entries of the page it
// shows. The backend's interface is one document whose screens are fragment
// routes, so history may only step between entries of that same document;
// an entry of another document (path, query, host or port) is never reached.
#pragma once

#include <optional>
#include <string>

namespace larkspire::web::PageHistory {

enum class Direction { back, forward };

// The web view as history sees it (WebKit's back-forward list in the app).
class HistoryView {
  public:
    virtual ~HistoryView() = default;
    // The URL of the back or forward item; nothing when there is no such item.
    virtual std::optional<std::string> itemURL(Direction direction) const = 0;
    virtual std::optional<std::string> currentURL() const = 0;
    virtual void step(Direction direction) = 0;
};

// Whether two URLs denote the same page: scheme and host compared without
// case, ports, paths ("" and "/index.html" count as "/") and queries (absent
// counts as empty) compared as written; the fragment is not compared.
bool samePage(const std::optional<std::string>& a, const std::optional<std::string>& b);

std::optional<std::string> item(const HistoryView& view, Direction direction);
// The item exists and is the same page as the current URL.
bool canGo(const HistoryView& view, Direction direction);
// Steps when canGo holds and answers whether it did.
bool go(HistoryView& view, Direction direction);

}  // namespace larkspire::web::PageHistory
