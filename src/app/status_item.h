// The status-bar item: an AyatanaAppIndicator (StatusNotifierItem) with a
// GtkMenu built from statusMenuModel(). Without a tray host the item is simply
// not shown. The application delegate writes the state line; the item also
// refreshes when the backend launches or exits.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/status_menu_model.h"
#include "core/app_ui.h"

// NOLINTBEGIN(bugprone-reserved-identifier): the C libraries' own struct tags
typedef struct _GtkWidget GtkWidget;
typedef struct _AppIndicator AppIndicator;
// NOLINTEND(bugprone-reserved-identifier)

namespace larkspire::app {

class StatusItemController final : public core::StateLine {
  public:
    StatusItemController(std::optional<std::string> dataDirLabel,
                         std::function<bool()> backendRunning);
    StatusItemController(const StatusItemController&) = delete;
    StatusItemController& operator=(const StatusItemController&) = delete;
    ~StatusItemController() override;

    std::function<void()> onOpen;
    std::function<void()> onRestart;
    std::function<void()> onQuit;

    void setStateText(const std::string& text) override;
    std::string stateText() const override { return stateText_; }
    // Re-reads the backend's state (its launch and exit).
    void refresh();

    // The menu as it stands (tests).
    GtkWidget* menu() const { return menu_; }
    const std::vector<StatusMenuEntry>& entries() const { return entries_; }
    std::string title() const;
    // The icon's name and the folder it is looked up in, as the panel gets them.
    std::string iconName() const;
    std::string iconThemePath() const;

  private:
    void rebuild();

    std::optional<std::string> dataDirLabel_;
    std::function<bool()> backendRunning_;
    std::string stateText_ = kInitialStateText;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    std::vector<StatusMenuEntry> entries_;
    std::vector<GtkWidget*> items_;
};

}  // namespace larkspire::app
