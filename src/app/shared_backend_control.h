// BackendControl over the application's one Backend.
#pragma once

#include <memory>

#include "core/backend_control.h"

namespace larkspire::core {
class Backend;
}

namespace larkspire::app {

std::unique_ptr<core::BackendControl> makeBackendControl(core::Backend& backend);

}  // namespace larkspire::app
