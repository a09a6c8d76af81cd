// The update code's results: a value or the typed error (UpdateError, a
// problem variant, …) that kept it from being made.
#pragma once

#include "platform/expected.h"

namespace larkspire::update {

using platform::Result;

}  // namespace larkspire::update
