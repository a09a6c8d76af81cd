// How the update readers take numbers from JSON: judged on the parsed value
// itself before any conversion, so an unsigned 2^64-1, 1e16 or true is refused
// rather than wrapped, rounded or read as 1.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/json.h"

namespace larkspire::update {

// A number that is no boolean, whole-valued (3.0 counts as 3) and whose
// magnitude is below 9e15.
std::optional<std::int64_t> feedInteger(const platform::Json& value);

// A whole-valued number within [min, max] (records' Int32 and Int fields).
std::optional<std::int64_t> wholeNumberInRange(const platform::Json& value,
                                               std::int64_t min,
                                               std::int64_t max);

// Any finite number, integer or not; never a boolean.
std::optional<double> finiteNumber(const platform::Json& value);

}  // namespace larkspire::update
