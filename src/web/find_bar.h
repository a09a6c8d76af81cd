// The find bar of a window's web view on WebKitFindController: a search
// entry, previous, next, the match count and close. Its actions carry the
// menu's tags: 1 show, 2 next, 3 previous, 7 use the selection, 11 hide.
// The owner places it through frameForBar (in its host's coordinates, origin
// top left); without it the bar runs along the host's top.
#pragma once

#include <functional>
#include <string>

#include "web/web_policy.h"

// NOLINTBEGIN(bugprone-reserved-identifier): the C libraries' own struct tags
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkOverlay GtkOverlay;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitFindController WebKitFindController;
// NOLINTEND(bugprone-reserved-identifier)

namespace larkspire::web {

class FindBar {
  public:
    enum Action {
        showFindInterface = 1,
        nextMatch = 2,
        previousMatch = 3,
        setSearchString = 7,
        hideFindInterface = 11,
    };

    FindBar(WebKitWebView* webView, GtkOverlay* host);
    FindBar(const FindBar&) = delete;
    FindBar& operator=(const FindBar&) = delete;
    ~FindBar();

    void perform(int action);
    bool validate(int action) const;
    // The page changed (a load finished): search it afresh.
    void contentChanged();
    // Places the bar again (the owner's geometry changed).
    void layout();

    bool isVisible() const;
    double barHeight() const;
    std::string searchText() const;
    void setSearchText(const std::string& text);
    // The count line as shown ("" before a search).
    std::string statusText() const;
    unsigned matchCount() const { return matchCount_; }
    // How many answers of WebKit's search (found, counted, not found) arrived.
    int answersSeen() const { return answersSeen_; }
    GtkWidget* widget() const { return bar_; }

    std::function<Rect(double barHeight)> frameForBar;

  private:
    static int onChildPosition(GtkOverlay*, GtkWidget* child, void* allocation, void* self);
    static void onSearchChanged(GtkWidget*, void* self);
    static void onFound(WebKitFindController*, unsigned count, void* self);
    static void onFailed(WebKitFindController*, void* self);
    static void onCounted(WebKitFindController*, unsigned count, void* self);

    void search();
    void show();
    void hide();
    void setStatus(const std::string& text);
    void showCount();

    WebKitWebView* webView_;
    GtkOverlay* host_;
    GtkWidget* bar_ = nullptr;
    GtkWidget* entry_ = nullptr;
    GtkWidget* count_ = nullptr;
    unsigned matchCount_ = 0;
    int answersSeen_ = 0;
    // The count of matches for the current search text has arrived. The answers
    // to a search and to each step to the next or previous match carry a figure
    // of their own (often 1) and come in any order with it: they never replace it.
    bool counted_ = false;
    // The search itself has answered: any later figure is a step's, which is
    // no total even while the count is still on its way.
    bool searchAnswered_ = false;
};

}  // namespace larkspire::web
