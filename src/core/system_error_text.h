// The system's error texts as the Chinese alerts and log lines show them.
#pragma once

#include <string>

#include "platform/expected.h"

namespace larkspire::core {

// The Chinese text of the usual errno values; any other error keeps the
// system's own (English) description.
std::string systemErrorText(const platform::Error& error);

}  // namespace larkspire::core
