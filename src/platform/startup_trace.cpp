#include "platform/startup_trace.h"

#include <unistd.h>

#include <string>

#include "platform/child_process.h"

namespace larkspire::platform {

void traceStartup(std::string_view event) {
    static const bool enabled = environmentValue("LARKSPIRE_STARTUP_TRACE").has_value();
    if (!enabled)
        return;
    // One write, so the line reaches the reader whole and at once.
    const std::string line = "startup: " + std::string(event) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace larkspire::platform
