// The test display used as a user uses it: keys sent to a window, menu items
// found by their labels, dialogs found among the visible top-level windows,
// read by their texts and answered by clicking one of their buttons.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace larkspire::testing {

// The primary text of a message dialog ("" for other windows).
inline std::string dialogMessage(GtkWindow* window) {
    if (!GTK_IS_MESSAGE_DIALOG(window))
        return {};
    gchar* text = nullptr;
    g_object_get(window, "text", &text, nullptr);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

// The secondary text of a message dialog ("" for other windows).
inline std::string dialogInformative(GtkWindow* window) {
    if (!GTK_IS_MESSAGE_DIALOG(window))
        return {};
    gchar* text = nullptr;
    g_object_get(window, "secondary-text", &text, nullptr);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

// The newest visible dialog (message dialog or file chooser), or none.
inline GtkWindow* visibleDialog() {
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it; it = it->next) {
        if ((GTK_IS_MESSAGE_DIALOG(it->data) || GTK_IS_FILE_CHOOSER_DIALOG(it->data)) &&
            gtk_widget_get_visible(GTK_WIDGET(it->data)))
            found = GTK_WINDOW(it->data);
    }
    g_list_free(windows);
    return found;
}

// The newest dialog (shown or not) whose window title is title, or none.
inline GtkWidget* dialogTitled(const std::string& title) {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (GTK_IS_DIALOG(window) && gtk_window_get_title(window) &&
            title == gtk_window_get_title(window)) {
            found = GTK_WIDGET(window);
        }
    }
    g_list_free(windows);
    return found;
}

inline bool isToplevelVisible(GtkWindow* window) {
    bool visible = false;
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it; it = it->next) {
        if (it->data == window && gtk_widget_get_visible(GTK_WIDGET(window)))
            visible = true;
    }
    g_list_free(windows);
    return visible;
}

// The dialog's buttons: the alerts' 1000, 1001, … in order, then a file
// chooser's cancel and accept.
inline std::vector<GtkButton*> buttonsOf(GtkWindow* dialog) {
    std::vector<int> responses;
    for (int response = 1000; response < 1010; ++response)
        responses.push_back(response);
    responses.insert(responses.end(), {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT, GTK_RESPONSE_OK});
    std::vector<GtkButton*> buttons;
    for (int response : responses) {
        GtkWidget* widget = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
        if (widget && GTK_IS_BUTTON(widget) && gtk_widget_get_visible(widget))
            buttons.push_back(GTK_BUTTON(widget));
    }
    return buttons;
}

inline std::vector<std::string> dialogButtons(GtkWindow* dialog) {
    std::vector<std::string> labels;
    for (GtkButton* button : buttonsOf(dialog)) {
        const char* label = gtk_button_get_label(button);
        labels.emplace_back(label ? label : "");
    }
    return labels;
}

// Clicks the dialog's button with this label; false when it has none.
inline bool clickDialogButton(GtkWindow* dialog, const std::string& label) {
    for (GtkButton* button : buttonsOf(dialog)) {
        const char* text = gtk_button_get_label(button);
        if (text && label == text) {
            gtk_button_clicked(button);
            return true;
        }
    }
    return false;
}

// The first text entry inside a widget.
inline GtkEntry* entryIn(GtkWidget* widget) {
    if (GTK_IS_ENTRY(widget))
        return GTK_ENTRY(widget);
    if (!GTK_IS_CONTAINER(widget))
        return nullptr;
    GtkEntry* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* it = children; it && !found; it = it->next)
        found = entryIn(GTK_WIDGET(it->data));
    g_list_free(children);
    return found;
}

// The menu item with this label in a menu shell or its submenus.
inline GtkWidget* menuItemLabelled(GtkWidget* shell, const std::string& label) {
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* it = children; it && !found; it = it->next) {
        GtkWidget* child = GTK_WIDGET(it->data);
        if (!GTK_IS_MENU_ITEM(child))
            continue;
        const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(child));
        if (text && label == text)
            found = child;
        else if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(child)))
            found = menuItemLabelled(submenu, label);
    }
    g_list_free(children);
    return found;
}

// The texts of every label inside a widget, in the order of the tree.
inline void collectLabels(GtkWidget* widget, std::vector<std::string>& out) {
    if (GTK_IS_LABEL(widget)) {
        out.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
        return;
    }
    if (!GTK_IS_CONTAINER(widget))
        return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* it = children; it; it = it->next)
        collectLabels(GTK_WIDGET(it->data), out);
    g_list_free(children);
}

inline std::vector<std::string> labelTexts(GtkWidget* widget) {
    std::vector<std::string> texts;
    collectLabels(widget, texts);
    return texts;
}

// The text on the clipboard, waited for.
inline std::string clipboardText() {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

// A key event delivered to a window as the display would deliver it.
inline void sendKey(GtkWidget* window, GdkEventType type, guint keyval, GdkModifierType state) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->key.keyval = keyval;
    event->key.state = state;
    event->key.time = GDK_CURRENT_TIME;
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                          keyval, &keys, &count) &&
        count > 0)
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
    gtk_main_do_event(event);
    gdk_event_free(event);
}

// A press and release of a key alone (Alt, F10, Escape).
inline void tapKey(GtkWidget* window, guint keyval, GdkModifierType releaseState) {
    sendKey(window, GDK_KEY_PRESS, keyval, GdkModifierType(0));
    sendKey(window, GDK_KEY_RELEASE, keyval, releaseState);
}

}  // namespace larkspire::testing
