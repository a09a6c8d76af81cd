/*
 * Builds the status menu's entries and the tooltip from plain values, without touching GTK.
 */
#include "app/status_menu_model.h"

namespace larkspire::app {

std::vector<StatusMenuEntry> statusMenuModel(const std::string& stateText,
                                             const std::optional<std::string>& dataDirLabel,
                                             bool backendRunning) {
    using Kind = StatusMenuEntry::Kind;
    std::vector<StatusMenuEntry> entries;
    entries.push_back({Kind::stateLine, stateText, false});
    // The one optional entry, and so the only thing that changes the menu's length; the state line
    // and this one are never clickable.
    if (dataDirLabel)
        entries.push_back({Kind::dataDirLine, *dataDirLabel, false});
    entries.push_back({Kind::separator, "", false});
    entries.push_back({Kind::open, "打开 Larkspire", true});
    // Restart is enabled only while the backend runs, whereas open and quit always are.
    entries.push_back({Kind::restart, "重新启动后台服务", backendRunning});
    entries.push_back({Kind::separator, "", false});
    entries.push_back({Kind::quit, "退出 Larkspire", true});
    return entries;
}

std::string statusTooltip(const std::optional<std::string>& dataDirLabel) {
    std::string tooltip = "Larkspire";
    if (dataDirLabel)
        tooltip += "\n" + *dataDirLabel;
    return tooltip;
}

}  // namespace larkspire::app
