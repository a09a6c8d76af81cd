// The one alert presenter of the program. Buttons answer 1000, 1001, … in the
// order added and the first is the default. Escape and the close box answer
// only when a button is named for them; otherwise they do nothing. A sheet
// ended from code answers kAbortResponse, never a button's answer.
//
// Every alert is answered asynchronously through its callback; the main loop,
// its timers and the main queue keep running while one is shown.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace larkspire::core {

constexpr int kFirstButton = 1000;
constexpr int kSecondButton = 1001;
constexpr int kThirdButton = 1002;
constexpr int kFourthButton = 1003;
constexpr int kAbortResponse = -1001;

struct AlertSpec {
    enum class Style { informational, warning, critical };
    Style style = Style::warning;
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;  // at least one; "好" when left empty
    // Index into buttons of the one that Escape and the close box answer.
    std::optional<std::size_t> cancelButton;
    // Release notes shown below the text in a scrolled, read-only but
    // selectable text view (named "更新说明" for assistive technology).
    std::optional<std::string> releaseNotes = std::nullopt;
};

// An opaque native window (a GtkWindow in the application).
struct NativeWindow;

// A shown sheet; end() closes it with kAbortResponse when it is still up.
class SheetHandle {
  public:
    virtual ~SheetHandle() = default;
    virtual bool isShown() const = 0;
    virtual void end() = 0;
};

class AlertPresenter {
  public:
    using Answer = std::function<void(int response)>;
    virtual ~AlertPresenter() = default;

    // An application-modal alert.
    virtual void runModal(const AlertSpec& content, Answer answer) = 0;
    // A sheet: transient for `parent`, modal within its own window group.
    virtual std::shared_ptr<SheetHandle> showSheet(const AlertSpec& content,
                                                   NativeWindow* parent,
                                                   Answer answer) = 0;
};

}  // namespace larkspire::core
