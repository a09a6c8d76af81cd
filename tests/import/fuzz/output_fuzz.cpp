// Fuzzes the reading of the import program's output: the input is its standard
// output, event lines and then the answer line. Every line is read as an event
// and the last as the answer of each command; every text the dialogs and the
// progress panel make of what was read must be valid UTF-8, and a failure
// always has a code and a message.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "import/import_json.h"
#include "import/import_text.h"
#include "platform/unicode.h"

using namespace larkspire::import;

namespace {

void shown(const std::string& text) {
    if (larkspire::platform::sanitizeUtf8(text) != text)
        std::abort();
}

void shown(const ImportText::Dialog& dialog) {
    shown(dialog.title);
    shown(dialog.body);
}

void answer(std::string_view line) {
    const ImportResult result = ImportJSON::result(line);
    if (!result.ok()) {
        if (result.failure().code.empty() || result.failure().message.empty())
            std::abort();
        return;
    }
    const std::string& bytes = result.data();
    if (const auto report = ImportJSON::decode<ImportReport>(bytes)) {
        shown(ImportText::review(*report));
        shown(ImportText::blocked(*report));
        shown(ImportText::replace(*report));
        shown(ImportText::secrets(*report));
        shown(ImportText::diskFull(*report));
        if (ImportJSON::decode<ImportReport>(bytes) != report)
            std::abort();  // decoding is a pure function of the bytes
    }
    if (const auto record = ImportJSON::decode<ImportRecord>(bytes))
        shown(ImportText::finished(*record));
    const auto candidates = ImportJSON::candidates(bytes);
    shown(ImportText::choose(candidates));
    for (const ImportCandidate& candidate : candidates)
        shown(ImportText::candidate(candidate));
    const auto recovered = ImportJSON::recoverAnswer(bytes);
    if (recovered.kind == ImportJSON::RecoverAnswer::Kind::recovered)
        shown(ImportText::recovered(recovered.keptShown));
    if (recovered.kind == ImportJSON::RecoverAnswer::Kind::recoveredBesideNewData)
        shown(ImportText::recoveredBesideNewData(recovered.backupShown, recovered.keptShown));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    std::string phase;
    std::string_view last;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos)
            end = output.size();
        const std::string_view line = output.substr(start, end - start);
        start = end + 1;
        if (const auto event = ImportJSON::event(line)) {
            if (const auto* next = event->asPhase())
                phase = next->text;
            shown(ImportText::progress(*event, phase));
            continue;
        }
        last = line;
    }
    answer(last);
    return 0;
}
