#include "app/gtk_alerts.h"

#include <gtk/gtk.h>

#include <utility>

namespace larkspire::app {

namespace {

// One shown dialog. It answers once: from a button, from Escape or the close
// box when a button is named for them, or with kAbortResponse from end().
class DialogSheet final : public SheetHandle, public std::enable_shared_from_this<DialogSheet> {
  public:
    DialogSheet(GtkWidget* dialog,
                std::optional<std::size_t> cancelButton,
                AlertPresenter::Answer answer)
        : dialog_(dialog), cancelButton_(cancelButton), answer_(std::move(answer)) {}

    void attach() {
        // The dialog owns a reference to this object until it is answered.
        self_ = shared_from_this();
        g_signal_connect(dialog_, "response", G_CALLBACK(onResponse), this);
        g_signal_connect(dialog_, "delete-event", G_CALLBACK(onDelete), this);
    }

    bool isShown() const override { return dialog_ != nullptr; }
    void end() override { finish(kAbortResponse); }

  private:
    static void onResponse(GtkDialog*, int response, gpointer data) {
        auto* self = static_cast<DialogSheet*>(data);
        if (response >= kFirstButton) {
            self->finish(response);
        } else if (response == GTK_RESPONSE_DELETE_EVENT && self->cancelButton_) {
            self->finish(kFirstButton + static_cast<int>(*self->cancelButton_));
        }
        // Any other response (Escape without a cancel button) does nothing.
    }
    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<DialogSheet*>(data);
        if (self->cancelButton_)
            self->finish(kFirstButton + static_cast<int>(*self->cancelButton_));
        return TRUE;  // the dialog is destroyed by finish(), never by the close box
    }

    void finish(int response) {
        if (!dialog_)
            return;
        GtkWidget* dialog = std::exchange(dialog_, nullptr);
        g_signal_handlers_disconnect_by_data(dialog, this);
        gtk_widget_destroy(dialog);
        auto keepAlive = std::move(self_);
        auto answer = std::move(answer_);
        if (answer)
            answer(response);
    }

    GtkWidget* dialog_;
    std::optional<std::size_t> cancelButton_;
    AlertPresenter::Answer answer_;
    std::shared_ptr<DialogSheet> self_;
};

GtkWidget* makeDialog(const AlertSpec& content, GtkWindow* parent) {
    GtkMessageType type = GTK_MESSAGE_WARNING;
    if (content.style == AlertSpec::Style::critical)
        type = GTK_MESSAGE_ERROR;
    if (content.style == AlertSpec::Style::informational)
        type = GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                               GTK_BUTTONS_NONE, "%s", content.message.c_str());
    if (!content.informative.empty()) {
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                                 content.informative.c_str());
    }
    // The title names the alert for the window manager (and for tests that look for it).
    gtk_window_set_title(GTK_WINDOW(dialog), content.message.c_str());
    const std::vector<std::string> buttons =
        content.buttons.empty() ? std::vector<std::string>{"好"} : content.buttons;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(),
                              kFirstButton + static_cast<int>(i));
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), kFirstButton);
    return dialog;
}

}  // namespace

void GtkAlertPresenter::runModal(const AlertSpec& content, Answer answer) {
    GtkWindow* parent =
        mainWindow_ && gtk_widget_get_visible(GTK_WIDGET(mainWindow_)) ? mainWindow_ : nullptr;
    GtkWidget* dialog = makeDialog(content, parent);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    if (!parent)
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    auto sheet = std::make_shared<DialogSheet>(dialog, content.cancelButton, std::move(answer));
    sheet->attach();
    gtk_window_present(GTK_WINDOW(dialog));
}

std::shared_ptr<SheetHandle> GtkAlertPresenter::showSheet(const AlertSpec& content,
                                                          NativeWindow* parent,
                                                          Answer answer) {
    GtkWindow* window = gtkWindow(parent);
    GtkWidget* dialog = makeDialog(content, window);
    if (window) {
        // Modal within a group of its own: other windows stay usable.
        GtkWindowGroup* group = gtk_window_group_new();
        gtk_window_group_add_window(group, window);
        gtk_window_group_add_window(group, GTK_WINDOW(dialog));
        g_object_unref(group);
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
    }
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    auto sheet = std::make_shared<DialogSheet>(dialog, content.cancelButton, std::move(answer));
    sheet->attach();
    gtk_window_present(GTK_WINDOW(dialog));
    return sheet;
}

}  // namespace larkspire::app
