// The splash that covers the page while the backend starts: the brand
// backdrop with the mark, the wordmark, a tagline and one status line. With
// slow hints on, the status gives way to patience hints after 10 and 40 s.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/main_queue.h"
#include "platform/weak_ptr.h"

typedef struct _GtkWidget GtkWidget;

namespace larkspire::web {

class SplashView {
  public:
    SplashView();
    SplashView(const SplashView&) = delete;
    SplashView& operator=(const SplashView&) = delete;
    ~SplashView();

    GtkWidget* widget() const { return root_; }

    void setStatus(const std::string& text, bool slowHints);
    std::string statusText() const;
    // Fades out over `seconds`, then removes the widget and runs completion.
    void dismiss(double seconds, std::function<void()> completion);

  private:
    void tick();

    GtkWidget* root_ = nullptr;
    GtkWidget* status_ = nullptr;
    std::string text_ = "正在启动…";
    bool slowHints_ = true;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    platform::Timer hints_;
    platform::Timer fade_;
    platform::WeakPtrFactory<SplashView> weakFactory_{this};
};

}  // namespace larkspire::web
