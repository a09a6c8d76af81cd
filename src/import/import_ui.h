// What the import coordinator shows: application-modal alerts (one with a
// pop-up of choices), the folder chooser and the progress panel. The GTK
// implementation lives in the import UI library; tests drive the coordinator
// with a recording fake. Every answer arrives later, on the main thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace larkspire::core {
struct NativeWindow;  // a GtkWindow in the application
}

namespace larkspire::import {

// Responses of alert buttons, in the order the buttons were added.
inline constexpr int kFirstButton = 1000;
inline constexpr int kSecondButton = 1001;
inline constexpr int kThirdButton = 1002;

struct ImportAlert {
    enum class Style { informational, warning };
    Style style = Style::informational;
    std::string title;
    std::string text;
    std::vector<std::string> buttons;  // the first is the default (Return)
    // The button that Escape answers; none when Escape does nothing.
    std::optional<std::size_t> escapeButton;
    // Items of a pop-up shown under the text (420 x 26); none when empty.
    std::vector<std::string> choices;
    bool operator==(const ImportAlert&) const = default;
};

// The panel shown while the import program works.
class ImportProgressView {
  public:
    virtual ~ImportProgressView() = default;
    // With a fraction the bar is determinate (clamped to 0…1); without, it is
    // indeterminate. The cancel button (and Escape) works only while
    // cancellable.
    virtual void update(const std::string& text,
                        std::optional<double> fraction,
                        bool cancellable) = 0;
    // Centres the panel over its parent when that is visible, else on the
    // screen, and brings it to the front.
    virtual void show() = 0;
    virtual void close() = 0;

    std::function<void()> onCancel;
};

class ImportUI {
  public:
    // The response of the button (1000, 1001, …) and the selected pop-up item
    // (none when the alert had no choices or none is selected).
    using AlertAnswer = std::function<void(int response, std::optional<std::size_t> choice)>;

    virtual ~ImportUI() = default;
    virtual void runAlert(const ImportAlert& alert, AlertAnswer answer) = 0;
    // A folder chooser (folders only, one at a time); the chosen path, or
    // nothing when dismissed.
    virtual void pickFolder(const std::string& message,
                            const std::string& prompt,
                            std::function<void(std::optional<std::string>)> answer) = 0;
    virtual std::unique_ptr<ImportProgressView> makePanel(core::NativeWindow* parent) = 0;
};

}  // namespace larkspire::import
