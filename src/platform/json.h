// Strict JSON through nlohmann-json without exceptions. Numbers are range-checked
// before any conversion. Parsing follows RFC 8259: no comments, no NaN or
// Infinity, no text after the value, strings must be valid UTF-8; of duplicate
// keys in an object the last one wins.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace larkspire::platform {

using Json = nlohmann::json;

// Parses one JSON text; nothing on a syntax error or trailing garbage, and
// nothing for arrays and objects nested more than 512 levels deep.
std::optional<Json> parseJson(std::string_view text);

// Typed reads that never throw and never convert across kinds: a boolean is
// never a number, a number never a string.
//
// jsonInt: only a JSON integer (written without fraction or exponent) that fits
// int64; 5.0, 5e0 and 9223372036854775808 are not integers here.
std::optional<std::int64_t> jsonInt(const Json& value);
// jsonWholeNumber: any JSON number whose value is whole and fits int64, so 5
// and 5.0 both give 5; for formats whose integers may be written as 3.0. Callers
// with a tighter range check it on the result.
std::optional<std::int64_t> jsonWholeNumber(const Json& value);
std::optional<double> jsonNumber(const Json& value);
std::optional<bool> jsonBool(const Json& value);
std::optional<std::string> jsonString(const Json& value);

// Member of an object, or nothing when value is not an object or lacks key.
const Json* jsonMember(const Json& value, std::string_view key);

// Compact serialisation (UTF-8, invalid sequences replaced).
std::string dumpJson(const Json& value);

}  // namespace larkspire::platform
