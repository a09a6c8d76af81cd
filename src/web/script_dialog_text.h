// How a page's alert, confirm or prompt message is shown: a message of at most
// 160 user-perceived characters (grapheme clusters) is the dialog's title; a
// longer one goes below the title "Larkspire".
#pragma once

#include <cstddef>
#include <string>

namespace larkspire::web {

inline constexpr std::size_t kDialogTitleLimit = 160;

struct ScriptDialogText {
    std::string title;
    std::string informative;
    bool operator==(const ScriptDialogText&) const = default;
};

ScriptDialogText scriptDialogText(const std::string& message);

}  // namespace larkspire::web
