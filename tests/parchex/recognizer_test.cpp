/*
 * Checks text recognition from the choice of languages to the finished page. Plain tests cover the
 * mapping of language tags to data files and the cleaning of recognised lines. The fixture tests
 * write an image-only PDF, send it through processDocument in "ocr" mode and look at the JSON that
 * comes back. Those that read text need the real language data installed, while the tag test makes
 * do with stub files in a temporary directory.
 */
#include "parchex/recognizer.h"

#include <gtest/gtest.h>
#include <poppler-document.h>
#include <poppler-global.h>

#include <fstream>
#include <memory>

#include "parchex/document.h"
#include "parchex/pdf_fixtures.h"
#include "parchex/render.h"

namespace larkspire::parchex {
namespace {

using platform::Json;

TEST(LanguageData, TheInstalledDataIsFound) {
    // Asks for the data of the machine the test runs on. The assertion below has to stop the test
    // before an empty result is dereferenced.
    const auto directory = languageDataDirectory();
    ASSERT_TRUE(directory.has_value());
    EXPECT_TRUE(std::filesystem::exists(*directory / "eng.traineddata"));
    EXPECT_TRUE(std::filesystem::exists(*directory / "chi_sim.traineddata"));
}

TEST(LanguageData, TagsMapToInstalledData) {
    fixtures::TempDir dir;
    // One-byte stubs are enough, since the results below depend on which files exist. German is
    // left out on purpose for the last case.
    for (const char* name : {"eng", "chi_sim", "chi_tra", "fra"}) {
        std::ofstream(dir / (std::string(name) + ".traineddata")) << "x";
    }
    struct Case {
        std::vector<std::string> tags;
        std::string languages;
    };
    // Results keep the order of the tags and name a language once: "en-GB", "en" and "EN_us" all
    // give "eng", so region, case and separator make no difference there. No tags at all mean
    // chi_sim+eng. For Chinese the script or region decides, as zh-TW gives chi_tra and zh-CN
    // chi_sim.
    const std::vector<Case> cases = {
        {{"zh-Hans", "en-US"}, "chi_sim+eng"},
        {{}, "chi_sim+eng"},
        {{"en-GB", "en", "EN_us"}, "eng"},
        {{"zh-Hant"}, "chi_tra"},
        {{"zh-TW", "zh-CN", "zh"}, "chi_tra+chi_sim"},
        {{"fr-FR", "en-US"}, "fra+eng"},
        {{"yue-Hans", "yue"}, "chi_sim+chi_tra"},
    };
    for (const Case& c : cases) {
        const auto result = tesseractLanguages(c.tags, dir.path());
        ASSERT_TRUE(result.ok()) << result.error().message;
        EXPECT_EQ(result.value(), c.languages);
    }
    // One unknown tag fails the whole call, even next to an installed language, and the message
    // names the culprit.
    const auto unknown = tesseractLanguages({"en-US", "tlh"}, dir.path());
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message, "不支持的识别语言：tlh");
    // A known tag whose file is absent is a different failure: the message must hold both the file
    // name and the tag asked for.
    const auto missing = tesseractLanguages({"de-DE"}, dir.path());
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message.find("deu.traineddata"), std::string::npos);
    EXPECT_NE(missing.error().message.find("de-DE"), std::string::npos);
}

TEST(RecognizedLines, AreTrimmedAndCjkSpacingRemoved) {
    // Spaces vanish between ideographs, between kana and around fullwidth punctuation, but stay
    // next to Latin words and between Korean words, which are written with spaces. An ill-formed
    // byte becomes U+FFFD. The split literals are needed because a hex escape takes in all hex
    // digits after it, and "b" is one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  Quarterly revenue \n", "Quarterly revenue"},
        {"季 度 收入  增长", "季度收入增长"},
        {"收入 grew 增长", "收入 grew 增长"},
        {"营收 ， 同比", "营收，同比"},
        {"ひらがな カタカナ", "ひらがなカタカナ"},
        {"한국어 문장", "한국어 문장"},
        {"\u3000中文\u3000", "中文"},
        {" \n\t ", ""},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
    };
    for (const auto& [raw, clean] : cases) {
        EXPECT_EQ(cleanRecognizedLine(raw), clean) << raw;
    }
}

// Recognition on pages rendered from image-only fixtures.
class Recognition : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The handler is global to the process, so setting it once for the suite is enough to keep
        // poppler's messages out of the test output.
        poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    }

    // Takes the options by value, since path and mode are overwritten. Each call writes scan.pdf
    // anew, so a second run within a test replaces the first document. The scan itself has the
    // default 200 dpi, whatever scale the options ask for.
    Json run(const std::vector<fixtures::FixturePage>& pages, Options options) {
        options.path = (dir_ / "scan.pdf").string();
        fixtures::writeScannedPdf(options.path, pages);
        options.mode = "ocr";
        return processDocument(options);
    }

    fixtures::TempDir dir_;
};

// Checks that hold for any page with recognised text, in pixels of the returned page size. A fatal
// assertion in here leaves only this helper; the calling test goes on.
void expectLinesInside(const Json& page) {
    const double width = page["width"].get<double>();
    const double height = page["height"].get<double>();
    for (const Json& line : page["lines"]) {
        const double confidence = line["confidence"].get<double>();
        EXPECT_GE(confidence, 0);
        EXPECT_LE(confidence, 1);
        const Json& box = line["bbox"];
        ASSERT_EQ(box.size(), 4u);
        EXPECT_GE(box[0].get<double>(), 0);
        EXPECT_GE(box[1].get<double>(), 0);
        EXPECT_GT(box[2].get<double>(), 0);
        EXPECT_GT(box[3].get<double>(), 0);
        // A box is x, y, width and height, so the far edge is a sum; half a pixel of slack allows
        // for rounding.
        EXPECT_LE(box[0].get<double>() + box[2].get<double>(), width + 0.5);
        EXPECT_LE(box[1].get<double>() + box[3].get<double>(), height + 0.5);
        EXPECT_FALSE(line["text"].get<std::string>().empty());
    }
}

TEST_F(Recognition, EnglishAndChineseLinesWithBoxesInTheRequestedScale) {
    const std::vector<fixtures::FixturePage> pages = {
        {612,
         792,
         {{"Quarterly revenue grew strongly", 72, 72, 24}, {"季度收入强劲增长", 72, 300, 28}}}};
    Options atOne;
    // One pixel per point, so positions can be compared directly with the drawing coordinates.
    atOne.scale = 1;
    const Json small = run(pages, atOne)["pages"][0];
    Options atDefault;
    const Json large = run(pages, atDefault)["pages"][0];

    for (const Json* page : {&small, &large}) {
        ASSERT_FALSE(page->contains("error")) << page->dump();
        EXPECT_EQ((*page)["source"], "ocr");
        const std::string text = (*page)["text"];
        EXPECT_NE(text.find("Quarterly revenue"), std::string::npos) << text;
        EXPECT_NE(text.find("收入"), std::string::npos) << text;
        EXPECT_GE((*page)["lines"].size(), 2u);
        // Two lines were drawn; the upper bound tolerates a line split in two but not a page in
        // fragments.
        EXPECT_LE((*page)["lines"].size(), 4u);
        expectLinesInside(*page);
    }
    EXPECT_EQ(small["width"], 612);
    EXPECT_EQ(small["height"], 792);
    // The default scale shows here: 612 x 2.5 = 1530 and 792 x 2.5 = 1980.
    EXPECT_EQ(large["width"], 1530);
    EXPECT_EQ(large["height"], 1980);
    // The engine works on its own 300 dpi bitmap; boxes come back in pixels of
    // the requested scale, where the text was drawn (72 pt from the left).
    const Json& first = small["lines"][0];
    EXPECT_NEAR(first["bbox"][0].get<double>(), 72, 8);
    // The block starts at y = 72, but glyphs begin somewhat below the top of their line, hence 76
    // with a wide margin.
    EXPECT_NEAR(first["bbox"][1].get<double>(), 76, 12);
    const Json& firstLarge = large["lines"][0];
    // The four values must grow with the scale: an x of 72 at scale 1 should be near 180 at 2.5,
    // give or take 6 pixels.
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(firstLarge["bbox"][i].get<double>(), first["bbox"][i].get<double>() * 2.5, 6)
            << i;
    }
}

TEST_F(Recognition, SmallTextAtLowScaleIsReadAtRecognitionResolution) {
    // 10 pt text is about 10 pixels high at scale 1: unreadable in that bitmap.
    const std::vector<fixtures::FixturePage> pages = {
        {612,
         792,
         {{"The company reported stable margins\nand a higher dividend this year", 72, 72, 10,
           "Noto Sans"}}}};
    Options options;
    options.scale = 1;
    const Json page = run(pages, options)["pages"][0];
    ASSERT_FALSE(page.contains("error")) << page.dump();
    const std::string text = page["text"];
    // One phrase from each drawn line, so a misread letter elsewhere does not fail the test.
    EXPECT_NE(text.find("stable margins"), std::string::npos) << text;
    EXPECT_NE(text.find("dividend"), std::string::npos) << text;
    expectLinesInside(page);
}

TEST_F(Recognition, BlankPageGivesNoLinesAndNoError) {
    const Json page = run({{612, 792, {}}}, Options{})["pages"][0];
    EXPECT_FALSE(page.contains("error"));
    EXPECT_EQ(page["source"], "ocr");
    EXPECT_EQ(page["text"], "");
    // A page without text must still carry "lines" as an empty array, not null.
    EXPECT_EQ(page["lines"], Json::array());
    EXPECT_EQ(page["width"], 1530);
}

TEST_F(Recognition, UnsupportedLanguageFailsEveryPageWithTheReason) {
    Options options;
    options.langs = {"tlh"};
    // The second page is blank and must fail as well: the error comes from the language, not from
    // what is on the page.
    const Json result = run({{612, 792, {{"Hello", 72, 72, 24}}}, {612, 792, {}}}, options);
    ASSERT_EQ(result["pages"].size(), 2u);
    for (const Json& page : result["pages"]) {
        EXPECT_EQ(page["error"], "识别失败：不支持的识别语言：tlh");
        EXPECT_EQ(page["source"], "ocr");
        EXPECT_EQ(page["text"], "");
        EXPECT_EQ(page["lines"], Json::array());
        // Failed pages keep their size, so the bitmap dimensions are reported even though nothing
        // was recognised.
        EXPECT_EQ(page["width"], 1530);
        EXPECT_EQ(page["height"], 1980);
    }
}

}  // namespace
}  // namespace larkspire::parchex
