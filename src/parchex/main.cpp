// parchex: the text of a PDF file, page by page, from its text layer or by text
// recognition, as one JSON object on standard output.

#include <poppler-global.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "parchex/document.h"
#include "parchex/options.h"
#include "parchex/text_quality.h"
#include "platform/crash_handler.h"
#include "platform/unicode.h"

namespace {

[[noreturn]] void fail(const std::string& message) {
    const std::string line = larkspire::platform::sanitizeUtf8(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(2);
}

void ignorePopplerMessage(const std::string& /*message*/, void* /*closure*/) {}

void emit(const larkspire::platform::Json& result) {
    larkspire::platform::Expected<std::string> text = larkspire::parchex::serializeResult(result);
    if (!text) {
        fail(text.error().message);
    }
    text.value() += '\n';
    if (std::fwrite(text.value().data(), 1, text.value().size(), stdout) != text.value().size() ||
        std::fflush(stdout) != 0) {
        fail(std::string("无法写出结果：") + std::strerror(errno));
    }
}

int run(int argc, char** argv) {
    using namespace larkspire;
    platform::installCrashHandler("parchex");
    poppler::set_debug_error_function(ignorePopplerMessage, nullptr);
    parchex::prepareMojibakeSymbols();

    std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    platform::Expected<parchex::Options> options = parchex::parseOptions(arguments);
    if (!options) {
        fail(options.error().message);
    }
    // The languages are echoed into the output, which must be valid UTF-8.
    for (std::string& lang : options->langs) {
        lang = platform::sanitizeUtf8(lang);
    }
    emit(parchex::processDocument(*options));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        // Out of memory, mostly: say so rather than abort without a word.
        fail(std::string("parchex: ") + error.what());
    }
}
