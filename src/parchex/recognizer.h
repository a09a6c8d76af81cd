// Text recognition of rendered pages with tesseract.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parchex/options.h"
#include "parchex/page_image.h"
#include "parchex/tesseract_library.h"
#include "platform/expected.h"
#include "platform/json.h"

namespace larkspire::parchex {

// The folder with tesseract's language data: the one found when the program
// was built, else the first of Debian's usual places that holds data.
std::optional<std::filesystem::path> languageDataDirectory();

// Tesseract's language list ("chi_sim+eng") for language tags such as
// "zh-Hans" and "en-US"; an empty list means the default languages. A tag
// without a mapping, or without installed data, is an error with the reason.
platform::Expected<std::string> tesseractLanguages(const std::vector<std::string>& tags,
                                                   const std::filesystem::path& dataDirectory);

// How the boxes of the recognised bitmap map onto the bitmap the caller reports.
struct BoxMapping {
    double x = 1;
    double y = 1;
};

class Recognizer {
  public:
    // Loads nothing yet: the engine starts at the first page that needs it.
    explicit Recognizer(const Options& options);
    ~Recognizer();
    Recognizer(const Recognizer&) = delete;
    Recognizer& operator=(const Recognizer&) = delete;

    // The line objects of the image, in the engine's reading order, boxes
    // mapped through mapping. The image is freed as soon as the engine has
    // its own copy, before recognition starts. The error message is the
    // reason recognition could not run.
    platform::Expected<std::vector<platform::Json>> recognize(GreyImage image, BoxMapping mapping);

  private:
    platform::Expected<void> start();

    std::vector<std::string> langs_;
    bool fast_ = false;
    const TesseractLibrary* engine_ = nullptr;
    TessBaseAPI* api_ = nullptr;
    std::optional<platform::Error> startError_;
};

// One line of recognised text as it goes into the output: white space trimmed
// and the spaces the engine puts between CJK characters removed.
std::string cleanRecognizedLine(std::string_view text);

}  // namespace larkspire::parchex
