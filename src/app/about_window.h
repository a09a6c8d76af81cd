// The About window: the mark, the wordmark, tagline and version, the data
// directory when it came from the command line, the maker line, a link to the
// manual and the rights line. Made once and kept: closing (the close button,
// Escape or Ctrl+.) only hides it, and showing it again centres it anew.
#pragma once

#include <functional>
#include <optional>
#include <string>

// NOLINTBEGIN(bugprone-reserved-identifier): the C libraries' own struct tags
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
// NOLINTEND(bugprone-reserved-identifier)

namespace larkspire::app {

// "版本 " and the full version, with "（build）" when the build text is not empty.
std::string aboutVersionLine(const std::string& fullVersion, const std::string& build);
// 44 + the content's height + 32, rounded half away from zero, at least 320.
int aboutWindowHeight(double contentHeight);

class AboutWindowController {
  public:
    static constexpr int kWidth = 380;
    static constexpr double kTopInset = 44;
    static constexpr double kBottomInset = 32;

    // dataDirLabel and dataDirPath: the data directory's line and its tooltip.
    AboutWindowController(std::optional<std::string> dataDirLabel, const std::string& dataDirPath);
    AboutWindowController(const AboutWindowController&) = delete;
    AboutWindowController& operator=(const AboutWindowController&) = delete;
    ~AboutWindowController();

    std::function<void()> onManual;
    void showWindow();
    void close();

    GtkWindow* window() const { return window_; }
    GtkWidget* manualLink() const { return link_; }
    GtkWidget* versionLine() const { return version_; }
    GtkWidget* closeButton() const { return close_; }

  private:
    GtkWindow* window_ = nullptr;
    GtkWidget* link_ = nullptr;
    GtkWidget* version_ = nullptr;
    GtkWidget* close_ = nullptr;
};

}  // namespace larkspire::app
