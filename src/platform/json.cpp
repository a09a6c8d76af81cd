#include "platform/json.h"

#include <cmath>
#include <limits>

namespace larkspire::platform {

namespace {

// Parsing is iterative, but copying, comparing and serialising a value recurse
// once per level: an outside document nested a million levels deep would
// overflow the stack there. No format this program reads comes near the limit.
constexpr int kMaxDepth = 512;

bool nestedTooDeeply(std::string_view text) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

std::optional<Json> parseJson(std::string_view text) {
    if (nestedTooDeeply(text))
        return std::nullopt;
    // allow_exceptions = false turns every syntax error, invalid UTF-8 and any
    // text after the value into a discarded result; comments stay errors.
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                             /*ignore_comments=*/false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

std::optional<std::int64_t> jsonInt(const Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

std::optional<std::int64_t> jsonWholeNumber(const Json& value) {
    if (auto integer = jsonInt(value))
        return integer;
    if (!value.is_number_float())
        return std::nullopt;
    double number = value.get<double>();
    // 2^63 is exactly representable; every double below it in magnitude with no
    // fraction converts without loss.
    constexpr double kLimit = 9223372036854775808.0;
    if (!std::isfinite(number) || std::trunc(number) != number || number >= kLimit ||
        number < -kLimit) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
}

std::optional<double> jsonNumber(const Json& value) {
    if (value.is_number_float())
        return value.get<double>();
    if (value.is_number_unsigned())
        return static_cast<double>(value.get<std::uint64_t>());
    if (value.is_number_integer())
        return static_cast<double>(value.get<std::int64_t>());
    return std::nullopt;
}

std::optional<bool> jsonBool(const Json& value) {
    if (value.is_boolean())
        return value.get<bool>();
    return std::nullopt;
}

std::optional<std::string> jsonString(const Json& value) {
    if (value.is_string())
        return value.get<std::string>();
    return std::nullopt;
}

const Json* jsonMember(const Json& value, std::string_view key) {
    if (!value.is_object())
        return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

std::string dumpJson(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace larkspire::platform
