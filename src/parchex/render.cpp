/*
 * Works out the bitmap size for a page: the sides are swapped for quarter turns, the scale is
 * lowered if the area passes kPixelCap, and sizes an int cannot hold are refused. The page
 * overload only reads box and rotation and hands them to the numeric one.
 */
#include "parchex/render.h"

#include <cmath>
#include <limits>

namespace larkspire::parchex {
namespace {

int pageRotation(const poppler::page& page) {
    switch (page.orientation()) {
        case poppler::page::landscape:
            return 90;
        case poppler::page::upside_down:
            return 180;
        case poppler::page::seascape:
            return 270;
        case poppler::page::portrait:
            break;
    }
    return 0;
}

}  // namespace

int normalizedRotation(int degrees) {
    // The remainder keeps the sign of degrees: -90 gives -90 and then 270, while 450 gives 90.
    const int r = degrees % 360;
    return r < 0 ? r + 360 : r;
}

double round1(double value) {
    return std::round(value * 10) / 10;
}

double round3(double value) {
    return std::round(value * 1000) / 1000;
}

std::optional<RenderPlan> planRender(double boxWidth,
                                     double boxHeight,
                                     int rotation,
                                     double scale) {
    const int r = normalizedRotation(rotation);
    double width = boxWidth;
    double height = boxHeight;
    if (r == 90 || r == 270) {
        std::swap(width, height);
    }
    // Written as negated comparisons so that NaN is refused too.
    if (!(width > 0) || !(height > 0)) {
        return std::nullopt;
    }
    double s = scale;
    // The scale applies to both sides, hence its square. A 2000 by 1000 box at scale 5 would give
    // 50 million pixels; the scale drops to about 4.47 and the bitmap is 8944 by 4472.
    if (width * height * s * s > kPixelCap) {
        s = std::sqrt(kPixelCap / (width * height));
    }
    const double pixelWidth = std::round(width * s);
    const double pixelHeight = std::round(height * s);
    // Not finite or beyond an int: no bitmap can be made of it.
    constexpr double kLargest = std::numeric_limits<int>::max();
    // Must precede the casts, as converting an out-of-range double to int is undefined.
    if (!(pixelWidth >= 1) || !(pixelHeight >= 1) || !(pixelWidth <= kLargest) ||
        !(pixelHeight <= kLargest)) {
        return std::nullopt;
    }
    return RenderPlan{static_cast<int>(pixelWidth), static_cast<int>(pixelHeight), s};
}

std::optional<RenderPlan> planRender(const poppler::page& page, double scale) {
    const poppler::rectf box = page.page_rect(poppler::crop_box);
    return planRender(box.width(), box.height(), pageRotation(page), scale);
}

}  // namespace larkspire::parchex
