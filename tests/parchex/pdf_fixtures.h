// Small PDF documents made at test time: real text layers (pango on cairo's PDF
// surface, with the Noto CJK fonts), image-only "scans" of known text, and raw
// page trees with chosen boxes and rotations.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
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

struct FixturePage {
    double width = 612;
    double height = 792;
    std::vector<TextBlock> blocks;
};

// Every block as real text: the text layer holds it.
void writeTextPdf(const std::filesystem::path& file, const std::vector<FixturePage>& pages);

// Every page drawn into a grey bitmap at dpi and placed as one image; hidden
// blocks are added as real text after the image (a text layer nobody sees).
void writeScannedPdf(const std::filesystem::path& file,
                     const std::vector<FixturePage>& pages,
                     double dpi = 200);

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

using TempDir = larkspire::testing::TempDir;

}  // namespace larkspire::parchex::fixtures
