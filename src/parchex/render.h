// Drawing a PDF page into a bitmap under a pixel cap.
#pragma once

#include <poppler-page.h>

#include <optional>

namespace larkspire::parchex {

inline constexpr double kPixelCap = 40'000'000;

// The bitmap a page box gives at a scale: the size in pixels and the scale
// actually used (lowered so that the bitmap holds at most about kPixelCap pixels).
struct RenderPlan {
    int width = 0;
    int height = 0;
    double scale = 0;
    bool operator==(const RenderPlan&) const = default;
};

// boxWidth and boxHeight in points, rotation in degrees (any multiple of 90,
// also negative). Nothing when the box is degenerate, or the bitmap would be
// below one pixel or beyond what a bitmap can hold.
std::optional<RenderPlan> planRender(double boxWidth, double boxHeight, int rotation, double scale);

// The page's crop box and rotation as the page reports them.
std::optional<RenderPlan> planRender(const poppler::page& page, double scale);

// Rounds to one decimal place, halves away from zero.
double round1(double value);
// Rounds to three decimal places, halves away from zero.
double round3(double value);

int normalizedRotation(int degrees);

}  // namespace larkspire::parchex
