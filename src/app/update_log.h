// The replaceable line sink of the update code. log() puts the update tag in
// front of the line and hands it to the current sink; the sink may be replaced
// and called from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace larkspire::app::UpdateLog {

using Sink = std::function<void(std::string_view line)>;

inline constexpr std::string_view kTag = "[desktop] 自动更新：";

// The current sink (initially one that discards lines).
Sink sink();
void setSink(Sink sink);
// Calls the current sink once with kTag + line.
void log(std::string_view line);

}  // namespace larkspire::app::UpdateLog
