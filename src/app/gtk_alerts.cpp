#include "app/gtk_alerts.h"

#include <gtk/gtk.h>

#include <utility>

#include "app/app_resources.h"
#include "web/bundled_style.h"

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

    // Call once, right after make_shared: shared_from_this() needs an owning shared_ptr, so this
    // cannot be done in the constructor.
    void attach() {
        // The dialog owns a reference to this object until it is answered.
        self_ = shared_from_this();
        g_signal_connect(dialog_, "response", G_CALLBACK(onResponse), this);
        g_signal_connect(dialog_, "delete-event", G_CALLBACK(onDelete), this);
    }

    // Already false while the answer callback runs, because finish() clears dialog_ first.
    bool isShown() const override { return dialog_ != nullptr; }
    void end() override { finish(kAbortResponse); }

  private:
    static void onResponse(GtkDialog*, int response, gpointer data) {
        auto* self = static_cast<DialogSheet*>(data);
        if (response >= kFirstButton) {
            self->finish(response);
        } else if (response == GTK_RESPONSE_DELETE_EVENT && self->cancelButton_) {
            // The close box answers as the named button would: index 1 gives 1001.
            self->finish(kFirstButton + static_cast<int>(*self->cancelButton_));
        }
        // Any other response (Escape without a cancel button) does nothing.
    }
    // Without a cancel button the close box is ignored and the alert stays up.
    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<DialogSheet*>(data);
        if (self->cancelButton_)
            self->finish(kFirstButton + static_cast<int>(*self->cancelButton_));
        return TRUE;  // the dialog is destroyed by finish(), never by the close box
    }

    void finish(int response) {
        if (!dialog_)
            return;
        // Cleared before anything else, so a nested or second call returns above and the answer is
        // given once.
        GtkWidget* dialog = std::exchange(dialog_, nullptr);
        // Disconnected before the destroy, which could otherwise call back into this object.
        g_signal_handlers_disconnect_by_data(dialog, this);
        gtk_widget_destroy(dialog);
        // self_ may be the last reference; the local one keeps the object alive until this
        // function returns.
        auto keepAlive = std::move(self_);
        auto answer = std::move(answer_);
        // Last, because the callback may show another alert or drop the caller's handle.
        if (answer)
            answer(response);
    }

    GtkWidget* dialog_;
    std::optional<std::size_t> cancelButton_;
    AlertPresenter::Answer answer_;
    // A deliberate cycle from attach() until finish() breaks it.
    std::shared_ptr<DialogSheet> self_;
};

// A 420 × 180 bordered scroller below the text holding the notes: read-only but
// selectable, wrapped to the width, 6 px inset, the system font at 12 pt.
void addReleaseNotes(GtkMessageDialog* dialog, const std::string& notes) {
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                   GTK_POLICY_ALWAYS);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
    gtk_widget_set_size_request(scroller, 420, 180);

    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_left_margin(GTK_TEXT_VIEW(view), 6);
    gtk_text_view_set_right_margin(GTK_TEXT_VIEW(view), 6);
    gtk_text_view_set_top_margin(GTK_TEXT_VIEW(view), 6);
    gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(view), 6);
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), notes.c_str(), -1);

    GtkCssProvider* css = web::bundledStyle(appResources(), AppResource::updateNotesStyle);
    gtk_style_context_add_provider(gtk_widget_get_style_context(view), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    atk_object_set_name(gtk_widget_get_accessible(view), "更新说明");

    gtk_container_add(GTK_CONTAINER(scroller), view);
    gtk_widget_show_all(scroller);
    gtk_box_pack_start(GTK_BOX(gtk_message_dialog_get_message_area(dialog)), scroller, TRUE, TRUE,
                       0);
}

GtkWidget* makeDialog(const AlertSpec& content, GtkWindow* parent) {
    GtkMessageType type = GTK_MESSAGE_WARNING;
    if (content.style == AlertSpec::Style::critical)
        type = GTK_MESSAGE_ERROR;
    if (content.style == AlertSpec::Style::informational)
        type = GTK_MESSAGE_INFO;
    // The text goes in as an argument, so a percent sign in it is printed as it stands.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                               GTK_BUTTONS_NONE, "%s", content.message.c_str());
    if (!content.informative.empty()) {
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                                 content.informative.c_str());
    }
    // The title names the alert for the window manager (and for tests that look for it).
    gtk_window_set_title(GTK_WINDOW(dialog), content.message.c_str());
    // A dialog without buttons could not be answered by a click, so an empty list gets one.
    const std::vector<std::string> buttons =
        content.buttons.empty() ? std::vector<std::string>{"好"} : content.buttons;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(),
                              kFirstButton + static_cast<int>(i));
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), kFirstButton);
    if (content.releaseNotes)
        addReleaseNotes(GTK_MESSAGE_DIALOG(dialog), *content.releaseNotes);
    return dialog;
}

}  // namespace

// Starts the alert and returns at once; despite the name no nested main loop runs here.
void GtkAlertPresenter::runModal(const AlertSpec& content, Answer answer) {
    // A hidden main window cannot carry the dialog, which is then centred on the screen by itself.
    GtkWindow* parent =
        mainWindow_ && gtk_widget_get_visible(GTK_WIDGET(mainWindow_)) ? mainWindow_ : nullptr;
    GtkWidget* dialog = makeDialog(content, parent);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    if (!parent)
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    auto sheet = std::make_shared<DialogSheet>(dialog, content.cancelButton, std::move(answer));
    sheet->attach();
    // Answered alerts leave expired entries behind; they are swept out here.
    std::erase_if(modals_, [](const std::weak_ptr<SheetHandle>& m) { return m.expired(); });
    modals_.push_back(sheet);
    gtk_window_present(GTK_WINDOW(dialog));
}

bool GtkAlertPresenter::acceptsSheet(NativeWindow* native) {
    GtkWindow* window = gtkWindow(native);
    if (!window || !gtk_widget_get_visible(GTK_WIDGET(window)))
        return false;
    // The GdkWindow exists only once the window is realized, hence the null test.
    if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
        surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED)) {
        return false;
    }
    bool attached = false;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        auto* other = GTK_WINDOW(item->data);
        if (GTK_IS_DIALOG(other) && gtk_window_get_transient_for(other) == window &&
            gtk_widget_get_visible(GTK_WIDGET(other))) {
            attached = true;
        }
    }
    // Frees the list nodes; the windows in it carry no extra reference.
    g_list_free(toplevels);
    return !attached;
}

void GtkAlertPresenter::activate() {
    if (mainWindow_ && gtk_widget_get_visible(GTK_WIDGET(mainWindow_)))
        gtk_window_present(mainWindow_);
}

void GtkAlertPresenter::abortModal() {
    // end() answers, and an answer may show the next alert: end a copy.
    const auto modals = std::exchange(modals_, {});
    for (const auto& modal : modals) {
        // An alert answered in the meantime is gone or ignores end(); alerts shown by these
        // answers stay in the new list.
        if (auto shown = modal.lock())
            shown->end();
    }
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
        // The windows in the group keep it alive from here.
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
