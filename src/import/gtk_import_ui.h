// The GTK side of the import: its alerts, folder chooser and progress panel.
// Links GTK; the import logic knows it only as ImportUI.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "import/import_coordinator.h"
#include "import/import_ui.h"
#include "platform/main_queue.h"

namespace larkspire::import {

// The progress panel: 460 x 132, titled "导入终端版数据", with no close,
// minimise or resize control; a middle-truncating label, a bar and "取消"
// (also Escape while it is enabled).
class ImportProgressPanel final : public ImportProgressView {
  public:
    explicit ImportProgressPanel(GtkWindow* parent);
    ~ImportProgressPanel() override;
    ImportProgressPanel(const ImportProgressPanel&) = delete;
    ImportProgressPanel& operator=(const ImportProgressPanel&) = delete;

    void update(const std::string& text, std::optional<double> fraction, bool cancellable) override;
    void show() override;
    void close() override;
    // The cancel button's action.
    void cancel();

    GtkWindow* window() const { return window_; }
    GtkWidget* label() const { return label_; }
    GtkWidget* bar() const { return bar_; }
    GtkWidget* cancelButton() const { return cancelButton_; }
    bool indeterminate() const { return indeterminate_; }

  private:
    GtkWindow* window_ = nullptr;
    GtkWidget* label_ = nullptr;
    GtkWidget* bar_ = nullptr;
    GtkWidget* cancelButton_ = nullptr;
    GtkWindow* parent_ = nullptr;  // weak: cleared when the parent goes
    bool indeterminate_ = true;
    platform::Timer pulse_;
};

class GtkImportUI final : public ImportUI {
  public:
    // mainWindow: the window alerts stay above (none when absent).
    explicit GtkImportUI(std::function<core::NativeWindow*()> mainWindow = nullptr);

    void runAlert(const ImportAlert& alert, AlertAnswer answer) override;
    void pickFolder(const std::string& message,
                    const std::string& prompt,
                    std::function<void(std::optional<std::string>)> answer) override;
    std::unique_ptr<ImportProgressView> makePanel(core::NativeWindow* parent) override;

  private:
    GtkWindow* mainWindow() const;
    std::function<core::NativeWindow*()> mainWindow_;
};

// The coordinator as the application runs it: the bundle's Python with the
// backend's Python environment, the advanced-configuration template of the
// bundle, and the GTK dialogs (over the hooks' main window).
std::unique_ptr<ImportCoordinator> makeImportCoordinator(bool firstRun,
                                                         std::filesystem::path dataDir,
                                                         ImportCoordinator::Hooks hooks);

}  // namespace larkspire::import
