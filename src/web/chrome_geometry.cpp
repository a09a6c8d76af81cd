/*
 * Turns the page's reported regions, in CSS pixels, into hit tests and frames for the window
 * chrome. A report is checked and stored by the model first; the queries then scale the stored
 * values by the zoom passed in, so a zoom change needs no new report. Before the first report
 * there are no drag areas and the default row height applies.
 */
#include "web/chrome_geometry.h"

#include <algorithm>
#include <cmath>

namespace larkspire::web {

namespace {

std::vector<Rect> scaled(const std::vector<Rect>& rects, double zoom) {
    std::vector<Rect> result;
    result.reserve(rects.size());
    for (const Rect& r : rects)
        result.push_back({r.x * zoom, r.y * zoom, r.width * zoom, r.height * zoom});
    return result;
}

}  // namespace

// The open far edges mean that a point on the border of two adjoining rectangles belongs to just
// one of them.
bool rectContains(const Rect& rect, double x, double y) {
    return x >= rect.x && x < rect.x + rect.width && y >= rect.y && y < rect.y + rect.height;
}

Rect toTopLeft(const Rect& frame, double containerHeight) {
    return {frame.x, containerHeight - frame.y - frame.height, frame.width, frame.height};
}

double roundHalfAway(double value) {
    return std::round(value);  // std::round rounds halves away from zero
}

// Drag areas and holes are replaced whole, and their changes are not flagged in the result.
// Out-of-range numbers, NaN included, fall back: a row of 120 becomes 58, a left edge of 600
// becomes 0. The flags compare the values after this fallback.
DragRegionModel::Change DragRegionModel::update(const Regions& report) {
    Change change;
    drag_ = report.drag;
    holes_ = report.holes;
    const double row = report.row >= 24 && report.row <= 96 ? report.row : kDefaultFirstRow;
    if (row != firstRow_) {
        firstRow_ = row;
        change.firstRow = true;
    }
    const double left = report.mainLeft >= 0 && report.mainLeft < 600 ? report.mainLeft : 0;
    const double top =
        report.topbarBottom >= 0 && report.topbarBottom < 300 ? report.topbarBottom : 0;
    if (left != anchorLeft_ || top != anchorTop_) {
        anchorLeft_ = left;
        anchorTop_ = top;
        change.findAnchor = true;
    }
    return change;
}

std::vector<Rect> DragRegionModel::dragRects(double zoom, bool fullScreen) const {
    return fullScreen ? std::vector<Rect>{} : scaled(drag_, zoom);
}

std::vector<Rect> DragRegionModel::holeRects(double zoom) const {
    return scaled(holes_, zoom);
}

// Holes win over drag areas wherever the two overlap. In full screen there are no drag areas, so
// the answer is false.
bool DragRegionModel::isDragPoint(double x, double y, double zoom, bool fullScreen) const {
    const auto drag = dragRects(zoom, fullScreen);
    const bool inDrag =
        std::any_of(drag.begin(), drag.end(), [&](const Rect& r) { return rectContains(r, x, y); });
    if (!inDrag)
        return false;
    const auto holes = holeRects(zoom);
    return std::none_of(holes.begin(), holes.end(),
                        [&](const Rect& r) { return rectContains(r, x, y); });
}

// Tests the square around each button, so its corners count as hits too.
int TitleButtonsLayout::hit(double px, double py) const {
    for (int i = 0; i < 3; ++i) {
        if (rectContains({x[static_cast<std::size_t>(i)], y, size, size}, px, py))
            return i;
    }
    return -1;
}

// Only the row scales with the zoom, not the buttons: 58 at 1.25 is 72.5, so 73, and a 12-pixel
// button sits at 30.5, so 31.
TitleButtonsLayout layoutTitleButtons(double firstRowHeight, double zoom, double buttonSize) {
    TitleButtonsLayout layout;
    layout.rowHeight = roundHalfAway(firstRowHeight * zoom);
    layout.size = buttonSize;
    layout.y = roundHalfAway((layout.rowHeight - buttonSize) / 2);
    return layout;
}

Rect findBarFrame(const DragRegionModel& model,
                  double zoom,
                  double contentWidth,
                  double contentHeight,
                  double barHeight) {
    // An anchor of 0 means no usable top bar was reported, so the first row stands in for it.
    const double top = model.anchorTop() > 0 ? model.anchorTop() : model.firstRowHeight();
    const double x = roundHalfAway(zoom * model.anchorLeft());
    const double t = roundHalfAway(zoom * top);
    // The frame as the window system with a bottom-left origin has it ...
    const Rect bottomLeft{x, contentHeight - t - barHeight, std::max(contentWidth - x, 0.0),
                          barHeight};
    // ... and as GTK places it.
    return toTopLeft(bottomLeft, contentHeight);
}

// The match is exact and case-sensitive; any other value toggles maximize.
TitlebarAction titlebarDoubleClickAction(std::string_view setting) {
    if (setting == "minimize")
        return TitlebarAction::minimize;
    if (setting == "none")
        return TitlebarAction::none;
    return TitlebarAction::toggleMaximize;
}

// Each axis is tested alone and strictly: with a threshold of 8, a move of (8, 8) does not start a
// drag but (9, 0) does.
bool beyondDragThreshold(double dx, double dy, int threshold) {
    return std::fabs(dx) > threshold || std::fabs(dy) > threshold;
}

}  // namespace larkspire::web
