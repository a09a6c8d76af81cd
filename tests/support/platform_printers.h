// Readable GoogleTest output for platform values.
#pragma once

#include <ostream>

#include "platform/child_process.h"

namespace larkspire::platform {

inline void PrintTo(const ExitStatus& status, std::ostream* out) {
    *out << (status.signalled ? "signal " : "exit ") << status.code;
}

}  // namespace larkspire::platform
