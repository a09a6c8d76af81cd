#include "web/script_dialog_text.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>

namespace larkspire::web {

std::size_t graphemeCount(const std::string& text) {
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks)
        return static_cast<std::size_t>(unicode.countChar32());
    breaks->setText(unicode);
    std::size_t count = 0;
    breaks->first();
    while (breaks->next() != icu::BreakIterator::DONE)
        ++count;
    return count;
}

ScriptDialogText scriptDialogText(const std::string& message) {
    if (graphemeCount(message) <= kDialogTitleLimit)
        return {message, ""};
    return {"Larkspire", message};
}

}  // namespace larkspire::web
