/*
 * Builds a menu bar and accelerator group for each attached window and routes clicks and keys
 * through one path. attach() makes an ItemBinding per leaf item; menu clicks and accelerators both
 * hand it to activate(), which validates, tries performWindowAction(), and passes what is left to
 * handlers_.perform. Each window's widgets, key handler ids and Alt state sit in an Attached owned
 * by windows_, and the GTK callbacks hold raw pointers to it. The key handlers and the bar's
 * deactivate signal show and hide an auto-hiding bar, while refresh() copies validation results to
 * the visible items.
 */
#include "app/gtk_main_menu.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>

namespace larkspire::app {

// Callback data for one menu item. GTK keeps the raw pointer, so it is allocated on the heap and
// its address survives growth of the vector that owns it.
struct ItemBinding {
    GtkMainMenu* menu = nullptr;
    GtkWindow* window = nullptr;
    GtkWidget* widget = nullptr;  // null for a hidden item
    MenuAction action = MenuAction::none;
    int tag = 0;
};

// Everything kept for one window. Signal handlers receive its address as data, so it must stay put
// until detach() disconnects them.
struct GtkMainMenu::Attached {
    GtkWindow* window = nullptr;
    GtkWidget* bar = nullptr;
    // Holds the reference from gtk_accel_group_new(), which detach() gives back.
    GtkAccelGroup* accel = nullptr;
    bool autoHide = false;
    // True from an Alt press until the next press of another key or the Alt release, so that only
    // Alt tapped alone toggles the bar.
    bool altArmed = false;
    std::vector<std::unique_ptr<ItemBinding>> items;
    gulong keyPress = 0;
    gulong keyRelease = 0;
};

namespace {

// Decides what never reaches handlers_.perform. An action listed here without its own case in
// performWindowAction() is treated as an edit action.
bool isWindowAction(MenuAction action) {
    switch (action) {
        case MenuAction::undo:
        case MenuAction::redo:
        case MenuAction::cut:
        case MenuAction::copy:
        case MenuAction::paste:
        case MenuAction::selectAll:
        case MenuAction::performClose:
        case MenuAction::performMiniaturize:
        case MenuAction::performZoom:
            return true;
        default:
            return false;
    }
}

// Has a command for the six edit actions only; editFocused() passes the result straight to WebKit,
// so it must be called with one of those.
const char* webKitCommand(MenuAction action) {
    switch (action) {
        case MenuAction::undo:
            return WEBKIT_EDITING_COMMAND_UNDO;
        case MenuAction::redo:
            return WEBKIT_EDITING_COMMAND_REDO;
        case MenuAction::cut:
            return WEBKIT_EDITING_COMMAND_CUT;
        case MenuAction::copy:
            return WEBKIT_EDITING_COMMAND_COPY;
        case MenuAction::paste:
            return WEBKIT_EDITING_COMMAND_PASTE;
        case MenuAction::selectAll:
            return WEBKIT_EDITING_COMMAND_SELECT_ALL;
        default:
            return nullptr;
    }
}

// Tries the focused widget from the most specific kind to the most general: web view, editable,
// then any widget that has a matching clipboard signal. Returns false if there is no focus or
// nothing fits.
bool editFocused(MenuAction action, GtkWindow* window) {
    GtkWidget* focus = window ? gtk_window_get_focus(window) : nullptr;
    if (!focus)
        return false;
    if (WEBKIT_IS_WEB_VIEW(focus)) {
        webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), webKitCommand(action));
        return true;
    }
    if (GTK_IS_EDITABLE(focus)) {
        GtkEditable* editable = GTK_EDITABLE(focus);
        switch (action) {
            case MenuAction::cut:
                gtk_editable_cut_clipboard(editable);
                return true;
            case MenuAction::copy:
                gtk_editable_copy_clipboard(editable);
                return true;
            case MenuAction::paste:
                gtk_editable_paste_clipboard(editable);
                return true;
            case MenuAction::selectAll:
                // An end of -1 means the end of the text, so this selects everything.
                gtk_editable_select_region(editable, 0, -1);
                return true;
            default:
                return false;  // GtkEntry keeps no undo history
        }
    }
    const char* signal = nullptr;
    switch (action) {
        case MenuAction::cut:
            signal = "cut-clipboard";
            break;
        case MenuAction::copy:
            signal = "copy-clipboard";
            break;
        case MenuAction::paste:
            signal = "paste-clipboard";
            break;
        default:
            break;
    }
    // The lookup also finds inherited signals and gives 0 for an unknown name, which keeps the
    // emit from being tried on a widget without that signal.
    if (signal && g_signal_lookup(signal, G_OBJECT_TYPE(focus)) != 0) {
        g_signal_emit_by_name(focus, signal);
        return true;
    }
    if (action == MenuAction::selectAll && GTK_IS_TEXT_VIEW(focus)) {
        // The argument TRUE selects; FALSE would clear the selection.
        g_signal_emit_by_name(focus, "select-all", TRUE);
        return true;
    }
    return false;
}

}  // namespace

bool performWindowAction(MenuAction action, GtkWindow* window) {
    if (!isWindowAction(action))
        return false;
    // Still reports the action as handled, so activate() does not pass a window action to the
    // application when there is no window.
    if (!window)
        return true;
    switch (action) {
        case MenuAction::performClose:
            gtk_window_close(window);
            return true;
        case MenuAction::performMiniaturize:
            gtk_window_iconify(window);
            return true;
        case MenuAction::performZoom:
            if (gtk_window_is_maximized(window))
                gtk_window_unmaximize(window);
            else
                gtk_window_maximize(window);
            return true;
        default:
            // The result is dropped on purpose of the contract: an edit action with no suitable
            // focus does nothing but still counts as handled.
            editFocused(action, window);
            return true;
    }
}

GtkMainMenu::GtkMainMenu(MenuHandlers handlers) : handlers_(std::move(handlers)) {}

GtkMainMenu::~GtkMainMenu() {
    // detach() erases one entry per call, which is what ends this loop.
    while (!windows_.empty())
        detach(windows_.back()->window);
}

bool GtkMainMenu::activate(MenuAction action, int tag, GtkWindow* window) {
    // State is read afresh on every activation, since an accelerator can fire without a menu
    // having been opened and refreshed. Without a state handler a default MenuState is validated.
    const MenuState state = handlers_.state ? handlers_.state() : MenuState{};
    if (!validateMenuItem(action, tag, state).enabled)
        return false;
    if (performWindowAction(action, window))
        return true;
    if (handlers_.perform)
        handlers_.perform(action, tag);
    // True means the item was enabled, even if no perform handler is set.
    return true;
}

namespace {

void hideBar(GtkMainMenu::Attached& attached) {
    if (attached.autoHide)
        gtk_widget_hide(attached.bar);
}

// The bar is shown before the selection starts keyboard navigation in it; TRUE makes the selection
// skip insensitive entries.
void revealBar(GtkMainMenu::Attached& attached) {
    gtk_widget_show(attached.bar);
    gtk_menu_shell_select_first(GTK_MENU_SHELL(attached.bar), TRUE);
}

// Runs before the window's own key handling, so returning FALSE leaves the key to accelerators and
// the focused widget. Alt+F, for example, arms on Alt and disarms on F, so releasing Alt then does
// nothing.
gboolean onKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* attached = static_cast<GtkMainMenu::Attached*>(data);
    const guint key = event->keyval;
    if (key == GDK_KEY_Alt_L || key == GDK_KEY_Alt_R) {
        attached->altArmed = true;
        return FALSE;
    }
    attached->altArmed = false;
    // The mask drops lock keys such as Caps Lock, so F10 still works with them on, while Shift+F10
    // or Ctrl+F10 passes through.
    if (key == GDK_KEY_F10 && (event->state & gtk_accelerator_get_default_mod_mask()) == 0) {
        revealBar(*attached);
        return TRUE;
    }
    return FALSE;
}

gboolean onKeyRelease(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* attached = static_cast<GtkMainMenu::Attached*>(data);
    const guint key = event->keyval;
    if ((key == GDK_KEY_Alt_L || key == GDK_KEY_Alt_R) && attached->altArmed) {
        attached->altArmed = false;
        // A second Alt tap closes an auto-hiding bar by deactivating it, which leads to
        // onBarDeactivate(). A permanent bar is never hidden, so there Alt just selects its first
        // entry.
        if (attached->autoHide && gtk_widget_get_visible(attached->bar))
            gtk_menu_shell_deactivate(GTK_MENU_SHELL(attached->bar));
        else
            revealBar(*attached);
        return TRUE;
    }
    return FALSE;
}

// Hides an auto-hiding bar again once its menus are finished with, whether an item was chosen or
// the menu was dismissed.
void onBarDeactivate(GtkMenuShell*, gpointer data) {
    hideBar(*static_cast<GtkMainMenu::Attached*>(data));
}

}  // namespace

void GtkMainMenu::attach(GtkWindow* window, bool autoHide) {
    auto attached = std::make_unique<Attached>();
    attached->window = window;
    attached->autoHide = autoHide;
    attached->accel = gtk_accel_group_new();
    gtk_window_add_accel_group(window, attached->accel);
    attached->bar = gtk_menu_bar_new();

    // Captures the local unique_ptr by reference, so it may only be called before attached is
    // moved into windows_.
    auto bind = [this, &attached, window](const MenuItemSpec& entry, GtkWidget* widget) {
        auto binding = std::make_unique<ItemBinding>();
        binding->menu = this;
        binding->window = window;
        binding->widget = widget;
        binding->action = entry.action;
        binding->tag = entry.tag;
        ItemBinding* raw = binding.get();
        if (widget) {
            g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                                 auto* b = static_cast<ItemBinding*>(data);
                                 b->menu->activate(b->action, b->tag, b->window);
                             }),
                             raw);
        }
        // The accelerator is connected even when widget is null, which is how hidden items stay
        // reachable by key.
        if (!entry.accelerator.empty()) {
            guint key = 0;
            GdkModifierType mods{};
            // Splits the text into key and modifiers: "<Control>c" gives the key c with the
            // Control mask.
            gtk_accelerator_parse(entry.accelerator.c_str(), &key, &mods);
            GClosure* closure = g_cclosure_new(
                G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
                    auto* b = static_cast<ItemBinding*>(data);
                    b->menu->activate(b->action, b->tag, b->window);
                    // Consumes the key even when activate() refused a disabled item, so it does
                    // not go on to the focused widget.
                    return TRUE;
                }),
                raw, nullptr);
            gtk_accel_group_connect(attached->accel, key, mods, GTK_ACCEL_VISIBLE, closure);
            if (widget) {
                GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
                // This only displays the shortcut beside the title; the accelerator group above
                // does the triggering.
                if (GTK_IS_ACCEL_LABEL(label))
                    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
            }
        }
        attached->items.push_back(std::move(binding));
    };

    // A std::function rather than auto, because the lambda calls itself for nested submenus.
    std::function<void(GtkWidget*, const std::vector<MenuItemSpec>&)> fill =
        [&](GtkWidget* shell, const std::vector<MenuItemSpec>& items) {
            for (const MenuItemSpec& entry : items) {
                if (entry.isSeparator()) {
                    gtk_menu_shell_append(GTK_MENU_SHELL(shell), gtk_separator_menu_item_new());
                    continue;
                }
                if (entry.hidden) {
                    bind(entry, nullptr);
                    continue;
                }
                GtkWidget* widget = gtk_menu_item_new_with_label(entry.title.c_str());
                gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
                // An item that opens a submenu gets no binding, so it has no action or accelerator
                // of its own and refresh() leaves it alone.
                if (!entry.submenu.empty()) {
                    GtkWidget* submenu = gtk_menu_new();
                    fill(submenu, entry.submenu);
                    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
                    continue;
                }
                bind(entry, widget);
            }
        };
    for (const MenuSpec& menuSpec : mainMenu()) {
        GtkWidget* top = gtk_menu_item_new_with_label(menuSpec.title.c_str());
        GtkWidget* submenu = gtk_menu_new();
        fill(submenu, menuSpec.items);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), submenu);
        // Revalidates as the menu opens, so its items match the current state. The swapped
        // connection passes this as the callback's first argument.
        g_signal_connect_swapped(submenu, "show",
                                 G_CALLBACK(+[](GtkMainMenu* self) { self->refresh(); }), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(attached->bar), top);
    }
    gtk_widget_show_all(attached->bar);
    // Set after show_all, which would otherwise skip the bar and leave its items unshown. From
    // here a show_all on the window cannot reveal a hidden bar.
    gtk_widget_set_no_show_all(attached->bar, TRUE);
    if (autoHide)
        gtk_widget_hide(attached->bar);

    // The bar goes above whatever the window shows.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(window));
    if (content) {
        // Removing the content drops the window's reference, which could destroy it; this one
        // keeps it alive until the box has taken its own. The window holds a single child, so the
        // content must leave before the box goes in.
        g_object_ref(content);
        gtk_container_remove(GTK_CONTAINER(window), content);
    }
    gtk_box_pack_start(GTK_BOX(box), attached->bar, FALSE, FALSE, 0);
    if (content) {
        gtk_box_pack_start(GTK_BOX(box), content, TRUE, TRUE, 0);
        g_object_unref(content);
    }
    // Shows the box alone, leaving the bar and the content with the visibility they already have.
    gtk_widget_show(box);
    gtk_container_add(GTK_CONTAINER(window), box);

    g_signal_connect(attached->bar, "deactivate", G_CALLBACK(onBarDeactivate), attached.get());
    attached->keyPress =
        g_signal_connect(window, "key-press-event", G_CALLBACK(onKeyPress), attached.get());
    attached->keyRelease =
        g_signal_connect(window, "key-release-event", G_CALLBACK(onKeyRelease), attached.get());
    // Moving the pointer leaves the Attached at the same address, so the handlers just connected
    // stay valid. refresh() walks windows_, so it has to come after this.
    windows_.push_back(std::move(attached));
    refresh();
}

void GtkMainMenu::detach(GtkWindow* window) {
    auto it = std::find_if(windows_.begin(), windows_.end(),
                           [window](const auto& a) { return a->window == window; });
    if (it == windows_.end())
        return;
    Attached& attached = **it;
    if (GTK_IS_WINDOW(window)) {
        // The key handlers carry the Attached as data, so they are disconnected before the erase
        // below frees it.
        g_signal_handler_disconnect(window, attached.keyPress);
        g_signal_handler_disconnect(window, attached.keyRelease);
        gtk_window_remove_accel_group(window, attached.accel);
        // Matched by data pointer because no id was kept for the deactivate handler.
        g_signal_handlers_disconnect_by_data(attached.bar, &attached);
    }
    g_object_unref(attached.accel);
    windows_.erase(it);
}

// Uses one state snapshot for the whole pass, so all windows agree with each other.
void GtkMainMenu::refresh() {
    const MenuState state = handlers_.state ? handlers_.state() : MenuState{};
    for (const auto& attached : windows_) {
        for (const auto& item : attached->items) {
            // A hidden item has no widget to update; activate() validates it when its key is
            // pressed.
            if (!item->widget)
                continue;
            const MenuItemState answer = validateMenuItem(item->action, item->tag, state);
            gtk_widget_set_sensitive(item->widget, answer.enabled);
            // Without a title in the answer the label stays as last set, so an item whose title
            // varies needs one in each answer.
            if (answer.title)
                gtk_menu_item_set_label(GTK_MENU_ITEM(item->widget), answer.title->c_str());
        }
    }
}

// Returns null for a window that is not attached. The widget still belongs to the window's
// hierarchy, so the caller must not unref it.
GtkWidget* GtkMainMenu::menuBar(GtkWindow* window) const {
    for (const auto& attached : windows_) {
        if (attached->window == window)
            return attached->bar;
    }
    return nullptr;
}

}  // namespace larkspire::app
