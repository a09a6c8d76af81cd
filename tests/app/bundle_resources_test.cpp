// The resources the application reads from the assembled Larkspire.app: the
// advanced-configuration template, the product mark and the status-bar image.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/advanced_config.h"

namespace {

namespace fs = std::filesystem;
namespace config = larkspire::core::AdvancedConfig;

const fs::path kResources =
    fs::path(LARKSPIRE_BUILD_DIR) / "Larkspire.app" / "Contents" / "Resources";

// A file that can't be opened reads as an empty string, not as an error, so callers check that the
// file exists or compare against known text. Binary mode keeps the bytes as they are on disk.
std::string contentOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The newline that ends the text adds no empty last line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// What the terminal edition's .env reader accepts as an entry.
const std::regex kEntry(R"(^(export )?[A-Za-z_][A-Za-z0-9_]*=.*$)");

class ConfigTemplateTest : public ::testing::Test {
  protected:
    // A failed ASSERT here keeps the test body from running, so the tests can rely on text_ being
    // non-empty, as text_.back() requires.
    void SetUp() override {
        ASSERT_TRUE(fs::is_regular_file(templateFile_)) << templateFile_;
        text_ = contentOf(templateFile_);
        ASSERT_FALSE(text_.empty());
    }
    const fs::path templateFile_ = config::templateIn(kResources);
    std::string text_;
};

TEST_F(ConfigTemplateTest, BeginsWithTheFallbackLinesAndIsUtf8) {
    // The added newline makes the match end at a line end: a template whose line merely starts
    // with the last fallback line doesn't pass.
    const std::string head = std::string(config::kFallbackTemplate) + "\n";
    EXPECT_TRUE(text_.starts_with(head)) << text_.substr(0, head.size());
    EXPECT_TRUE(g_utf8_validate(text_.data(), static_cast<gssize>(text_.size()), nullptr));
    // A byte-order mark is valid UTF-8, so the validation above wouldn't catch it.
    EXPECT_FALSE(text_.starts_with("\xEF\xBB\xBF")) << "byte-order mark";
    EXPECT_EQ(text_.back(), '\n');
    EXPECT_EQ(text_.find('\r'), std::string::npos);
}

TEST_F(ConfigTemplateTest, EveryLineIsACommentAnEntryOrBlank) {
    int number = 0;
    for (const std::string& line : linesOf(text_)) {
        ++number;
        // The "#" must be the first character. An indented comment or a line of spaces goes on to
        // the pattern and fails there, since an entry can't begin with a space.
        if (line.empty() || line.starts_with("#"))
            continue;
        EXPECT_TRUE(std::regex_match(line, kEntry)) << "line " << number << ": " << line;
    }
}

// The update settings are offered as commented-out examples; once the "# " is
// taken away each one must be an entry the reader accepts, with an allowed value.
TEST_F(ConfigTemplateTest, OffersTheUpdateSettingsCommentedOut) {
    struct Setting {
        std::string name;
        std::set<std::string> allowed;  // empty: any value
    };
    const std::vector<Setting> settings = {
        {"LARKSPIRE_UPDATE_CHANNEL", {"stable", "beta"}},
        {"LARKSPIRE_UPDATE_CHECK", {}},
        {"LARKSPIRE_UPDATE_BETA_URL", {}},
    };
    const std::vector<std::string> lines = linesOf(text_);
    for (const Setting& setting : settings) {
        SCOPED_TRACE(setting.name);
        int examples = 0;
        for (const std::string& line : lines) {
            EXPECT_FALSE(line.starts_with(setting.name + "=")) << "active: " << line;
            // Exactly one space after "#" counts as an example. "#NAME=value" is passed over, and
            // the count below then stays at 0.
            const std::string prefix = "# " + setting.name + "=";
            if (!line.starts_with(prefix))
                continue;
            ++examples;
            // Dropping two characters does what a user does to switch the setting on: "#
            // LARKSPIRE_UPDATE_CHANNEL=beta" becomes an entry, and the value checked below is
            // "beta".
            EXPECT_TRUE(std::regex_match(line.substr(2), kEntry)) << line;
            const std::string value = line.substr(prefix.size());
            if (!setting.allowed.empty()) {
                EXPECT_TRUE(setting.allowed.contains(value)) << line;
            }
            if (setting.name == "LARKSPIRE_UPDATE_BETA_URL") {
                EXPECT_TRUE(value.starts_with("https://")) << line;
            }
        }
        // Zero means the setting isn't offered; two would leave the user to guess which line to
        // edit.
        EXPECT_EQ(examples, 1);
    }
}

// First use copies the bundle's template, not the fallback text.
TEST_F(ConfigTemplateTest, FirstUseCopiesTheTemplate) {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/larkspire-resources-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    const fs::path file = config::fileIn(root / "data");
    auto made = config::ensureExists(file, templateFile_);
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(contentOf(file), text_);
    // The template begins with the fallback lines, so this also proves that it holds more than
    // those; if the two were equal, the check above couldn't tell which one was copied.
    EXPECT_NE(contentOf(file), std::string(config::kFallbackTemplate) + "\n");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: the owner may read and write,
    // nobody else may do anything.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

struct ImageCase {
    const char* file;
    int width;
    int height;
    bool monochrome;  // one neutral grey on transparent (a symbolic icon)
};

void PrintTo(const ImageCase& c, std::ostream* out) {
    *out << c.file << " " << c.width << "x" << c.height;
}

class BundleImageTest : public ::testing::TestWithParam<ImageCase> {};

TEST_P(BundleImageTest, LoadsAtItsSize) {
    const ImageCase& c = GetParam();
    const fs::path file = kResources / c.file;
    ASSERT_TRUE(fs::is_regular_file(file)) << file;
    GError* error = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file(file.c_str(), &error);
    ASSERT_NE(image, nullptr) << (error ? error->message : "no image");
    EXPECT_EQ(gdk_pixbuf_get_width(image), c.width);
    EXPECT_EQ(gdk_pixbuf_get_height(image), c.height);
    // The loop below steps four bytes a pixel and reads the fourth as alpha, so an image without
    // that layout has to stop the test here.
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(image));
    ASSERT_EQ(gdk_pixbuf_get_n_channels(image), 4);

    // Rows can be padded, so a row starts at y * stride and not at y * width * 4.
    const int stride = gdk_pixbuf_get_rowstride(image);
    const guchar* pixels = gdk_pixbuf_read_pixels(image);
    // The limit below is a tenth of a fully opaque image: for 16x16 that is 255 * 256 / 10 = 6528,
    // which about 26 solid pixels exceed.
    long coverage = 0;  // sum of alpha
    int clear = 0, coloured = 0, otherGrey = 0;
    std::optional<guchar> grey;
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            const guchar* p = pixels + y * stride + x * 4;
            coverage += p[3];
            if (p[3] == 0) {
                ++clear;
                continue;
            }
            // Edge pixels blend with the transparent ground: only solid ones
            // show the colour.
            if (p[3] == 255) {
                // The first solid pixel sets the grey that later ones must equal. Comparing the
                // first channel is enough, because a pixel whose channels differ is counted as
                // coloured.
                if (!grey)
                    grey = p[0];
                if (p[0] != *grey)
                    ++otherGrey;
            }
            if (p[0] != p[1] || p[1] != p[2])
                ++coloured;
        }
    }
    // Something is drawn, and the corners stay see-through.
    EXPECT_GT(coverage, 255L * c.width * c.height / 10);
    EXPECT_GT(clear, 0);
    const guchar* corner = pixels;
    EXPECT_EQ(corner[3], 0) << "top-left corner";
    if (c.monochrome) {
        // The panel recolours a symbolic icon; drawn in black it would vanish
        // on a dark panel that does not.
        EXPECT_EQ(coloured, 0) << "a symbolic icon has no hue";
        EXPECT_EQ(otherGrey, 0) << "a symbolic icon is drawn in one colour";
        // Without a single solid pixel there is no grey to read, and the two range checks would
        // dereference an empty optional.
        ASSERT_TRUE(grey);
        EXPECT_GT(*grey, 0x60) << "visible on a dark panel";
        EXPECT_LT(*grey, 0xE0) << "visible on a light panel";
    } else {
        // For the 128x128 mark, more than 4096 pixels must have channels that differ.
        EXPECT_GT(coloured, c.width * c.height / 4) << "the mark is drawn in the brand colours";
    }
    g_object_unref(image);
    if (error)
        g_error_free(error);
}

INSTANTIATE_TEST_SUITE_P(Resources,
                         BundleImageTest,
                         ::testing::Values(ImageCase{"LarkspireMark.svg", 128, 128, false},
                                           ImageCase{"StatusTemplate.svg", 16, 16, true}),
                         [](const auto& info) {
                             // Test names can't contain a dot, so "StatusTemplate.svg" becomes
                             // "StatusTemplate". Two files that differ only in their extension
                             // would clash.
                             std::string name = info.param.file;
                             return name.substr(0, name.find('.'));
                         });

}  // namespace
