#include "parchex/document.h"

#include <fcntl.h>
#include <poppler-document.h>
#include <poppler-page.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "parchex/page_image.h"
#include "parchex/recognizer.h"
#include "parchex/render.h"
#include "parchex/text_quality.h"
#include "platform/unicode.h"
#include "platform/unique_fd.h"

namespace larkspire::parchex {
namespace {

using platform::Json;

// Recognition runs at 300 dpi at least, the resolution the engine's models
// were trained for; the reported size stays that of the requested scale.
constexpr double kRecognitionScale = 300.0 / 72.0;

std::string pageText(const poppler::page& page) {
    const poppler::ustring text =
        page.text(poppler::rectf(), poppler::page::non_raw_non_physical_layout);
    std::u16string_view units(reinterpret_cast<const char16_t*>(text.data()), text.size());
    // poppler ends every page's text with a form feed of its own.
    if (!units.empty() && units.back() == u'\f') {
        units.remove_suffix(1);
    }
    return platform::utf16ToUtf8(units);
}

// Only a regular file is read. The file is opened without blocking (a FIFO
// would wait for a writer, a device may never end) and its type checked on
// the descriptor; poppler then reads that same open file through /proc.
platform::UniqueFd openRegularFile(const std::string& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (fd && (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))) {
        fd.reset();
    }
    return fd;
}

Json pageError(Json page, const std::string& message) {
    page["error"] = message;
    page["text"] = "";
    page["lines"] = Json::array();
    return page;
}

}  // namespace

Json processPage(const poppler::document& document,
                 std::int64_t n,
                 const Options& options,
                 PageImages& images,
                 Recognizer& recognizer) {
    Json result = {{"page", n}};
    std::unique_ptr<poppler::page> page;
    if (n >= 1 && n <= document.pages()) {
        page.reset(document.create_page(static_cast<int>(n - 1)));
    }
    if (!page) {
        return pageError(std::move(result), "无法读取第 " + std::to_string(n) + " 页");
    }
    const auto fromTextLayer = [n](std::string text) {
        return Json{
            {"page", n}, {"source", "text"}, {"text", std::move(text)}, {"lines", Json::array()}};
    };
    // In auto mode a layer too short for the threshold is kept aside: when
    // recognition then finds nothing, the layer is the page's text.
    std::string shortLayer;
    if (options.mode != "ocr") {
        std::string text = pageText(*page);
        if (options.mode == "text" || usableTextLayer(text, options.minChars)) {
            return fromTextLayer(std::move(text));
        }
        shortLayer = std::move(text);
    }
    result["source"] = "ocr";
    const std::optional<RenderPlan> plan = planRender(*page, options.scale);
    const std::string cannotRender = "无法渲染第 " + std::to_string(n) + " 页";
    if (!plan) {
        return pageError(std::move(result), cannotRender);
    }
    std::optional<RenderPlan> internal = plan;
    if (options.scale < kRecognitionScale) {
        internal = planRender(*page, kRecognitionScale).value_or(*plan);
    }
    std::optional<GreyImage> image = images.image(static_cast<int>(n - 1), *internal);
    if (!image) {
        return pageError(std::move(result), cannotRender);
    }
    result["width"] = plan->width;
    result["height"] = plan->height;
    const BoxMapping mapping{static_cast<double>(plan->width) / image->width,
                             static_cast<double>(plan->height) / image->height};
    platform::Expected<std::vector<Json>> lines = recognizer.recognize(std::move(*image), mapping);
    if (!lines) {
        return pageError(std::move(result), "识别失败：" + lines.error().message);
    }
    // A layer of real characters (not junk) that was only too short.
    if (lines.value().empty() && usableTextLayer(shortLayer, 0)) {
        return fromTextLayer(std::move(shortLayer));
    }
    std::string text;
    for (std::size_t i = 0; i < lines.value().size(); ++i) {
        if (i > 0) {
            text += '\n';
        }
        text += lines.value()[i]["text"].get_ref<const std::string&>();
    }
    result["text"] = std::move(text);
    result["lines"] = std::move(lines.value());
    return result;
}

Json processDocument(const Options& options) {
    Json result = {
        {"engine", kEngine},
        {"languages", options.langs},
        {"level", options.fast ? "fast" : "accurate"},
        {"pages", Json::array()},
        {"skipped", Json::array()},
        {"page_count", 0},
    };
    const platform::UniqueFd file = openRegularFile(options.path);
    const std::string openFile = "/proc/self/fd/" + std::to_string(file.get());
    std::unique_ptr<poppler::document> document(file ? poppler::document::load_from_file(openFile)
                                                     : nullptr);
    if (!document) {
        result["error"] = "无法打开 PDF（文件损坏或不是 PDF）";
        return result;
    }
    // Nothing else may touch a locked document (its page tree is not read).
    if (document->is_locked()) {
        document->unlock("", "");
        if (document->is_locked()) {
            result["error"] = "PDF 已加密（需要密码）";
            return result;
        }
    }
    const std::int64_t count = std::max(document->pages(), 0);
    result["page_count"] = count;

    // The listed pages beyond the last one are dropped without a word.
    std::vector<std::int64_t> wanted;
    if (options.pages) {
        wanted = options.pages->within(count);
    } else {
        for (std::int64_t n = 1; n <= count; ++n) {
            wanted.push_back(n);
        }
    }
    const auto limit =
        std::min<std::size_t>(wanted.size(), static_cast<std::size_t>(options.maxPages));

    // Drawn from a second opening of the same file (poppler's drawing API).
    PageImages images(openFile);
    Recognizer recognizer(options);
    Json& pages = result["pages"];
    for (std::size_t i = 0; i < limit; ++i) {
        pages.push_back(processPage(*document, wanted[i], options, images, recognizer));
    }
    Json& skipped = result["skipped"];
    for (std::size_t i = limit; i < wanted.size(); ++i) {
        skipped.push_back(wanted[i]);
    }
    return result;
}

platform::Expected<std::string> serializeResult(const Json& result) {
    try {
        return result.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception& error) {
        return platform::Error{0, std::string("JSON 序列化失败：") + error.what()};
    }
}

}  // namespace larkspire::parchex
