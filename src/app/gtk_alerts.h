// The GTK alert presenter: GtkMessageDialog, buttons answering 1000, 1001, …
// in order, the first the default. An application-modal alert is a modal
// dialog (transient for the main window when there is one); a sheet is a
// dialog transient for its window and modal only within its own window group.
#pragma once

#include <memory>
#include <vector>

#include "core/alerts.h"

// NOLINTBEGIN(bugprone-reserved-identifier): the C libraries' own struct tags
typedef struct _GtkWindow GtkWindow;
// NOLINTEND(bugprone-reserved-identifier)

namespace larkspire::app {

class GtkAlertPresenter final : public core::AlertPresenter {
  public:
    GtkAlertPresenter() = default;

    // The window that application-modal alerts stay above, when there is one.
    void setMainWindow(GtkWindow* window) { mainWindow_ = window; }

    void runModal(const core::AlertSpec& content, Answer answer) override;
    std::shared_ptr<core::SheetHandle> showSheet(const core::AlertSpec& content,
                                                 core::NativeWindow* parent,
                                                 Answer answer) override;

    // The update alerts' rule for a sheet: the window is visible, not
    // minimised, and no dialog of ours is attached to it.
    static bool acceptsSheet(core::NativeWindow* window);
    // Brings the application to the front: the main window when it is shown.
    void activate();
    // Ends every application-modal alert still up, each answering kAbortResponse.
    void abortModal();

    static GtkWindow* gtkWindow(core::NativeWindow* window) {
        return reinterpret_cast<GtkWindow*>(window);
    }
    static core::NativeWindow* nativeWindow(GtkWindow* window) {
        return reinterpret_cast<core::NativeWindow*>(window);
    }

  private:
    GtkWindow* mainWindow_ = nullptr;
    std::vector<std::weak_ptr<core::SheetHandle>> modals_;
};

}  // namespace larkspire::app
