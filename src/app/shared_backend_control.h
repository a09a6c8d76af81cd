// BackendControl over the application's one Backend.
#pragma once

#include <memory>

#include "core/backend_control.h"

namespace larkspire::app {

class Backend;

std::unique_ptr<BackendControl> makeBackendControl(Backend& backend);

}  // namespace larkspire::app
