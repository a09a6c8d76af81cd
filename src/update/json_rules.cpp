/*
 * Turns parsed JSON numbers into C++ integers and doubles, or into nothing when the value does not
 * fit. The integer readers branch on how the parser stored the number (signed, unsigned or
 * floating) and check the range in that type before converting, so no cast can wrap or overflow.
 * Booleans, strings and other types fall through to an empty result.
 */
#include "update/json_rules.h"

#include <cmath>

namespace larkspire::update {

namespace {

// Lies below 2^53 (9007199254740992), so whole doubles under it are exact. The bound itself is
// refused, as in the integer branches of feedInteger.
constexpr double kFeedIntegerBound = 9e15;

}  // namespace

std::optional<std::int64_t> wholeNumberInRange(const platform::Json& value,
                                               std::int64_t min,
                                               std::int64_t max) {
    // is_number_integer is also true for unsigned values, which need their own branch because they
    // may exceed int64.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        const auto v = value.get<std::int64_t>();
        if (v < min || v > max)
            return std::nullopt;
        return v;
    }
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        // A negative max admits no unsigned value, and casting it would turn it into a huge limit.
        // The test of min > 0 below avoids the same trap for a negative min.
        if (max < 0 || v > static_cast<std::uint64_t>(max))
            return std::nullopt;
        if (min > 0 && v < static_cast<std::uint64_t>(min))
            return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        if (!std::isfinite(v) || std::floor(v) != v)
            return std::nullopt;
        // Compare as doubles first: a double beyond int64 cannot be cast.
        if (v < static_cast<double>(min) || v > static_cast<double>(max))
            return std::nullopt;
        // INT64_MAX becomes 2^63 as a double, so a value of exactly 2^63 passes the comparison
        // above and has to be stopped before the cast.
        if (v >= 9.2233720368547758e18 || v < -9.2233720368547758e18)
            return std::nullopt;
        const auto whole = static_cast<std::int64_t>(v);
        // Checked again as integers because a large bound may have been rounded: a max of
        // 9007199254740995 becomes ...996 as a double and would let ...996 through.
        if (whole < min || whole > max)
            return std::nullopt;
        return whole;
    }
    return std::nullopt;
}

std::optional<std::int64_t> feedInteger(const platform::Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        const auto v = value.get<std::int64_t>();
        if (v <= -9000000000000000 || v >= 9000000000000000)
            return std::nullopt;
        return v;
    }
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v >= 9000000000000000ULL)
            return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        if (!std::isfinite(v) || std::floor(v) != v || std::fabs(v) >= kFeedIntegerBound)
            return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
}

std::optional<double> finiteNumber(const platform::Json& value) {
    if (value.is_boolean() || !value.is_number())
        return std::nullopt;
    const double v = value.get<double>();
    if (!std::isfinite(v))
        return std::nullopt;
    return v;
}

}  // namespace larkspire::update
