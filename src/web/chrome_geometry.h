// The title-bar chrome's geometry, without a display: the page's drag regions
// scaled by the page zoom, the first row that holds the window buttons, the
// find bar's place under the page's top bar, and what a title-bar double click
// does. Everything is in GTK's coordinates (origin top left, y down); the one
// conversion from bottom-left frames is toTopLeft().
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "web/web_policy.h"

namespace larkspire::web {

// Minimum x and y inclusive, maximum exclusive.
bool rectContains(const Rect& rect, double x, double y);

// A frame given with its origin at the bottom left of a container of the
// given height, in top-left coordinates.
Rect toTopLeft(const Rect& bottomLeftFrame, double containerHeight);

// Rounds to the nearest whole number, halves away from zero.
double roundHalfAway(double value);

inline constexpr double kDefaultFirstRow = 58;  // the page's top-bar height

class DragRegionModel {
  public:
    struct Change {
        bool firstRow = false;
        bool findAnchor = false;
    };
    // Takes a page report (CSS pixels); says what moved.
    Change update(const Regions& report);

    // The drag areas at the zoom, none in full screen; the holes in both cases.
    std::vector<Rect> dragRects(double zoom, bool fullScreen) const;
    std::vector<Rect> holeRects(double zoom) const;
    // Whether a point of the web view (device-independent pixels) drags the window.
    bool isDragPoint(double x, double y, double zoom, bool fullScreen) const;

    double firstRowHeight() const { return firstRow_; }
    double anchorLeft() const { return anchorLeft_; }
    double anchorTop() const { return anchorTop_; }

  private:
    std::vector<Rect> drag_;
    std::vector<Rect> holes_;
    double firstRow_ = kDefaultFirstRow;
    double anchorLeft_ = 0;
    double anchorTop_ = 0;
};

// The three window buttons (close, minimize, maximize/full screen) in the
// page's first row.
struct TitleButtonsLayout {
    double rowHeight = 0;                 // round(firstRow · zoom)
    std::array<double, 3> x{20, 40, 60};  // left edges
    double y = 0;                         // top edge, centred in the row
    double size = 0;                      // diameter
    int hit(double px, double py) const;  // button index or -1
};
inline constexpr double kTitleButtonSize = 12;
TitleButtonsLayout layoutTitleButtons(double firstRowHeight,
                                      double zoom,
                                      double buttonSize = kTitleButtonSize);

// The find bar's frame: under the page's top bar, right of its sidebar, as
// wide as the rest of the content.
Rect findBarFrame(const DragRegionModel& model,
                  double zoom,
                  double contentWidth,
                  double contentHeight,
                  double barHeight);

// What a double click on a drag area does, from GTK's
// "gtk-titlebar-double-click" setting.
enum class TitlebarAction { minimize, none, toggleMaximize };
TitlebarAction titlebarDoubleClickAction(std::string_view setting);

// Whether a pointer moved far enough from its press to start a window drag.
bool beyondDragThreshold(double dx, double dy, int threshold);

}  // namespace larkspire::web
