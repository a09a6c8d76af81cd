#include "import/gtk_import_ui.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "core/advanced_config.h"
#include "core/backend.h"
#include "core/bundle_paths.h"
#include "import/import_io.h"

namespace larkspire::import {

namespace {

constexpr int kPanelWidth = 460;
constexpr int kPanelHeight = 132;

GtkWindow* toGtk(core::NativeWindow* window) {
    return reinterpret_cast<GtkWindow*>(window);
}

// One shown alert: what its answer needs until the dialog is gone.
struct AlertState {
    ImportUI::AlertAnswer answer;
    std::optional<std::size_t> escapeButton;
    // The drop-down inside the dialog, which owns it; null when the alert offers no choices.
    GtkWidget* choices = nullptr;
    bool answered = false;
};

// Ends an alert in a fixed order: read the drop-down, move the answer out, destroy the dialog,
// call the answer. The drop-down and the state go with the dialog, so nothing may be read from
// them after the destroy.
void answerAlert(GtkWidget* dialog, AlertState* state, int response) {
    if (state->answered)
        return;
    // Set before the destroy, so a further response from the closing dialog cannot answer a second
    // time.
    state->answered = true;
    std::optional<std::size_t> choice;
    if (state->choices) {
        const int active = gtk_combo_box_get_active(GTK_COMBO_BOX(state->choices));
        // GTK reports -1 when no row is active; that counts as the first choice.
        choice = static_cast<std::size_t>(std::max(active, 0));
    }
    ImportUI::AlertAnswer answer = std::move(state->answer);
    gtk_widget_destroy(dialog);  // frees state
    if (answer)
        answer(response, choice);
}

}  // namespace

// --- the progress panel ----------------------------------------------------

ImportProgressPanel::ImportProgressPanel(GtkWindow* parent) : parent_(parent) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    // GTK holds its own reference to a toplevel and drops it on destroy. This one keeps window_
    // valid until the destructor's unref.
    g_object_ref_sink(window_);
    gtk_window_set_title(window_, "导入终端版数据");
    gtk_window_set_resizable(window_, FALSE);
    gtk_window_set_deletable(window_, FALSE);
    gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_skip_taskbar_hint(window_, TRUE);
    gtk_window_set_default_size(window_, kPanelWidth, kPanelHeight);
    if (parent_) {
        // GObject writes null into parent_ when the parent is finalized. The registration points
        // into this object, so the destructor has to take it back.
        g_object_add_weak_pointer(G_OBJECT(parent_), reinterpret_cast<gpointer*>(&parent_));
        gtk_window_set_transient_for(window_, parent_);
    }
    // The window manager's close does nothing: the panel ends with the import.
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);

    GtkWidget* content = gtk_fixed_new();
    gtk_widget_set_size_request(content, kPanelWidth, kPanelHeight);
    label_ = gtk_label_new("");
    gtk_label_set_ellipsize(GTK_LABEL(label_), PANGO_ELLIPSIZE_MIDDLE);
    // With a natural width of one character the label takes its width from the 420 requested
    // below, and a long path is cut in the middle instead of widening the panel.
    gtk_label_set_max_width_chars(GTK_LABEL(label_), 1);
    gtk_label_set_xalign(GTK_LABEL(label_), 0.0f);
    gtk_label_set_single_line_mode(GTK_LABEL(label_), TRUE);
    gtk_widget_set_size_request(label_, 420, 20);
    bar_ = gtk_progress_bar_new();
    gtk_widget_set_size_request(bar_, 420, 20);
    gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(bar_), 0.1);
    cancelButton_ = gtk_button_new_with_label("取消");
    gtk_widget_set_size_request(cancelButton_, 92, 32);
    // Positions measured from the top (the panel's layout is given from the bottom).
    gtk_fixed_put(GTK_FIXED(content), label_, 20, kPanelHeight - 86 - 20);
    // The bar's top is 132 - 58 - 20 = 54; by the same sum the label starts at 26 and the button
    // at 86.
    gtk_fixed_put(GTK_FIXED(content), bar_, 20, kPanelHeight - 58 - 20);
    gtk_fixed_put(GTK_FIXED(content), cancelButton_, 350, kPanelHeight - 14 - 32);
    gtk_container_add(GTK_CONTAINER(window_), content);
    g_signal_connect(cancelButton_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                         static_cast<ImportProgressPanel*>(self)->cancel();
                     }),
                     this);
    // Escape clicks the cancel button, so key and mouse share one handler. While the button is
    // disabled the key is still consumed and does nothing.
    g_signal_connect(window_, "key-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer self) -> gboolean {
                         auto* panel = static_cast<ImportProgressPanel*>(self);
                         if (event->keyval != GDK_KEY_Escape)
                             return FALSE;
                         if (gtk_widget_is_sensitive(panel->cancelButton_))
                             gtk_button_clicked(GTK_BUTTON(panel->cancelButton_));
                         return TRUE;
                     }),
                     this);
    gtk_widget_show_all(content);
    // The starting look: no text, a pulsing bar and an enabled cancel button.
    update("", std::nullopt, true);
}

// The timer stops first because its callback holds the bar's raw pointer. The weak pointer and the
// handlers that carry this object go next, and the widgets last, so no callback can reach a panel
// that is half gone.
ImportProgressPanel::~ImportProgressPanel() {
    pulse_.stop();
    if (parent_)
        g_object_remove_weak_pointer(G_OBJECT(parent_), reinterpret_cast<gpointer*>(&parent_));
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(cancelButton_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
}

// A fraction gives a bar filled to that share, no fraction a bar that pulses every 100 ms. The
// text and the cancel button are set on each call, whichever kind of bar is shown.
void ImportProgressPanel::update(const std::string& text,
                                 std::optional<double> fraction,
                                 bool cancellable) {
    gtk_label_set_text(GTK_LABEL(label_), text.c_str());  // plain text, never markup
    if (fraction) {
        pulse_.stop();
        indeterminate_ = false;
        // A count that overshoots, such as 12 of 10 giving 1.2, shows as a full bar.
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), std::clamp(*fraction, 0.0, 1.0));
    } else if (!indeterminate_ || !pulse_.isRunning()) {
        // Repeated calls without a fraction skip this branch and leave the running pulse alone.
        // The timer is checked as well because indeterminate_ starts out true before any pulse
        // runs, and stays true after close() has stopped it.
        indeterminate_ = true;
        gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar_));
        pulse_.startRepeating(std::chrono::milliseconds(100),
                              [bar = bar_] { gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar)); });
    }
    gtk_widget_set_sensitive(cancelButton_, cancellable ? TRUE : FALSE);
}

void ImportProgressPanel::show() {
    if (parent_ && gtk_widget_get_visible(GTK_WIDGET(parent_))) {
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(parent_, &x, &y);
        gtk_window_get_size(parent_, &width, &height);
        // Centres the panel over its parent by hand: a parent at x 100 that is 1000 wide puts it
        // at 100 + 500 - 230 = 370.
        gtk_window_move(window_, x + width / 2 - kPanelWidth / 2,
                        y + height / 2 - kPanelHeight / 2);
    } else {
        gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    }
    gtk_window_present(window_);
}

// Hides the window but keeps the widgets, which the destructor destroys. Stopping the pulse keeps
// the timer from waking for a bar that is out of sight.
void ImportProgressPanel::close() {
    pulse_.stop();
    gtk_widget_hide(GTK_WIDGET(window_));
}

// Changes nothing on the panel itself. Whoever set onCancel decides what stops and whether the
// button is disabled afterwards.
void ImportProgressPanel::cancel() {
    if (onCancel)
        onCancel();
}

// --- alerts and the folder chooser --------------------------------------

GtkImportUI::GtkImportUI(std::function<core::NativeWindow*()> mainWindow)
    : mainWindow_(std::move(mainWindow)) {}

// Asked anew for each dialog, so no window pointer is kept between them. Null gives a dialog
// without a parent.
GtkWindow* GtkImportUI::mainWindow() const {
    return mainWindow_ ? toGtk(mainWindow_()) : nullptr;
}

// Shows the alert and returns at once. Buttons get the responses kFirstButton, kFirstButton + 1
// and so on in the order given, and the answer receives that number together with the chosen row,
// if there is a drop-down.
void GtkImportUI::runAlert(const ImportAlert& alert, AlertAnswer answer) {
    GtkWindow* parent = mainWindow();
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, GTK_DIALOG_MODAL,
        alert.style == ImportAlert::Style::warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
        GTK_BUTTONS_NONE, "%s", alert.title.c_str());
    // Both texts pass through "%s", so a percent sign in a path or message is printed and not
    // taken as a format.
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "");
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(),
                              kFirstButton + static_cast<int>(i));
    }
    if (!alert.buttons.empty())
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), kFirstButton);

    // The dialog owns the state from the next call on: GObject deletes it along with the dialog.
    auto* state = new AlertState{std::move(answer), alert.escapeButton, nullptr, false};
    g_object_set_data_full(
        G_OBJECT(dialog), "larkspire-alert", state,
        +[](gpointer p) { delete static_cast<AlertState*>(p); });
    if (!alert.choices.empty()) {
        GtkWidget* popup = gtk_combo_box_text_new();
        for (const std::string& choice : alert.choices) {
            gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(popup), choice.c_str());
        }
        gtk_combo_box_set_active(GTK_COMBO_BOX(popup), 0);
        gtk_widget_set_size_request(popup, 420, 26);
        gtk_box_pack_start(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))),
                           popup, FALSE, FALSE, 0);
        state->choices = popup;
    }
    // Escape and the close box answer only when a button is named for them.
    g_signal_connect(
        dialog, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
            auto* s =
                static_cast<AlertState*>(g_object_get_data(G_OBJECT(widget), "larkspire-alert"));
            // escapeButton is an index: 1 is answered as kFirstButton + 1, just as a click on the
            // second button would be.
            if (s && s->escapeButton)
                answerAlert(widget, s, kFirstButton + static_cast<int>(*s->escapeButton));
            // TRUE keeps GTK from destroying the dialog on its own: either answerAlert has done
            // it, or the alert has to stay open.
            return TRUE;
        }),
        nullptr);
    g_signal_connect(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer) {
            // GtkDialog also turns a close into a response of its own, a negative number. Passing
            // it on would answer with something that is no button.
            if (response < kFirstButton)
                return;  // handled by delete-event
            auto* s = static_cast<AlertState*>(g_object_get_data(G_OBJECT(d), "larkspire-alert"));
            if (s)
                answerAlert(GTK_WIDGET(d), s, response);
        }),
        nullptr);
    gtk_widget_show_all(dialog);
    // Without this a drop-down could take the focus; now Enter or Space acts on the first button.
    if (GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), kFirstButton)) {
        gtk_widget_grab_focus(first);
    }
    gtk_window_present(GTK_WINDOW(dialog));
}

// Shows the chooser and returns at once. The answer gets the chosen folder, or nothing for any
// response other than accept, which covers the cancel button, Escape and the close box.
void GtkImportUI::pickFolder(const std::string& message,
                             const std::string& prompt,
                             std::function<void(std::optional<std::string>)> answer) {
    GtkWidget* chooser = gtk_file_chooser_dialog_new(
        "导入终端版数据", mainWindow(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消",
        GTK_RESPONSE_CANCEL, prompt.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    // The answer is a file system path, which a remote folder may not have.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    GtkWidget* text = gtk_label_new(message.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
    gtk_file_chooser_set_extra_widget(GTK_FILE_CHOOSER(chooser), text);
    gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    // A GTK handler carries a single pointer, so the function lives on the heap and is deleted
    // with the chooser.
    auto* callback = new std::function<void(std::optional<std::string>)>(std::move(answer));
    g_object_set_data_full(
        G_OBJECT(chooser), "larkspire-answer", callback, +[](gpointer p) {
            delete static_cast<std::function<void(std::optional<std::string>)>*>(p);
        });
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer) {
                         auto* cb = static_cast<std::function<void(std::optional<std::string>)>*>(
                             g_object_get_data(G_OBJECT(d), "larkspire-answer"));
                         std::optional<std::string> path;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             // The name can be null even after accept, and the answer is then the
                             // same as for a cancel. The string belongs to the caller, hence
                             // g_free.
                             if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                                 path = name;
                                 g_free(name);
                             }
                         }
                         // Moved out before the destroy, which deletes the stored function.
                         std::function<void(std::optional<std::string>)> answer =
                             cb ? std::move(*cb) : nullptr;
                         gtk_widget_destroy(GTK_WIDGET(d));
                         if (answer)
                             answer(path);
                     }),
                     nullptr);
    gtk_widget_show_all(chooser);
    gtk_window_present(GTK_WINDOW(chooser));
}

std::unique_ptr<ImportProgressView> GtkImportUI::makePanel(core::NativeWindow* parent) {
    return std::make_unique<ImportProgressPanel>(toGtk(parent));
}

std::unique_ptr<ImportCoordinator> makeImportCoordinator(bool firstRun,
                                                         std::filesystem::path dataDir,
                                                         ImportCoordinator::Hooks hooks) {
    ImportCoordinator::Setup setup;
    setup.python = core::BundlePaths::python();
    setup.pythonEnvironment = core::Backend::pythonEnvironment();
    setup.envTemplate = core::AdvancedConfig::templateIn(core::BundlePaths::resources());
    setup.ui = std::make_shared<GtkImportUI>(hooks.window);
    setup.makeWorkDir = makeImportWorkDir;
    return std::make_unique<ImportCoordinator>(firstRun, std::move(dataDir), std::move(hooks),
                                               std::move(setup));
}

}  // namespace larkspire::import
