// The splash that covers the page while the backend starts: the brand
// backdrop with the mark, the wordmark, a tagline, the gliding progress bar
// and one status line. With slow hints on, the status gives way to patience
// hints after 10 and 40 s. A press anywhere on it drags the window.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/main_queue.h"
#include "platform/weak_ptr.h"

// NOLINTBEGIN(bugprone-reserved-identifier): the C libraries' own struct tags
typedef struct _GtkWidget GtkWidget;
// NOLINTEND(bugprone-reserved-identifier)

namespace larkspire::web {

class SplashView {
  public:
    SplashView();
    SplashView(const SplashView&) = delete;
    SplashView& operator=(const SplashView&) = delete;
    ~SplashView();

    GtkWidget* widget() const { return root_; }

    void setStatus(const std::string& text, bool slowHints);
    // The text the status line shows now (a hint once one replaced the status).
    std::string statusText() const;
    // Fades out over `seconds` (ease in and out), then hides the widget and
    // posts completion.
    void dismiss(double seconds, std::function<void()> completion);
    // Ends the hints and the bar's motion; the splash stays.
    void stop();
    // A button under the status line (a way out of a state the splash reports,
    // such as "load again"); an empty label removes it.
    void setAction(const std::string& label, std::function<void()> action);
    // The button's label, "" when none is shown.
    std::string actionLabel() const;
    // Clicks the button as the user does (tests).
    GtkWidget* actionButton() const { return action_; }
    // The timer's step (public for the tests of the hint clock).
    void tick(std::chrono::steady_clock::time_point now);
    bool isGliding() const { return glideTick_ != 0; }
    // Shown and fully opaque: nothing below it can be seen (false once the
    // fade has begun).
    bool hidesWhatIsBelow() const;

  private:
    static int drawMark(GtkWidget*, void* cr, void* self);
    static int drawProgress(GtkWidget*, void* cr, void* self);
    static int onPress(GtkWidget*, void* event, void* self);
    static int placeColumn(GtkWidget*, GtkWidget* child, void* allocation, void* self);

    GtkWidget* root_ = nullptr;
    GtkWidget* column_ = nullptr;
    GtkWidget* brandStack_ = nullptr;
    GtkWidget* mark_ = nullptr;
    GtkWidget* progress_ = nullptr;
    GtkWidget* status_ = nullptr;
    GtkWidget* action_ = nullptr;
    std::function<void()> onAction_;
    bool slowHints_ = true;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point shown_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point glideStart_ = std::chrono::steady_clock::now();
    int glideWidth_ = -1;
    unsigned glideTick_ = 0;
    unsigned markTick_ = 0;
    platform::Timer hints_;
    platform::Timer fade_;
    platform::WeakPtrFactory<SplashView> weakFactory_{this};
};

}  // namespace larkspire::web
