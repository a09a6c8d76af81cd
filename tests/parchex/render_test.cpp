/*
 * Checks how a page's size, rotation and scale become a bitmap plan, and that rendered pages
 * follow it. A table feeds planRender bare numbers, among them empty, negative and non-finite
 * boxes that must yield no plan; the pixel cap and the rounding helpers have tests of their own.
 * The fixture tests write raw PDFs, open them with poppler to plan a page and, where pixels
 * matter, pass the plan on to PageImages.
 */
#include "parchex/render.h"

#include <gtest/gtest.h>
#include <poppler-document.h>
#include <poppler-global.h>

#include <cmath>
#include <memory>

#include "parchex/page_image.h"
#include "parchex/pdf_fixtures.h"

namespace larkspire::parchex {
namespace {

// One row of the table. An empty plan means that planRender must refuse the page. The name becomes
// part of the test's name, so it has to be unique and made of letters and digits.
struct PlanCase {
    std::string name;
    double width, height;
    int rotation;
    double scale;
    std::optional<RenderPlan> plan;
};

class RenderPlans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(RenderPlans, SizeAndScale) {
    const PlanCase& c = GetParam();
    const auto plan = planRender(c.width, c.height, c.rotation, c.scale);
    // Fatal, because the comparisons below dereference c.plan whenever a plan came back.
    ASSERT_EQ(plan.has_value(), c.plan.has_value());
    if (plan) {
        EXPECT_EQ(plan->width, c.plan->width);
        EXPECT_EQ(plan->height, c.plan->height);
        // Pixel sizes must match exactly, but a capped scale comes from a square root and needs a
        // tolerance.
        EXPECT_NEAR(plan->scale, c.plan->scale, 1e-9);
    }
}

// A page of 3000 x 4000 points covers 12 million square points, and the pixel count grows with the
// square of the scale. 40 million pixels therefore allow sqrt(40 / 12), about 1.826, which gives
// 5477 x 7303.
const double kCappedScale = std::sqrt(40'000'000.0 / 12'000'000.0);

// Quarter turns swap the sides, also when given as -270 or 450, while 180 does not. A4 at scale 6
// has about 18 million pixels and stays below the cap. Halves go up: 1 x 2.5 = 2.5 becomes 3,
// where rounding to even would give 2. Two points at 0.21 are 0.42 pixels, which rounds to 0 and
// leaves nothing to render.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    RenderPlans,
    ::testing::Values(PlanCase{"Letter", 612, 792, 0, 2.5, RenderPlan{1530, 1980, 2.5}},
                      PlanCase{"Rotated90", 612, 792, 90, 2.5, RenderPlan{1980, 1530, 2.5}},
                      PlanCase{"RotatedMinus270", 612, 792, -270, 2.5, RenderPlan{1980, 1530, 2.5}},
                      PlanCase{"Rotated180", 612, 792, 180, 2.5, RenderPlan{1530, 1980, 2.5}},
                      PlanCase{"Rotated450", 612, 792, 450, 2.5, RenderPlan{1980, 1530, 2.5}},
                      PlanCase{"A4AtSixStaysUncapped", 595, 842, 0, 6, RenderPlan{3570, 5052, 6}},
                      PlanCase{"HugePageIsCapped", 3000, 4000, 0, 2.5,
                               RenderPlan{5477, 7303, kCappedScale}},
                      PlanCase{"HalvesRoundAwayFromZero", 1, 3, 0, 2.5, RenderPlan{3, 8, 2.5}},
                      PlanCase{"TwoPointPageAtTheSmallestScale", 2, 2, 0, 0.21, std::nullopt},
                      PlanCase{"EmptyBox", 0, 0, 0, 2.5, std::nullopt},
                      PlanCase{"ZeroWidth", 0, 792, 0, 2.5, std::nullopt},
                      PlanCase{"NegativeBox", -612, 792, 0, 2.5, std::nullopt},
                      PlanCase{"NotANumber", std::nan(""), 792, 0, 2.5, std::nullopt},
                      PlanCase{"InfiniteBox", INFINITY, 792, 0, 2.5, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(RenderPlans, CapKeepsTheBitmapJustUnderFortyMillionPixels) {
    // At scale 6 all three pages exceed the cap; even 200 x 14400 would need about 104 million
    // pixels.
    for (const auto& [w, h] : {std::pair{3000.0, 4000.0}, {14400.0, 14400.0}, {200.0, 14400.0}}) {
        const auto plan = planRender(w, h, 0, 6);
        ASSERT_TRUE(plan);
        // Multiplied as doubles: if the cap failed, 86400 x 86400 would overflow an int and could
        // hide the error.
        const double pixels = static_cast<double>(plan->width) * plan->height;
        // Sides are rounded one by one, so the product may land slightly off the cap: 200 x 14400
        // ends at 745 x 53666, or 39,981,170. The lower bound catches a plan that shrinks more
        // than it has to.
        EXPECT_LE(pixels, 40'000'000 * 1.001) << w << "x" << h;
        EXPECT_GE(pixels, 40'000'000 * 0.999) << w << "x" << h;
    }
}

TEST(Rounding, HalvesAwayFromZero) {
    // 12.25 is exact in binary, so this is a true tie; rounding to even would give 12.2.
    EXPECT_EQ(round1(12.25), 12.3);
    EXPECT_EQ(round1(-12.25), -12.3);
    EXPECT_EQ(round1(7), 7);
    EXPECT_EQ(round3(0.98765), 0.988);
    EXPECT_EQ(round3(0.0005), 0.001);
    // Rotations are brought into one turn: -270 + 360 = 90, and two full turns are 0.
    EXPECT_EQ(normalizedRotation(-270), 90);
    EXPECT_EQ(normalizedRotation(720), 0);
}

// Real pages through poppler: the box and rotation come from the document.
class RenderPages : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    }

    // Opens the same file twice, once for PageImages and once as the poppler document used for
    // planning. The returned pointer is null if poppler cannot load the file, so tests assert it
    // first. Another call replaces both the file and images_.
    std::unique_ptr<poppler::document> load(const std::vector<fixtures::RawPage>& pages) {
        const auto file = dir_ / "pages.pdf";
        fixtures::writeRawPdf(file, pages);
        images_ = std::make_unique<PageImages>(file.string());
        return std::unique_ptr<poppler::document>(poppler::document::load_from_file(file));
    }

    PageImages& images() { return *images_; }

    // Declared before images_, and so destroyed after it: the directory outlives the reader of its
    // file.
    fixtures::TempDir dir_;
    std::unique_ptr<PageImages> images_;
};

TEST_F(RenderPages, RotationIsAppliedOnce) {
    auto document = load({{612, 792, 0}, {612, 792, 90}, {612, 792, -270}, {612, 792, 180}});
    ASSERT_TRUE(document);
    // A rotation applied a second time would swap the sides back and give 1530 x 1980 for the
    // quarter turns.
    const std::vector<std::pair<int, int>> sizes = {
        {1530, 1980}, {1980, 1530}, {1980, 1530}, {1530, 1980}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        std::unique_ptr<poppler::page> page(document->create_page(i));
        const auto plan = planRender(*page, 2.5);
        ASSERT_TRUE(plan);
        EXPECT_EQ(std::pair(plan->width, plan->height), sizes[i]);
        const std::optional<GreyImage> image = images().image(i, *plan);
        ASSERT_TRUE(image);
        EXPECT_FALSE(image->pageScan);
        EXPECT_EQ(std::pair(image->width, image->height), sizes[i]);
        // 72 points per inch times the scale of 2.5.
        EXPECT_DOUBLE_EQ(image->dpi, 180);
        // White paper everywhere on an empty page.
        const unsigned char* row = image->data + image->bytesPerRow * (image->height / 2);
        // Samples both ends of the middle row. Rows are bytesPerRow apart, which may be more than
        // the width.
        EXPECT_EQ(row[0], 255);
        EXPECT_EQ(row[image->width - 1], 255);
    }
}

TEST_F(RenderPages, CropBoxDecidesTheSize) {
    // The corners (100, 100) and (300, 200) leave 200 x 100 points, so scale 2 gives 400 x 200;
    // the media box would give 1224 x 1584.
    auto document = load({{612, 792, 0, std::array<double, 4>{100, 100, 300, 200}}});
    ASSERT_TRUE(document);
    std::unique_ptr<poppler::page> page(document->create_page(0));
    const auto plan = planRender(*page, 2);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->width, 400);
    EXPECT_EQ(plan->height, 200);
}

TEST_F(RenderPages, TinyPageCannotBeRenderedAtTheSmallestScale) {
    // poppler mends empty crop and media boxes, so a 2 x 2 point page at 0.21
    // (0.42 pixels) is what a degenerate page looks like here.
    auto document = load({{2, 2, 0}, {612, 792, 0, std::array<double, 4>{0, 0, 0, 0}}});
    ASSERT_TRUE(document);
    std::unique_ptr<poppler::page> tiny(document->create_page(0));
    EXPECT_FALSE(planRender(*tiny, 0.21).has_value());
    // Just over the limit: 2 x 0.3 = 0.6 rounds to 1 pixel.
    ASSERT_TRUE(planRender(*tiny, 0.3).has_value());
    EXPECT_EQ(planRender(*tiny, 0.3)->width, 1);
    std::unique_ptr<poppler::page> emptyCrop(document->create_page(1));
    const auto mended = planRender(*emptyCrop, 1);
    ASSERT_TRUE(mended);
    // The width of the media box, which stands in for the empty crop box.
    EXPECT_EQ(mended->width, 612);
}

TEST_F(RenderPages, RowsArePaddedAndReported) {
    // 101 is no multiple of 4, so a renderer that aligns its rows needs padding here. The test
    // accepts any row length from 101 up.
    auto document = load({{101, 50, 0}});
    ASSERT_TRUE(document);
    std::unique_ptr<poppler::page> page(document->create_page(0));
    const auto plan = planRender(*page, 1);
    ASSERT_TRUE(plan);
    const std::optional<GreyImage> image = images().image(0, *plan);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 101);
    EXPECT_EQ(image->height, 50);
    EXPECT_GE(image->bytesPerRow, 101);
}

}  // namespace
}  // namespace larkspire::parchex
