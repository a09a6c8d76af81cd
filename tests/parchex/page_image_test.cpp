/*
 * Tests when a PDF page is handed over as the scan it contains and when it is rendered instead.
 * scanFitsThePage is first checked alone with made-up image shapes. The document tests then write
 * small PDFs, plan a render with planRender and fetch the page through PageImages. They look at
 * the pageScan flag, the size and the pixels: a scan must match its source exactly, while a
 * rendered page only needs the right size and enough dark pixels.
 */
#include "parchex/page_image.h"

#include <gtest/gtest.h>
#include <poppler-document.h>
#include <poppler-global.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "parchex/pdf_fixtures.h"

namespace larkspire::parchex {
namespace {

namespace fs = std::filesystem;

// The shape gives the image's width and height in pixels, then the left, bottom, right and top
// edges of its place on the page in points.
struct FitCase {
    std::string name;
    PageScanShape shape;
    double dpi;
    bool fits;
};

class ScanFits : public ::testing::TestWithParam<FitCase> {};

// A Letter page (612 x 792 points) asked for at 300 dpi: 2550 x 3300 pixels.
TEST_P(ScanFits, OnlyAWholePageImageNearTheAskedResolution) {
    const FitCase& c = GetParam();
    EXPECT_EQ(scanFitsThePage(c.shape, 612, 792, c.dpi), c.fits);
}

// The image's own resolution is its pixels over the page in inches: 3825 / 8.5 = 450 dpi, half
// again the 300 asked for and still accepted, while 5100 / 8.5 = 600 is not. 2500 pixels give
// about 294 and pass. Edges may miss the page by less than a point, but 10 points inside or 20
// outside is too far. 7000 pixels are about 824 dpi, close enough to 720, so that case fails on
// size alone.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ScanFits,
    ::testing::Values(
        FitCase{"ExactlyTheAskedResolution", {2550, 3300, 0, 0, 612, 792}, 300, true},
        FitCase{"SlightlyUnderTheAsked", {2500, 3240, 0, 0, 612, 792}, 300, true},
        FitCase{"TooCoarse200Dpi", {1700, 2200, 0, 0, 612, 792}, 300, false},
        FitCase{"FinerUpToHalfAgain", {3825, 4950, 0, 0, 612, 792}, 300, true},
        FitCase{"TooFine600Dpi", {5100, 6600, 0, 0, 612, 792}, 300, false},
        FitCase{"A200DpiScanAskedAt200", {1700, 2200, 0, 0, 612, 792}, 200, true},
        FitCase{"OffTheEdgeByLessThanAPoint", {2550, 3300, -0.5, 0.5, 612.4, 791.6}, 300, true},
        FitCase{"LeavesAMargin", {2550, 3300, 10, 10, 602, 782}, 300, false},
        FitCase{"ReachesBeyondThePage", {2550, 3300, -20, -20, 632, 812}, 300, false},
        FitCase{"BeyondThePixelCap", {7000, 9000, 0, 0, 612, 792}, 720, false},
        FitCase{"NoPixels", {0, 3300, 0, 0, 612, 792}, 300, false}),
    [](const auto& info) { return info.param.name; });

class PageImagesOfDocuments : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Drops poppler's messages for the rest of the process.
        poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    }

    // The first page of the file through PageImages at dpi, with a poppler
    // document open meanwhile, as parchex runs it.
    std::optional<GreyImage> firstPage(const fs::path& file, double dpi) {
        std::unique_ptr<poppler::document> document(poppler::document::load_from_file(file));
        EXPECT_TRUE(document);
        // Declared after the document, so the page is released before the document it came from.
        std::unique_ptr<poppler::page> page(document->create_page(0));
        // PDF lengths are in points, 72 to the inch, so 300 dpi is a scale of about 4.17.
        const auto plan = planRender(*page, dpi / 72.0);
        EXPECT_TRUE(plan);
        PageImages images(file.string());
        // The callers read the pixels after images is gone, so a GreyImage must stay valid without
        // the PageImages that made it.
        return images.image(0, *plan);
    }

    static fixtures::FixturePage page() {
        return {612, 792, {{"Quarterly revenue grew strongly\n季度收入强劲增长", 72, 72, 24}}};
    }

    fixtures::TempDir dir_;
};

// The scan's own pixels, not a rendering: identical to the image the PDF holds
// (grey content, so its red channel is its grey).
TEST_F(PageImagesOfDocuments, ScanAtTheAskedResolutionIsItsOwnImage) {
    const fs::path pdf = dir_.path() / "scan.pdf";
    // The last argument is where the writer leaves its page image, page-1.ppm, which is read back
    // below as the reference.
    fixtures::writeScannedPdf(pdf, {page()}, 300, dir_.path());
    const std::optional<GreyImage> image = firstPage(pdf, 300);
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->pageScan);
    // 612 / 72 x 300 = 2550 and 792 / 72 x 300 = 3300.
    ASSERT_EQ(std::pair(image->width, image->height), std::pair(2550, 3300));
    EXPECT_DOUBLE_EQ(image->dpi, 300);

    std::ifstream ppm(dir_.path() / "page-1.ppm", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(ppm), {}};
    const std::string header = "P6\n2550 3300\n255\n";
    // The pixel offsets below count from the end of this exact header, so any other layout has to
    // stop the test here.
    ASSERT_EQ(bytes.substr(0, header.size()), header);
    std::size_t different = 0;
    std::size_t dark = 0;
    for (int y = 0; y < image->height; ++y) {
        // Rows are stepped by bytesPerRow, which need not equal the width.
        const unsigned char* row = image->data + image->bytesPerRow * y;
        for (int x = 0; x < image->width; ++x) {
            // Three bytes per pixel, red first. The cast matters where char is signed: a white 255
            // would otherwise read as -1.
            const auto red = static_cast<unsigned char>(
                bytes[header.size() + (static_cast<std::size_t>(y) * 2550 + x) * 3]);
            different += row[x] != red;
            dark += row[x] < 128;
        }
    }
    EXPECT_EQ(different, 0u);
    EXPECT_GT(dark, 1000u);  // the text is there
}

// The grey a test image has at (x, y): a pattern of black and white and, for
// 8-bit grey, the values between.
int patternGrey(int x, int y, bool twoTone) {
    if (twoTone) {
        // Blocks 3 pixels wide and 5 high: (0, 0) is black, (3, 0) white and (3, 5) black again.
        // Neither side divides 8, so a wrong bit order or row length shows up as a mismatch.
        return (x / 3 + y / 5) % 2 == 0 ? 0 : 255;
    }
    return (x * 7 + y * 13) % 256;
}

struct ImageKind {
    std::string name;
    std::string dictionary;  // /ColorSpace and /BitsPerComponent
    bool twoTone;
};

// In both one-bit kinds 0 is black and 1 is white, directly or through the two palette entries, so
// the same packed data serves them.
const std::vector<ImageKind> kImageKinds = {
    {"grey", "/ColorSpace /DeviceGray /BitsPerComponent 8", false},
    {"one-bit", "/ColorSpace /DeviceGray /BitsPerComponent 1", true},
    {"indexed", "/ColorSpace [/Indexed /DeviceRGB 1 <000000FFFFFF>] /BitsPerComponent 1", true},
};

// A one-inch page holding a 300 x 300 image of the pattern, and a line of
// text drawn over it in a render mode.
void writeImageWithText(const fs::path& file, const ImageKind& kind, int renderMode) {
    std::string data;
    for (int y = 0; y < 300; ++y) {
        if (!kind.twoTone) {
            for (int x = 0; x < 300; ++x) {
                data += static_cast<char>(patternGrey(x, y, false));
            }
            continue;
        }
        // 38 bytes hold 304 bits; the last 4 are padding. Without it the next row would start in
        // the middle of a byte.
        std::string row(38, '\0');  // 300 bits, padded to whole bytes
        for (int x = 0; x < 300; ++x) {
            if (patternGrey(x, y, true) != 0) {
                // The leftmost pixel is the highest bit: x = 3 sets 0x10 in byte 0, and x = 9 sets
                // 0x40 in byte 1.
                row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
            }
        }
        data += row;
    }
    // The matrix stretches the image over the whole 72-point page, so 300 pixels lie on one inch
    // and the scan is exactly 300 dpi.
    const std::string content = "q 72 0 0 72 0 0 cm /Im0 Do Q BT " + std::to_string(renderMode) +
                                " Tr /F1 12 Tf 10 30 Td (layer) Tj ET";
    // The order is fixed by the references: "4 0 R" is the content, "5 0 R" the image and "6 0 R"
    // the font, counting from 1. The lengths are taken from the data, since image bytes may look
    // like anything.
    fixtures::writePdfObjects(
        file,
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 72 72] /Contents 4 0 R /Resources "
         "<< /XObject << /Im0 5 0 R >> /Font << /F1 6 0 R >> >> >>",
         "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
         "<< /Type /XObject /Subtype /Image /Width 300 /Height 300 " + kind.dictionary +
             " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream",
         "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
}

// The text layer of a scan is drawn invisibly (render mode 3, or 7: clip
// only); text that shows, even white, makes the page more than its scan.
TEST_F(PageImagesOfDocuments, InvisibleTextLeavesTheScanItsOwnImage) {
    for (const ImageKind& kind : kImageKinds) {
        // Modes 0 and 2 paint the glyphs, by filling and by filling with an outline, so those
        // pages must be rendered.
        for (const auto& [mode, scan] : {std::pair{3, true}, {7, true}, {0, false}, {2, false}}) {
            SCOPED_TRACE(kind.name + " under text in render mode " + std::to_string(mode));
            const fs::path pdf =
                dir_.path() / (kind.name + "-mode-" + std::to_string(mode) + ".pdf");
            writeImageWithText(pdf, kind, mode);
            const std::optional<GreyImage> image = firstPage(pdf, 300);
            ASSERT_TRUE(image);
            EXPECT_EQ(image->pageScan, scan);
            // The size is the same either way, so only the flag and the pixels tell a scan from a
            // rendering.
            ASSERT_EQ(std::pair(image->width, image->height), std::pair(300, 300));
            // A rendered page has the text over the pattern, so its pixels are not compared.
            if (scan) {
                std::size_t different = 0;
                for (int y = 0; y < 300; ++y) {
                    for (int x = 0; x < 300; ++x) {
                        different += image->data[image->bytesPerRow * y + x] !=
                                     patternGrey(x, y, kind.twoTone);
                    }
                }
                EXPECT_EQ(different, 0u);
            }
        }
    }
    // Scanned pages with their layer drawn white on white are drawn too.
    const fs::path white = dir_.path() / "white-layer.pdf";
    fixtures::writeScannedPdf(
        white, {{612, 792, {{"a text layer drawn white", 72, 600, 10, "Noto Sans", 0, true}}}},
        300);
    const std::optional<GreyImage> image = firstPage(white, 300);
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->pageScan);
}

TEST_F(PageImagesOfDocuments, OtherPagesAreRenderedAtTheAskedResolution) {
    // 200 dpi is too coarse for the 300 asked for, although the image covers the page. The second
    // file is written as text, without a scan.
    const fs::path coarse = dir_.path() / "coarse.pdf";
    fixtures::writeScannedPdf(coarse, {page()}, 200);
    const fs::path vector = dir_.path() / "vector.pdf";
    fixtures::writeTextPdf(vector, {page()});
    for (const fs::path& file : {coarse, vector}) {
        SCOPED_TRACE(file.filename().string());
        const std::optional<GreyImage> image = firstPage(file, 300);
        ASSERT_TRUE(image);
        EXPECT_FALSE(image->pageScan);
        EXPECT_EQ(std::pair(image->width, image->height), std::pair(2550, 3300));
        EXPECT_DOUBLE_EQ(image->dpi, 300);
        std::size_t dark = 0;
        for (int y = 0; y < image->height; ++y) {
            const unsigned char* row = image->data + image->bytesPerRow * y;
            // Counts up to the width, not bytesPerRow, so padding at the end of a row cannot pass
            // for dark pixels.
            dark += static_cast<std::size_t>(
                std::count_if(row, row + image->width, [](unsigned char v) { return v < 128; }));
        }
        // A blank rendering would have the right size too; this shows that the text was drawn.
        EXPECT_GT(dark, 1000u);
    }
}

}  // namespace
}  // namespace larkspire::parchex
