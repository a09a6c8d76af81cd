/*
 * Picks between title and body for a script message by counting grapheme clusters, not bytes.
 */
#include "web/script_dialog_text.h"

#include "platform/unicode.h"

namespace larkspire::web {

ScriptDialogText scriptDialogText(const std::string& message) {
    // The limit is inclusive: 160 clusters still fit the title, 161 do not.
    if (platform::graphemeCount(message) <= kDialogTitleLimit)
        return {message, ""};
    return {"Larkspire", message};
}

}  // namespace larkspire::web
