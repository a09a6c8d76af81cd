// One run of parchex: a PDF file in, the result object out.
#pragma once

#include <cstdint>
#include <string>

#include "parchex/options.h"
#include "platform/expected.h"
#include "platform/json.h"

namespace poppler {
class document;
}

namespace larkspire::parchex {

class PageImages;
class Recognizer;

inline constexpr std::string_view kEngine = "tesseract";

// The result object for the options: every selected page from its text layer
// or by recognition; document and page errors are inside it.
platform::Json processDocument(const Options& options);

// The page object of page n (counted from 1).
platform::Json processPage(const poppler::document& document,
                           std::int64_t n,
                           const Options& options,
                           PageImages& images,
                           Recognizer& recognizer);

// The one output line (without its line feed); the error when the object holds
// text that is not valid UTF-8.
platform::Expected<std::string> serializeResult(const platform::Json& result);

}  // namespace larkspire::parchex
