// The GTK dialogs and progress panel of the import on a real display (the
// suite runs these under Xvfb), driven by synthesized key presses.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

#include "import/gtk_import_ui.h"
#include "platform/main_queue.h"

// Caches of fontconfig, cairo and pango that GTK fills when it lays out text
// and keeps until the process ends.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT
    // LeakSanitizer looks this function up by its C name, so it needs C linkage and must keep that
    // name.
    return "leak:libfontconfig.so\nleak:libcairo.so\nleak:libpango\nleak:libharfbuzz.so\n";
}

namespace larkspire::import {
namespace {

using namespace std::chrono_literals;

// Lets the main loop work for a while. Showing, layout and answers happen there, so a test that
// looked at a window without pumping first would see its old state.
void pump(std::chrono::milliseconds time = 100ms) {
    platform::MainQueue::runFor(time);
}

// A key press and release as the window system would deliver them.
void sendKey(GtkWidget* widget, guint keyval) {
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    // A key value such as Escape has to be mapped to a keycode of the current keymap. n stays 0
    // when no key produces it, and the event then carries keycode 0.
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        // gdk_event_free drops the reference that the event holds on its window, so one is taken
        // here. Without it each key would cost the widget's window a reference.
        event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.keyval = keyval;
        event->key.hardware_keycode = n > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
        // GTK expects a key event to name its device and warns about one that does not; the seat's
        // keyboard fills that place.
        gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
        // Hands the event straight to GTK's dispatcher, so no window manager has to give the
        // window the keyboard focus first.
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    g_free(keys);
    pump(50ms);
}

// Returns the visible message dialog, or null when there is none, which is how the tests see that
// a dialog has closed. With several visible, the last in the list wins.
GtkWidget* shownDialog() {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next) {
        if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            found = GTK_WIDGET(l->data);
    }
    // Frees the list alone; the windows in it still belong to GTK.
    g_list_free(windows);
    return found;
}

class ImportGtk : public ::testing::Test {
  protected:
    void SetUp() override {
        // gtk_init_check reports a missing display where gtk_init would end the process. A skip in
        // SetUp also keeps the test body from running.
        if (!gtk_init_check(nullptr, nullptr))
            GTEST_SKIP() << "no display (these tests run under xvfb-run)";
        platform::MainQueue::bindToCurrentThread();
    }
};

TEST_F(ImportGtk, ProgressPanel) {
    ImportProgressPanel panel(nullptr);
    int cancels = 0;
    panel.onCancel = [&] { ++cancels; };
    // The tags in the text are deliberate: the label has to show them as written and not read them
    // as markup.
    panel.update("正在读取 <b>终端版</b> 的数据…", std::nullopt, true);
    panel.show();
    pump(300ms);
    ASSERT_TRUE(gtk_widget_get_visible(GTK_WIDGET(panel.window())));
    EXPECT_STREQ(gtk_window_get_title(panel.window()), "导入终端版数据");
    EXPECT_FALSE(gtk_window_get_resizable(panel.window()));
    EXPECT_FALSE(gtk_window_get_deletable(panel.window()));
    int width = 0, height = 0;
    gtk_window_get_size(panel.window(), &width, &height);
    EXPECT_EQ(width, 460);
    EXPECT_EQ(height, 132);
    // Plain text, truncated in the middle.
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(panel.label())), "正在读取 <b>终端版</b> 的数据…");
    EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(panel.label())));
    EXPECT_EQ(gtk_label_get_ellipsize(GTK_LABEL(panel.label())), PANGO_ELLIPSIZE_MIDDLE);
    GtkAllocation label{};
    gtk_widget_get_allocation(panel.label(), &label);
    // 40 less than the window's 460.
    EXPECT_EQ(label.width, 420);
    EXPECT_TRUE(panel.indeterminate());

    // A fraction makes the bar determinate, clamped to 0…1.
    panel.update("复制", 1.7, true);
    EXPECT_FALSE(panel.indeterminate());
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(panel.bar())), 1.0);
    panel.update("复制", -0.5, true);
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(panel.bar())), 0.0);
    panel.update("复制", 0.25, true);
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(panel.bar())), 0.25);
    panel.update("复制", std::nullopt, true);
    EXPECT_TRUE(panel.indeterminate());

    // Escape cancels while cancellable, like the button; not afterwards.
    sendKey(GTK_WIDGET(panel.window()), GDK_KEY_Escape);
    EXPECT_EQ(cancels, 1);
    // The button and Escape must reach the same callback, so the count goes from 1 to 2.
    gtk_button_clicked(GTK_BUTTON(panel.cancelButton()));
    EXPECT_EQ(cancels, 2);
    // The last argument withdraws the right to cancel: the button goes insensitive, and Escape
    // must leave the count at 2.
    panel.update("正在切换到导入的数据…", std::nullopt, false);
    EXPECT_FALSE(gtk_widget_is_sensitive(panel.cancelButton()));
    sendKey(GTK_WIDGET(panel.window()), GDK_KEY_Escape);
    EXPECT_EQ(cancels, 2);
    panel.close();
    pump();
    // close hides the window, but the panel still owns it, so it can be asked about here.
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(panel.window())));
}

TEST_F(ImportGtk, PanelIsCentredOverItsParent) {
    GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(parent), 900, 700);
    gtk_window_move(GTK_WINDOW(parent), 100, 80);
    gtk_widget_show(parent);
    pump(300ms);
    {
        // The inner scope ends this panel before the parent is destroyed further down.
        ImportProgressPanel panel(GTK_WINDOW(parent));
        panel.show();
        pump(300ms);
        EXPECT_EQ(gtk_window_get_transient_for(panel.window()), GTK_WINDOW(parent));
        int px = 0, py = 0, pw = 0, ph = 0, x = 0, y = 0;
        // Place and size are read back because a window manager need not grant exactly what was
        // asked for.
        gtk_window_get_position(GTK_WINDOW(parent), &px, &py);
        gtk_window_get_size(GTK_WINDOW(parent), &pw, &ph);
        gtk_window_get_position(panel.window(), &x, &y);
        // 230 and 66 are half the panel's 460 and 132. A 900 by 700 parent at 100, 80 puts the
        // panel at 100 + 450 - 230 = 320 and 80 + 350 - 66 = 364. The tolerance of 2 allows for
        // rounding.
        EXPECT_NEAR(x, px + pw / 2 - 230, 2);
        EXPECT_NEAR(y, py + ph / 2 - 66, 2);
    }
    // A parent that goes away first leaves the panel without one.
    ImportProgressPanel orphan(GTK_WINDOW(parent));
    // The panel already exists but has not been shown, so it must notice the loss of its parent
    // before show.
    gtk_widget_destroy(parent);
    orphan.show();
    pump();
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(orphan.window())));
}

TEST_F(ImportGtk, DialogSequenceByKeys) {
    GtkImportUI ui;
    // One entry per answered dialog. The size tells whether a key press produced an answer at all.
    std::vector<std::pair<int, std::optional<std::size_t>>> answers;
    auto record = [&](int response, std::optional<std::size_t> choice) {
        answers.emplace_back(response, choice);
    };

    // Escape answers the button named for it.
    ui.runAlert({ImportAlert::Style::informational,
                 "导入终端版数据",
                 "<b>不是标记</b>",
                 {"导入", "取消"},
                 1,
                 {}},
                record);
    // runAlert does not wait for the answer: the dialog appears, and record is later called, while
    // the loop is pumped.
    pump(300ms);
    GtkWidget* dialog = shownDialog();
    ASSERT_NE(dialog, nullptr);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    // Had the text been read as markup, the label would return it without the tags and the
    // comparison would fail.
    bool literal = false;
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* l = children; l; l = l->next) {
        if (GTK_IS_LABEL(l->data))
            literal |= std::string(gtk_label_get_text(GTK_LABEL(l->data))) == "<b>不是标记</b>";
    }
    g_list_free(children);
    EXPECT_TRUE(literal);
    sendKey(dialog, GDK_KEY_Escape);
    pump(200ms);
    ASSERT_EQ(answers.size(), 1u);
    // The alert named index 1 for Escape, which is the second button.
    EXPECT_EQ(answers[0].first, kSecondButton);
    EXPECT_EQ(shownDialog(), nullptr);

    // Without a named button Escape does nothing; Return takes the first.
    ui.runAlert({ImportAlert::Style::warning,
                 "替换桌面版现有的数据？",
                 "…",
                 {"取消", "替换"},
                 std::nullopt,
                 {}},
                record);
    pump(300ms);
    dialog = shownDialog();
    ASSERT_NE(dialog, nullptr);
    sendKey(dialog, GDK_KEY_Escape);
    pump(200ms);
    EXPECT_EQ(answers.size(), 1u);
    // The same dialog must still be open, not a new one in its place.
    ASSERT_EQ(shownDialog(), dialog);
    sendKey(dialog, GDK_KEY_Return);
    pump(200ms);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].first, kFirstButton);

    // The choice pop-up: its selected item comes with the answer.
    ui.runAlert({ImportAlert::Style::informational,
                 "导入终端版数据",
                 "找到 3 个",
                 {"继续", "选择其他文件夹…", "取消"},
                 2,
                 {"a", "b", "c"}},
                record);
    pump(300ms);
    dialog = shownDialog();
    ASSERT_NE(dialog, nullptr);
    GtkWidget* combo = nullptr;
    children = gtk_container_get_children(
        GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))));
    for (GList* l = children; l; l = l->next) {
        if (GTK_IS_COMBO_BOX(l->data))
            combo = GTK_WIDGET(l->data);
    }
    g_list_free(children);
    ASSERT_NE(combo, nullptr);
    // The first item is selected from the start, so an answer without touching the pop-up would
    // still have a choice.
    EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(combo)), 0);
    int w = 0, h = 0;
    gtk_widget_get_size_request(combo, &w, &h);
    EXPECT_EQ(w, 420);
    EXPECT_EQ(h, 26);
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 2);
    GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), kFirstButton);
    // Moves the focus to the first button, so that Return goes to it and not to the pop-up.
    gtk_widget_grab_focus(first);
    sendKey(dialog, GDK_KEY_Return);
    pump(200ms);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[2].first, kFirstButton);
    // Index 2 is the item selected above, "c", counted from 0.
    EXPECT_EQ(answers[2].second, 2u);
}

}  // namespace
}  // namespace larkspire::import
