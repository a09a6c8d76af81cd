#include "web/find_bar.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>

#include "web/bundled_resources.h"
#include "web/bundled_style.h"

namespace larkspire::web {

namespace {

constexpr guint32 kFindOptions =
    WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;
constexpr guint kMaxMatches = 1000;

// Tells Pango to pick Chinese glyph forms for Han characters shared with other languages. The list
// takes over the inserted attribute and the label keeps its own reference to the list, so only the
// local reference is released.
void setChineseLanguage(GtkWidget* label) {
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes,
                           pango_attr_language_new(pango_language_from_string("zh-cn")));
    gtk_label_set_attributes(GTK_LABEL(label), attributes);
    pango_attr_list_unref(attributes);
}

GtkWidget* iconButton(const char* icon, const char* tooltip) {
    GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_MENU);
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    gtk_widget_set_tooltip_text(button, tooltip);
    // A click then leaves the keyboard focus in the entry, so the user can go on typing or press
    // Enter.
    gtk_widget_set_can_focus(button, FALSE);
    return button;
}

}  // namespace

FindBar::FindBar(WebKitWebView* webView, GtkOverlay* host) : webView_(webView), host_(host) {
    bar_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_set_no_show_all(bar_, TRUE);
    GtkStyleContext* style = gtk_widget_get_style_context(bar_);
    gtk_style_context_add_class(style, "larkspire-find-bar");
    GtkCssProvider* css = bundledStyle(webResources(), WebResource::findBarStyle);
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    entry_ = gtk_search_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry_), "在页面中查找");
    gtk_entry_set_width_chars(GTK_ENTRY(entry_), 28);
    count_ = gtk_label_new("");
    setChineseLanguage(count_);
    gtk_style_context_add_provider(gtk_widget_get_style_context(count_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    GtkWidget* previous = iconButton("go-up-symbolic", "上一个匹配");
    GtkWidget* next = iconButton("go-down-symbolic", "下一个匹配");
    GtkWidget* close = iconButton("window-close-symbolic", "关闭查找栏");
    gtk_box_pack_start(GTK_BOX(bar_), entry_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(bar_), previous, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(bar_), next, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(bar_), count_, FALSE, FALSE, 6);
    gtk_box_pack_end(GTK_BOX(bar_), close, FALSE, FALSE, 0);
    for (GtkWidget* child : {entry_, previous, next, count_, close})
        gtk_widget_show(child);

    g_signal_connect(entry_, "search-changed", G_CALLBACK(onSearchChanged), this);
    g_signal_connect_swapped(entry_, "activate",
                             G_CALLBACK(+[](FindBar* self) { self->perform(nextMatch); }), this);
    // Shift+Return steps back; the entry binds only the plain key.
    g_signal_connect(entry_, "key-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer self) -> gboolean {
                         const guint key = event->keyval;
                         const bool enter = key == GDK_KEY_Return || key == GDK_KEY_KP_Enter ||
                                            key == GDK_KEY_ISO_Enter;
                         const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
                         if (!enter || mods != GDK_SHIFT_MASK)
                             return FALSE;
                         static_cast<FindBar*>(self)->perform(previousMatch);
                         return TRUE;
                     }),
                     this);
    g_signal_connect_swapped(entry_, "next-match",
                             G_CALLBACK(+[](FindBar* self) { self->perform(nextMatch); }), this);
    g_signal_connect_swapped(entry_, "previous-match",
                             G_CALLBACK(+[](FindBar* self) { self->perform(previousMatch); }),
                             this);
    g_signal_connect_swapped(entry_, "stop-search",
                             G_CALLBACK(+[](FindBar* self) { self->perform(hideFindInterface); }),
                             this);
    g_signal_connect_swapped(previous, "clicked",
                             G_CALLBACK(+[](FindBar* self) { self->perform(previousMatch); }),
                             this);
    g_signal_connect_swapped(next, "clicked",
                             G_CALLBACK(+[](FindBar* self) { self->perform(nextMatch); }), this);
    g_signal_connect_swapped(close, "clicked",
                             G_CALLBACK(+[](FindBar* self) { self->perform(hideFindInterface); }),
                             this);

    WebKitFindController* finder = webkit_web_view_get_find_controller(webView_);
    g_signal_connect(finder, "found-text", G_CALLBACK(onFound), this);
    g_signal_connect(finder, "failed-to-find-text", G_CALLBACK(onFailed), this);
    g_signal_connect(finder, "counted-matches", G_CALLBACK(onCounted), this);

    // The frame of frameForBar as it is: an aligned bar would take only its
    // natural width of it.
    gtk_widget_set_halign(bar_, GTK_ALIGN_FILL);
    gtk_widget_set_valign(bar_, GTK_ALIGN_FILL);
    gtk_overlay_add_overlay(host_, bar_);
    // Just above the web view: every splash and the window buttons stay in front.
    gtk_overlay_reorder_overlay(host_, bar_, 0);
    g_signal_connect(host_, "get-child-position", G_CALLBACK(onChildPosition), this);
}

// The web view and the host must still be alive here, as both are reached through plain pointers.
// Disconnecting by data removes every handler that was given this object, so a late search answer
// or a new layout no longer calls into it.
FindBar::~FindBar() {
    g_signal_handlers_disconnect_by_data(host_, this);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_find_controller(webView_), this);
}

// FALSE for any other child leaves its placement to other handlers or to the overlay's default.
// For the bar, the natural height goes to frameForBar, and the returned frame is rounded to whole
// pixels: a width of 640.6 becomes 641.
int FindBar::onChildPosition(GtkOverlay* overlay, GtkWidget* child, void* allocation, void* self) {
    auto* bar = static_cast<FindBar*>(self);
    if (child != bar->bar_)
        return FALSE;
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_height(child, &minimum, &natural);
    const double height = natural;
    const int hostWidth = gtk_widget_get_allocated_width(GTK_WIDGET(overlay));
    Rect frame{0, 0, static_cast<double>(hostWidth), height};
    if (bar->frameForBar)
        frame = bar->frameForBar(height);
    auto* rect = static_cast<GtkAllocation*>(allocation);
    rect->x = static_cast<int>(std::lround(frame.x));
    rect->y = static_cast<int>(std::lround(frame.y));
    // A frame with a zero or negative size, as a very small window may give, still yields an
    // allocation of at least 1 pixel.
    rect->width = std::max(1, static_cast<int>(std::lround(frame.width)));
    rect->height = std::max(1, static_cast<int>(std::lround(frame.height)));
    return TRUE;
}

bool FindBar::isVisible() const {
    return gtk_widget_get_visible(bar_);
}

double FindBar::barHeight() const {
    if (!isVisible())
        return 0;
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_height(bar_, &minimum, &natural);
    return natural;
}

std::string FindBar::searchText() const {
    return gtk_entry_get_text(GTK_ENTRY(entry_));
}

void FindBar::setSearchText(const std::string& text) {
    gtk_entry_set_text(GTK_ENTRY(entry_), text.c_str());
    // The entry's "search-changed" signal comes only after a short delay, so the search is started
    // here at once.
    search();
}

std::string FindBar::statusText() const {
    return gtk_label_get_text(GTK_LABEL(count_));
}

void FindBar::setStatus(const std::string& text) {
    gtk_label_set_text(GTK_LABEL(count_), text.c_str());
}

// Next and previous depend on the text, not on the bar being visible: hide() leaves the text in
// the entry, so stepping stays possible with the bar closed. Unknown tags are refused.
bool FindBar::validate(int action) const {
    switch (action) {
        case showFindInterface:
        case setSearchString:
            return true;
        case nextMatch:
        case previousMatch:
            return !searchText().empty();
        case hideFindInterface:
            return isVisible();
        default:
            return false;
    }
}

void FindBar::perform(int action) {
    WebKitFindController* finder = webkit_web_view_get_find_controller(webView_);
    switch (action) {
        case showFindInterface:
            show();
            break;
        case nextMatch:
            if (searchText().empty()) {
                show();
            } else if (webkit_find_controller_get_search_text(finder)) {
                webkit_find_controller_search_next(finder);
            } else {
                search();
            }
            break;
        case previousMatch:
            if (searchText().empty()) {
                show();
            } else if (webkit_find_controller_get_search_text(finder)) {
                webkit_find_controller_search_previous(finder);
            } else {
                search();
            }
            break;
        case setSearchString: {
            // The page's selection becomes the search text.
            static const std::string script =
                pageScript(webResources(), WebResource::selectionText);
            webkit_web_view_evaluate_javascript(
                webView_, script.c_str(), -1, nullptr, nullptr, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                        WEBKIT_WEB_VIEW(source), result, nullptr);
                    if (!value)
                        return;
                    gchar* selection = jsc_value_to_string(value);
                    if (selection && *selection) {
                        auto* self = static_cast<FindBar*>(data);
                        self->show();
                        self->setSearchText(selection);
                    }
                    g_free(selection);
                    g_object_unref(value);
                },
                this);
            break;
        }
        case hideFindInterface:
            hide();
            break;
        default:
            break;
    }
}

void FindBar::show() {
    gtk_widget_show(bar_);
    gtk_widget_grab_focus(entry_);
    // The old text is selected as a whole, so typing replaces it while Enter repeats it.
    gtk_editable_select_region(GTK_EDITABLE(entry_), 0, -1);
    layout();
}

void FindBar::hide() {
    // Without this check, hiding an already hidden bar would still pull the keyboard focus to the
    // web view.
    if (!isVisible())
        return;
    // Ends the search in the page, so its highlights do not outlast the bar.
    webkit_find_controller_search_finish(webkit_web_view_get_find_controller(webView_));
    gtk_widget_hide(bar_);
    gtk_widget_grab_focus(GTK_WIDGET(webView_));
}

void FindBar::layout() {
    // The resize makes the overlay allocate its children again, which emits "get-child-position"
    // and so asks frameForBar for a fresh frame.
    gtk_widget_queue_resize(bar_);
}

void FindBar::contentChanged() {
    // The old page's matches are gone; a shown search runs on the new page.
    matchCount_ = 0;
    // A hidden bar does not search the new page, even if text is left in its entry; its status is
    // only cleared.
    if (isVisible() && !searchText().empty())
        search();
    else
        setStatus("");
}

void FindBar::onSearchChanged(GtkWidget*, void* self) {
    auto* bar = static_cast<FindBar*>(self);
    // The entry reports a text set from code once more, a moment later; that
    // text is searched already, and a second search would let a step's own
    // figure (arriving after it) stand in for the total.
    if (!bar->searchedText_.empty() && bar->searchText() == bar->searchedText_)
        return;
    bar->search();
}

void FindBar::search() {
    WebKitFindController* finder = webkit_web_view_get_find_controller(webView_);
    const std::string text = searchText();
    searchedText_ = text;
    if (text.empty()) {
        webkit_find_controller_search_finish(finder);
        matchCount_ = 0;
        setStatus("");
        return;
    }
    counted_ = false;
    searchAnswered_ = false;
    webkit_find_controller_search(finder, text.c_str(), kFindOptions, kMaxMatches);
    // The total, counted apart from the search that highlights and steps.
    webkit_find_controller_count_matches(finder, text.c_str(), kFindOptions, kMaxMatches);
}

void FindBar::showCount() {
    setStatus(matchCount_ == 1 ? "找到 1 处" : "找到 " + std::to_string(matchCount_) + " 处");
}

void FindBar::onFound(WebKitFindController*, unsigned count, void* self) {
    auto* bar = static_cast<FindBar*>(self);
    ++bar->answersSeen_;
    // Only the count of matches gives the total; until it comes, the search's own
    // figure stands in.
    if (!bar->counted_ && !bar->searchAnswered_)
        bar->matchCount_ = count;
    bar->searchAnswered_ = true;
    bar->showCount();
}

void FindBar::onCounted(WebKitFindController*, unsigned count, void* self) {
    auto* bar = static_cast<FindBar*>(self);
    ++bar->answersSeen_;
    // A count may still arrive after the entry was emptied; dropping it keeps the cleared status
    // blank. It has been added to answersSeen_ all the same.
    if (bar->searchText().empty())
        return;
    bar->matchCount_ = count;
    bar->counted_ = true;
    if (count == 0)
        bar->setStatus("没有找到");
    else
        bar->showCount();
}

void FindBar::onFailed(WebKitFindController*, void* self) {
    auto* bar = static_cast<FindBar*>(self);
    ++bar->answersSeen_;
    // Unlike onFound, this replaces even a total that has already arrived.
    bar->matchCount_ = 0;
    bar->setStatus("没有找到");
}

}  // namespace larkspire::web
