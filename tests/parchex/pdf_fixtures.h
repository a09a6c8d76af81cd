// Small PDF documents made at test time: real text layers (pango on cairo's PDF
// surface, with the Noto CJK fonts), image-only "scans" of known text, and raw
// page trees with chosen boxes and rotations.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace larkspire::parchex::fixtures {

struct TextBlock {
    std::string text;  // UTF-8; "\n" breaks lines
    double x = 72;     // top left of the block, in points from the page's top left
    double y = 72;
    double fontSize = 16;
    std::string font = "Noto Sans CJK SC";
    double angle = 0;     // degrees, counter-clockwise, around (x, y)
    bool hidden = false;  // drawn white on white: in the text layer, not seen
    double lineSpacing = 1.6;
};

// A filled or stroked rectangle drawn under the text, for tables: cell
// shading and rules.
struct Shape {
    double x = 0;  // top left, in points from the page's top left
    double y = 0;
    double width = 0;
    double height = 0;
    std::array<double, 3> rgb = {0, 0, 0};
    double lineWidth = 0;  // 0: filled, else stroked with this width
};

struct FixturePage {
    FixturePage(double width = 612,
                double height = 792,
                std::vector<TextBlock> blocks = {},
                std::vector<Shape> shapes = {})
        : width(width), height(height), blocks(std::move(blocks)), shapes(std::move(shapes)) {}

    double width;
    double height;
    std::vector<TextBlock> blocks;
    std::vector<Shape> shapes;  // drawn first, under the text
};

// Every block as real text: the text layer holds it.
void writeTextPdf(const std::filesystem::path& file, const std::vector<FixturePage>& pages);

// Every page drawn into a bitmap at dpi and placed as one image; hidden blocks
// are added as real text after the image (a text layer nobody sees). With an
// imageFolder, each page's bitmap is also written there as page-N.ppm (N from
// 1), the very pixels the document holds.
void writeScannedPdf(const std::filesystem::path& file,
                     const std::vector<FixturePage>& pages,
                     double dpi = 200,
                     const std::optional<std::filesystem::path>& imageFolder = std::nullopt);

struct RawPage {
    RawPage(double width,
            double height,
            int rotate = 0,
            std::optional<std::array<double, 4>> cropBox = std::nullopt)
        : width(width), height(height), rotate(rotate), cropBox(cropBox) {}

    double width;
    double height;
    int rotate;
    std::optional<std::array<double, 4>> cropBox;
};

// A hand-written PDF with empty pages (an empty page list too).
void writeRawPdf(const std::filesystem::path& file, const std::vector<RawPage>& pages);

// A PDF of the objects as written, numbered from 1 (the first is the
// catalog), with a correct cross-reference table: for broken page trees.
void writePdfObjects(const std::filesystem::path& file, const std::vector<std::string>& objects);

using TempDir = larkspire::testing::TempDir;

}  // namespace larkspire::parchex::fixtures
