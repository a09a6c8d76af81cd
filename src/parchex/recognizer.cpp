/*
 * Turns one rendered grey page into JSON lines of text with a confidence and a box. The first call
 * to recognize() runs start(), which finds the data folder, translates the language tags into
 * Tesseract's names, loads the library and initialises one engine handle. That handle serves every
 * later page, and a failed start is remembered and returned again. For each page the order is
 * image, resolution, recognition, then a walk over the lines; the iterator is deleted before the
 * page's results are cleared.
 */
#include "parchex/recognizer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "parchex/render.h"
#include "parchex/tesseract_library.h"
#include "platform/unicode.h"

#ifndef LARKSPIRE_TESSDATA_DIR
#define LARKSPIRE_TESSDATA_DIR "/usr/share/tesseract-ocr/5/tessdata"
#endif

namespace larkspire::parchex {
namespace {

// Chinese is absent because its data depends on script or region, which dataNameFor() decides
// first. Several tags may share one data name, as "nb" and "no" do; tesseractLanguages() drops the
// repeats.
constexpr std::array<std::pair<std::string_view, std::string_view>, 28> kLanguageData = {{
    {"en", "eng"}, {"fr", "fra"},  {"de", "deu"}, {"it", "ita"}, {"es", "spa"}, {"pt", "por"},
    {"ru", "rus"}, {"uk", "ukr"},  {"ko", "kor"}, {"ja", "jpn"}, {"th", "tha"}, {"vi", "vie"},
    {"ar", "ara"}, {"ars", "ara"}, {"nl", "nld"}, {"pl", "pol"}, {"tr", "tur"}, {"sv", "swe"},
    {"da", "dan"}, {"nb", "nor"},  {"no", "nor"}, {"fi", "fin"}, {"cs", "ces"}, {"el", "ell"},
    {"he", "heb"}, {"hi", "hin"},  {"id", "ind"}, {"ms", "msa"},
}};

// Changes ASCII letters only, so the result does not depend on the locale. Underscores become
// dashes so that "zh_Hant" and "zh-Hant" split alike.
std::string lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (c == '_') {
            c = '-';
        }
    }
    return out;
}

// The subtags of a language tag after the first ("Hant", "TW", …), lowercased.
std::vector<std::string> subtags(const std::string& tag) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The first subtag is kept at index 0: "zh-hant-tw" gives "zh", "hant", "tw". With <= the loop
    // also runs once for an empty tag and yields one empty part, which lets dataNameFor() call
    // front() without a check.
    while (start <= tag.size()) {
        const std::size_t dash = std::min(tag.find('-', start), tag.size());
        parts.push_back(tag.substr(start, dash - start));
        start = dash + 1;
    }
    return parts;
}

std::optional<std::string> dataNameFor(std::string_view tag) {
    const std::vector<std::string> parts = subtags(lowercase(tag));
    const std::string& language = parts.front();
    if (language == "zh" || language == "yue") {
        // Starts after the language itself, so only script and region subtags can match, in any
        // position.
        const auto has = [&parts](std::initializer_list<std::string_view> names) {
            return std::any_of(parts.begin() + 1, parts.end(), [names](const std::string& part) {
                return std::find(names.begin(), names.end(), part) != names.end();
            });
        };
        // Cantonese is written in traditional characters unless a tag says otherwise.
        const bool traditional =
            has({"hant", "tw", "hk", "mo"}) || (language == "yue" && !has({"hans", "cn"}));
        return traditional ? "chi_tra" : "chi_sim";
    }
    // Only the language part is compared, so "en-US" and "en-GB" both give "eng".
    for (const auto& [prefix, name] : kLanguageData) {
        if (language == prefix) {
            return std::string(name);
        }
    }
    return std::nullopt;
}

// With the error_code overload, a missing or unreadable folder counts as no data instead of
// throwing.
bool hasData(const std::filesystem::path& directory, const std::string& name) {
    std::error_code error;
    return std::filesystem::is_regular_file(directory / (name + ".traineddata"), error);
}

// Chinese and Japanese characters and their punctuation: written without
// spaces between them (unlike Korean, whose words are spaced).
bool isSpacelessScript(char32_t s) {
    // Full-width digits and letters (U+FF10–FF19, U+FF21–FF3A, U+FF41–FF5A) fall in the gaps
    // between these ranges, so spaces next to them are kept. Hangul syllables lie outside as well.
    return (s >= 0x2E80 && s <= 0x2FDF) ||  // radicals
           (s >= 0x3000 && s <= 0x30FF) ||  // CJK punctuation, kana
           (s >= 0x3400 && s <= 0x4DBF) ||  // extension A
           (s >= 0x4E00 && s <= 0x9FFF) ||  // unified ideographs
           (s >= 0xF900 && s <= 0xFAFF) ||  // compatibility ideographs
           (s >= 0xFE30 && s <= 0xFE4F) ||  // vertical forms
           (s >= 0xFF01 && s <= 0xFF0F) || (s >= 0xFF1A && s <= 0xFF20) ||
           (s >= 0xFF3B && s <= 0xFF40) ||
           (s >= 0xFF5B && s <= 0xFF65) ||  // full-width punctuation
           (s >= 0x20000 && s <= 0x3FFFF);  // extensions B and later
}

}  // namespace

std::optional<std::filesystem::path> languageDataDirectory() {
    static const std::array<const char*, 4> kCandidates = {
        LARKSPIRE_TESSDATA_DIR,
        "/usr/share/tesseract-ocr/5/tessdata",
        "/usr/share/tesseract-ocr/4.00/tessdata",
        "/usr/share/tessdata",
    };
    for (const char* candidate : kCandidates) {
        // Either of the two default languages is enough to accept a folder. The first match wins
        // and folders are not combined, so every requested language must be in that one folder.
        if (hasData(candidate, "eng") || hasData(candidate, "chi_sim")) {
            return std::filesystem::path(candidate);
        }
    }
    return std::nullopt;
}

platform::Expected<std::string> tesseractLanguages(const std::vector<std::string>& tags,
                                                   const std::filesystem::path& dataDirectory) {
    static const std::vector<std::string> kDefault = {"zh-Hans", "en-US"};
    std::vector<std::string> names;
    for (const std::string& tag : tags.empty() ? kDefault : tags) {
        const std::optional<std::string> name = dataNameFor(tag);
        // The first tag that fails ends the whole call; no partial list is returned.
        if (!name) {
            return platform::Error{0, "不支持的识别语言：" + tag};
        }
        if (!hasData(dataDirectory, *name)) {
            return platform::Error{
                0, "没有安装识别语言 " + tag + " 的数据（" + *name + ".traineddata）"};
        }
        // Compares data names, not tags: "en-US" and "en-GB" add "eng" once. The order of first
        // mention is kept.
        if (std::find(names.begin(), names.end(), *name) == names.end()) {
            names.push_back(*name);
        }
    }
    std::string joined;
    for (const std::string& name : names) {
        joined += (joined.empty() ? "" : "+") + name;
    }
    return joined;
}

std::string cleanRecognizedLine(std::string_view text) {
    const std::string_view trimmed = platform::trimWhiteSpace(text);
    std::string out;
    out.reserve(trimmed.size());
    char32_t previous = 0;
    std::size_t offset = 0;
    while (offset < trimmed.size()) {
        const std::size_t begin = offset;
        const char32_t scalar = platform::nextScalar(trimmed, offset);
        // Only spaces that follow a CJK character need a decision; those after other characters
        // are copied as they are. "中 文 ab" becomes "中文 ab": the first space is dropped and the
        // second stays because "a" follows it.
        if (scalar == U' ' && isSpacelessScript(previous)) {
            // Keep the run of spaces only when the next character is not CJK too.
            std::size_t next = offset;
            while (next < trimmed.size() && trimmed[next] == ' ') {
                ++next;
            }
            // The look-ahead moves its own offset, so the character after the spaces is still read
            // by the next round of the loop.
            std::size_t after = next;
            if (next < trimmed.size() && isSpacelessScript(platform::nextScalar(trimmed, after))) {
                // Skips the spaces but leaves previous as the CJK character, which is now the
                // direct neighbour of the next one.
                offset = next;
                continue;
            }
            out.append(trimmed.substr(begin, next - begin));
            offset = next;
            previous = U' ';
            continue;
        }
        // Writing the encoded character instead of copying the input bytes keeps the output valid
        // UTF-8 even when the input is not.
        if (scalar == platform::kReplacementCharacter) {
            out += "\xEF\xBF\xBD";  // also for ill-formed bytes
        } else {
            out.append(trimmed.substr(begin, offset - begin));
        }
        previous = scalar;
    }
    return out;
}

Recognizer::Recognizer(const Options& options) : langs_(options.langs), fast_(options.fast) {}

Recognizer::~Recognizer() {
    // start() sets engine_ and api_ together, so a non-null api_ means engine_ can be used too.
    // After a failed or skipped start there is nothing to release.
    if (api_) {
        engine_->end(api_);
        engine_->destroy(api_);
    }
}

platform::Expected<void> Recognizer::start() {
    if (api_) {
        return {};
    }
    // A failure is final for this object: later pages get the same error without searching the
    // disk or loading again.
    if (startError_) {
        return *startError_;
    }
    const auto fail = [this](std::string message) {
        startError_ = platform::Error{0, std::move(message)};
        return *startError_;
    };
    const std::optional<std::filesystem::path> dataDirectory = languageDataDirectory();
    if (!dataDirectory) {
        return fail("找不到识别语言数据（tesseract-ocr 的 tessdata 文件夹）");
    }
    // Languages are checked before the library is loaded, so a bad tag fails without paying for
    // the engine.
    const platform::Expected<std::string> languages = tesseractLanguages(langs_, *dataDirectory);
    if (!languages) {
        return fail(languages.error().message);
    }
    std::string loadError;
    const TesseractLibrary* engine = loadTesseract(loadError);
    if (!engine) {
        return fail(loadError);
    }
    // The engine prints its warnings through debug_file; the fast level skips
    // the second pass over inverted (light on dark) lines.
    std::string debugFile = "debug_file";
    std::string devNull = "/dev/null";
    std::string invert = "tessedit_do_invert";
    std::string off = "0";
    // The two vectors are matched by index. The engine's C interface takes non-const char
    // pointers, hence the named strings, which must stay alive until init returns.
    std::vector<char*> names = {debugFile.data()};
    std::vector<char*> values = {devNull.data()};
    if (fast_) {
        names.push_back(invert.data());
        values.push_back(off.data());
    }
    TessBaseAPI* api = engine->create();
    if (!api) {
        return fail("无法启动文字识别引擎");
    }
    // A nonzero result means failure. The handle is not yet in api_, so the destructor would not
    // see it and it has to be destroyed here.
    if (engine->init(api, dataDirectory->c_str(), languages->c_str(), tesseract::OEM_LSTM_ONLY,
                     nullptr, 0, names.data(), values.data(), names.size(), 0) != 0) {
        engine->destroy(api);
        return fail("无法加载识别语言数据（" + *languages + "）");
    }
    // This mode finds blocks and lines by itself but does not detect orientation, so the page
    // should arrive upright.
    engine->setPageSegMode(api, tesseract::PSM_AUTO);
    // The members are set only once everything has succeeded; a non-null api_ therefore always
    // means a ready engine.
    engine_ = engine;
    api_ = api;
    return {};
}

platform::Expected<std::vector<platform::Json>> Recognizer::recognize(GreyImage image,
                                                                      BoxMapping mapping) {
    if (platform::Expected<void> started = start(); !started) {
        return started.error();
    }
    // One byte per pixel. Passing the row stride separately allows rows with padding at the end.
    engine_->setImage(api_, image.data, image.width, image.height, 1,
                      static_cast<int>(image.bytesPerRow));
    // Has to follow setImage, because the engine stores the resolution with the current image.
    engine_->setSourceResolution(api_, static_cast<int>(std::lround(image.dpi)));
    // The engine has copied the pixels: one copy of a page is alive, not two.
    image = GreyImage{};
    // This failure concerns one page only: it is not kept in startError_, and the cleared engine
    // can take the next page.
    if (engine_->recognize(api_, nullptr) != 0) {
        engine_->clear(api_);
        return platform::Error{0, "文字识别没有完成"};
    }
    std::vector<platform::Json> lines;
    TessResultIterator* it = engine_->iterator(api_);
    // Without an iterator the page has no lines, and the result is an empty list, not an error.
    if (it) {
        // A new iterator already stands on the first line, so the body runs before next().
        do {
            char* raw = engine_->text(it, tesseract::RIL_TEXTLINE);
            if (!raw) {
                // In a do-while loop, continue jumps to the condition, so next() still moves on
                // and the loop cannot stick on this line.
                continue;
            }
            std::string text = cleanRecognizedLine(raw);
            // The engine allocated this text, so its own function must free it; the cleaned line
            // is a separate copy.
            engine_->deleteText(raw);
            if (text.empty()) {
                continue;
            }
            int left = 0;
            int top = 0;
            int right = 0;
            int bottom = 0;
            if (!engine_->boundingBox(engine_->pageIterator(it), tesseract::RIL_TEXTLINE, &left,
                                      &top, &right, &bottom)) {
                continue;
            }
            // The engine reports percent: 87.65 becomes 0.8765 and is written as 0.877.
            const double confidence = std::clamp(
                static_cast<double>(engine_->confidence(it, tesseract::RIL_TEXTLINE)) / 100.0, 0.0,
                1.0);
            // The box is written as x, y, width, height, while the engine gives corners. With
            // mapping.x = 0.5, left 100 and right 300 become x 50 and width 100.
            lines.push_back(platform::Json{
                {"text", std::move(text)},
                {"confidence", round3(confidence)},
                {"bbox", platform::Json::array({round1(left * mapping.x), round1(top * mapping.y),
                                                round1((right - left) * mapping.x),
                                                round1((bottom - top) * mapping.y)})},
            });
        } while (engine_->next(it, tesseract::RIL_TEXTLINE));
        // Must come before clear(), since the iterator refers to the results that clear() frees.
        engine_->deleteIterator(it);
    }
    // Drop the page's results and image now; the engine and its data stay loaded.
    engine_->clear(api_);
    return lines;
}

}  // namespace larkspire::parchex
