/*
 * Formats a double in fixed notation through a stack buffer.
 */
#include "platform/number_text.h"

#include <charconv>
#include <system_error>

namespace larkspire::platform {

std::string fixedDecimal(double value, int digits) {
    // to_chars never consults the locale.
    char buffer[400];
    // The largest double has 309 digits before the point, so 400 bytes leave room for 89 decimals
    // even with a sign.
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
    if (ec != std::errc())
        return "?";
    return std::string(buffer, end);
}

}  // namespace larkspire::platform
