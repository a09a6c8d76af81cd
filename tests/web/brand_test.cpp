// The brand drawing rendered into image surfaces: the wordmark's two tones
// and its size, the backdrop's colour and glows.
#include "web/brand.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>

namespace larkspire::web {
namespace {

struct Pixel {
    double red, green, blue, alpha;
};

// Cairo keeps ARGB32 as native-endian 32-bit words with the colours already multiplied by alpha,
// so dividing by alpha gives the drawn colour back: the word 0x80800000 reads as red 1 at alpha
// 128/255. A fully transparent pixel reads as black instead of dividing by zero. The coordinates
// must lie inside the surface, as nothing here checks them.
Pixel pixelAt(cairo_surface_t* surface, int x, int y) {
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // The stride counts bytes and may be larger than four times the width, so the row is reached
    // in bytes before the cast and the column in pixels after it.
    const auto* p = reinterpret_cast<const std::uint32_t*>(data + y * stride) + x;
    const double a = ((*p >> 24) & 0xff) / 255.0;
    auto channel = [&](int shift) { return a > 0 ? (((*p >> shift) & 0xff) / 255.0) / a : 0.0; };
    return {channel(16), channel(8), channel(0), a};
}

// The opaque pixels of a column range, averaged.
Pixel inkBetween(cairo_surface_t* surface, int x0, int x1) {
    const int height = cairo_image_surface_get_height(surface);
    Pixel sum{0, 0, 0, 0};
    int count = 0;
    for (int x = x0; x < x1; ++x) {
        for (int y = 0; y < height; ++y) {
            const Pixel p = pixelAt(surface, x, y);
            // Partly covered pixels at the glyph edges are left out, so the average is of solid
            // ink: 253/255 passes, 252/255 does not.
            if (p.alpha < 0.99)
                continue;
            sum.red += p.red;
            sum.green += p.green;
            sum.blue += p.blue;
            ++count;
        }
    }
    // No ink gives alpha 0 and any ink gives exactly 1, so the callers can compare alpha with 1
    // before they judge the colour.
    if (count == 0)
        return {0, 0, 0, 0};
    return {sum.red / count, sum.green / count, sum.blue / count, 1};
}

double distance(const Pixel& p, Rgb c) {
    return std::sqrt(std::pow(p.red - c.red, 2) + std::pow(p.green - c.green, 2) +
                     std::pow(p.blue - c.blue, 2));
}

TEST(Wordmark, SizeFollowsTheFontAndTheTwoPartsHaveTheirColours) {
    const WordmarkMetrics m = measureWordmark(28);
    ASSERT_GT(m.widthLark, 10);
    ASSERT_GT(m.widthSpire, 10);
    EXPECT_EQ(m.intrinsicWidth(), static_cast<int>(std::ceil(m.widthLark + m.widthSpire + 2)));
    EXPECT_EQ(m.intrinsicHeight(), static_cast<int>(std::ceil(m.ascent + m.descent + 2)));
    // The fixed 2 units and the rounding up do not grow with the font, so doubling the size is
    // held to 1.8 times the width, not 2.
    EXPECT_GT(measureWordmark(56).intrinsicWidth(), m.intrinsicWidth() * 1.8);

    const int width = m.intrinsicWidth() + 40;
    const int height = m.intrinsicHeight() + 20;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    drawWordmark(cr, width, height, 28);
    cairo_destroy(cr);

    // The text is expected to be centred. Rounding up adds less than one unit, so the two margins
    // sum to between 42 and 43 and x comes to 21; split is where the two parts meet.
    const int x = static_cast<int>((width - (m.widthLark + m.widthSpire)) * 0.5);
    const int split = x + static_cast<int>(m.widthLark);
    // "spire" is solid navy.
    const Pixel spire =
        inkBetween(surface, split + 2, x + static_cast<int>(m.widthLark + m.widthSpire));
    ASSERT_EQ(spire.alpha, 1);
    EXPECT_LT(distance(spire, Brand::navy), 0.05);
    // "Lark" runs from cyan at its start towards violet at its end.
    const int quarter = static_cast<int>(m.widthLark / 4);
    const Pixel start = inkBetween(surface, x, x + quarter);
    const Pixel end = inkBetween(surface, split - quarter, split);
    ASSERT_EQ(start.alpha, 1);
    ASSERT_EQ(end.alpha, 1);
    EXPECT_LT(distance(start, Brand::cyan), distance(start, Brand::violet));
    EXPECT_LT(distance(end, Brand::violet), distance(end, Brand::cyan));
    EXPECT_GT(distance(start, Brand::navy), 0.3);
    // Nothing outside the text.
    EXPECT_EQ(pixelAt(surface, 1, 1).alpha, 0);
    cairo_surface_destroy(surface);
}

TEST(Backdrop, BackgroundWithACyanGlowTopLeftAndAVioletGlowBottomRight) {
    const int width = 400, height = 300;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    drawBackdrop(cr, width, height);
    cairo_destroy(cr);
    const Pixel topLeft = pixelAt(surface, 5, 5);
    const Pixel bottomRight = pixelAt(surface, width - 5, height - 5);
    const Pixel middle = pixelAt(surface, width / 2, height / 2);
    EXPECT_EQ(topLeft.alpha, 1);
    // The glows tint the background: more cyan (green and blue up, red down) top left,
    // more violet (red up, green down) bottom right.
    EXPECT_LT(topLeft.red, Brand::background.red - 0.02);
    // An equal rise in red and green cancels out in the difference, so the tint itself has to
    // shift.
    EXPECT_GT(bottomRight.red - bottomRight.green,
              Brand::background.red - Brand::background.green + 0.02);
    EXPECT_LT(distance(middle, Brand::background), distance(topLeft, Brand::background) + 0.05);
    cairo_surface_destroy(surface);
}

}  // namespace
}  // namespace larkspire::web
