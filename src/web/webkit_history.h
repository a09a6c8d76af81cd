// PageHistory's view of a WebKitWebView: its back-forward list and URI.
#pragma once

#include "web/page_history.h"

// NOLINTNEXTLINE(bugprone-reserved-identifier): WebKit's own struct tag
typedef struct _WebKitWebView WebKitWebView;

namespace larkspire::web {

class WebKitHistory final : public PageHistory::HistoryView {
  public:
    explicit WebKitHistory(WebKitWebView* view) : view_(view) {}
    std::optional<std::string> itemURL(PageHistory::Direction direction) const override;
    std::optional<std::string> currentURL() const override;
    void step(PageHistory::Direction direction) override;

  private:
    WebKitWebView* view_;
};

}  // namespace larkspire::web
