// Milestones of the application's start for the start-up benchmark: with
// LARKSPIRE_STARTUP_TRACE set (to anything) in the environment, each goes to
// standard error as the line "startup: EVENT". Without it nothing is written.
#pragma once

#include <string_view>

namespace larkspire::platform {

void traceStartup(std::string_view event);

}  // namespace larkspire::platform
