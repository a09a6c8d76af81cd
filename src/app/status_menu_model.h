// The status-bar item's menu as data: what it shows for the backend's state
// and the data directory. The indicator rebuilds its GtkMenu from this on
// every state change and on backend launch and exit (a StatusNotifierItem
// gets no reliable hook before its menu opens).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace larkspire::app {

struct StatusMenuEntry {
    enum class Kind { stateLine, dataDirLine, separator, open, restart, quit };
    Kind kind;
    std::string title;
    bool enabled;
    bool operator==(const StatusMenuEntry&) const = default;
};

inline constexpr const char* kInitialStateText = "Larkspire 正在启动…";

std::vector<StatusMenuEntry> statusMenuModel(const std::string& stateText,
                                             const std::optional<std::string>& dataDirLabel,
                                             bool backendRunning);

// "Larkspire", and on a second line the data-directory label when there is one.
std::string statusTooltip(const std::optional<std::string>& dataDirLabel);

}  // namespace larkspire::app
