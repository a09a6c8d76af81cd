// The main menu on GTK: a GtkMenuBar per window built from mainMenu(), with
// the key equivalents as accelerators that are active at all times. In the
// main window the bar stays hidden (the page fills the window) until Alt or
// F10 reveals it, and it hides again after use; extra windows show it.
//
// Items are enabled by validateMenuItem() when a menu opens and on refresh();
// every activation, by click or key, validates again before it acts. The
// edit items act on the focused widget of the active window: a web view gets
// WebKit's editing command, an entry or text view its clipboard signal.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "app/menu_model.h"

// NOLINTBEGIN(bugprone-reserved-identifier): the C libraries' own struct tags
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkAccelGroup GtkAccelGroup;
// NOLINTEND(bugprone-reserved-identifier)

namespace larkspire::app {

struct MenuHandlers {
    // The application's state for validation, at the moment of asking.
    std::function<MenuState()> state;
    // Runs an action of the application (everything but the edit and window items).
    std::function<void(MenuAction action, int tag)> perform;
};

class GtkMainMenu {
  public:
    explicit GtkMainMenu(MenuHandlers handlers);
    GtkMainMenu(const GtkMainMenu&) = delete;
    GtkMainMenu& operator=(const GtkMainMenu&) = delete;
    ~GtkMainMenu();

    // Gives the window a menu bar above its content and the accelerators.
    // autoHide: hidden until Alt or F10 (the main window).
    void attach(GtkWindow* window, bool autoHide);
    void detach(GtkWindow* window);
    // Validates every item of every window again.
    void refresh();

    // The bar of a window (tests).
    GtkWidget* menuBar(GtkWindow* window) const;
    // Runs an item as its accelerator would (validation first); false when disabled.
    bool activate(MenuAction action, int tag, GtkWindow* window);

    struct Attached;

  private:
    MenuHandlers handlers_;
    std::vector<std::unique_ptr<Attached>> windows_;
};

// The window-system part of an action on the focused widget or active
// window; false when the action is not one of them.
bool performWindowAction(MenuAction action, GtkWindow* window);

}  // namespace larkspire::app
