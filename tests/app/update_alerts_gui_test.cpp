// What the update controller needs of the GTK alert presenter, on the display:
// the release-notes view, the sheet rule and ending the modal alerts.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/gtk_alerts.h"
#include "platform/child_process.h"
#include "platform/main_queue.h"
#include "support/gtk_input.h"

namespace larkspire::app {
namespace {

using namespace std::chrono_literals;

using larkspire::testing::dialogTitled;

GtkWidget* findOfType(GtkWidget* widget, GType type) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type))
        return widget;
    if (!GTK_IS_CONTAINER(widget))
        return nullptr;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* item = children; item && !found; item = item->next)
        found = findOfType(GTK_WIDGET(item->data), type);
    g_list_free(children);
    return found;
}

class UpdateAlertsGuiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!platform::environmentValue("DISPLAY"))
            GTEST_SKIP() << "needs a display (xvfb-run)";
        platform::MainQueue::bindToCurrentThread();
        gtk_init(nullptr, nullptr);
        parent = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_widget_show(GTK_WIDGET(parent));
        presenter.setMainWindow(parent);
    }
    void TearDown() override {
        if (parent)
            gtk_widget_destroy(GTK_WIDGET(parent));
    }
    core::AlertSpec content(const std::string& title) {
        return {
            core::AlertSpec::Style::informational, title, "正文", {"好", "以后再说"}, std::nullopt};
    }

    GtkWindow* parent = nullptr;
    GtkAlertPresenter presenter;
    std::vector<int> answers;
};

TEST_F(UpdateAlertsGuiTest, ReleaseNotesShowInAReadOnlySelectableScroller) {
    core::AlertSpec withNotes = content("notes-dialog");
    withNotes.releaseNotes = "发布于 2026-12-18\n\n修复若干问题";
    presenter.runModal(withNotes, [this](int r) { answers.push_back(r); });
    presenter.runModal(content("plain-dialog"), [this](int r) { answers.push_back(r); });
    platform::MainQueue::runFor(100ms);

    GtkWidget* dialog = dialogTitled("notes-dialog");
    ASSERT_NE(dialog, nullptr);
    GtkWidget* scroller = findOfType(dialog, GTK_TYPE_SCROLLED_WINDOW);
    ASSERT_NE(scroller, nullptr);
    int width = 0, height = 0;
    gtk_widget_get_size_request(scroller, &width, &height);
    EXPECT_EQ(width, 420);
    EXPECT_EQ(height, 180);
    EXPECT_EQ(gtk_scrolled_window_get_shadow_type(GTK_SCROLLED_WINDOW(scroller)), GTK_SHADOW_IN);
    GtkPolicyType horizontal, vertical;
    gtk_scrolled_window_get_policy(GTK_SCROLLED_WINDOW(scroller), &horizontal, &vertical);
    EXPECT_EQ(horizontal, GTK_POLICY_NEVER);
    EXPECT_NE(vertical, GTK_POLICY_NEVER);

    GtkWidget* view = findOfType(scroller, GTK_TYPE_TEXT_VIEW);
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(view));
    EXPECT_FALSE(gtk_text_view_get_editable(GTK_TEXT_VIEW(view)));
    EXPECT_EQ(gtk_text_view_get_left_margin(GTK_TEXT_VIEW(view)), 6);
    EXPECT_EQ(gtk_text_view_get_top_margin(GTK_TEXT_VIEW(view)), 6);
    EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(view)), "更新说明");
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    EXPECT_STREQ(text, "发布于 2026-12-18\n\n修复若干问题");
    // Selectable: a selection can be made in the read-only text.
    gtk_text_buffer_select_range(buffer, &start, &end);
    EXPECT_TRUE(gtk_text_buffer_get_has_selection(buffer));
    g_free(text);
    PangoFontDescription* font = nullptr;
    gtk_style_context_get(gtk_widget_get_style_context(view), GTK_STATE_FLAG_NORMAL, "font", &font,
                          nullptr);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(pango_font_description_get_size(font), 12 * PANGO_SCALE);
    pango_font_description_free(font);

    EXPECT_EQ(findOfType(dialogTitled("plain-dialog"), GTK_TYPE_TEXT_VIEW), nullptr);
    presenter.abortModal();
}

TEST_F(UpdateAlertsGuiTest, WindowTakesASheetOnlyWhenShownAndFree) {
    core::NativeWindow* window = GtkAlertPresenter::nativeWindow(parent);
    EXPECT_TRUE(GtkAlertPresenter::acceptsSheet(window));
    EXPECT_FALSE(GtkAlertPresenter::acceptsSheet(nullptr));

    auto sheet = presenter.showSheet(content("sheet-dialog"), window,
                                     [this](int r) { answers.push_back(r); });
    platform::MainQueue::runFor(50ms);
    EXPECT_FALSE(GtkAlertPresenter::acceptsSheet(window));
    sheet->end();
    platform::MainQueue::runFor(50ms);
    EXPECT_TRUE(GtkAlertPresenter::acceptsSheet(window));

    gtk_widget_hide(GTK_WIDGET(parent));
    EXPECT_FALSE(GtkAlertPresenter::acceptsSheet(window));
}

TEST_F(UpdateAlertsGuiTest, AbortModalEndsEveryModalAlertButNotSheets) {
    presenter.runModal(content("modal-one"), [this](int r) { answers.push_back(r); });
    presenter.runModal(content("modal-two"), [this](int r) { answers.push_back(r); });
    auto sheet =
        presenter.showSheet(content("sheet-stays"), GtkAlertPresenter::nativeWindow(parent),
                            [this](int r) { answers.push_back(r + 1); });
    platform::MainQueue::runFor(50ms);
    presenter.abortModal();
    platform::MainQueue::runFor(50ms);
    EXPECT_EQ(answers, (std::vector<int>{core::kAbortResponse, core::kAbortResponse}));
    EXPECT_EQ(dialogTitled("modal-one"), nullptr);
    EXPECT_EQ(dialogTitled("modal-two"), nullptr);
    EXPECT_TRUE(sheet->isShown());
    sheet->end();
}

}  // namespace
}  // namespace larkspire::app
