// Strict JSON through nlohmann-json without exceptions. Numbers are range-checked
// before any conversion; a document with trailing text, a duplicate-free object
// or not, is parsed as the library reads RFC 8259 (no comments, no NaN).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace larkspire::platform {

using Json = nlohmann::json;

// Parses one JSON text; nothing on a syntax error or trailing garbage.
std::optional<Json> parseJson(std::string_view text);

// Typed reads that never throw and never convert across kinds: a boolean is not
// a number, a float is an integer only when it has no fraction and fits.
std::optional<std::int64_t> jsonInt(const Json& value);
std::optional<double> jsonNumber(const Json& value);
std::optional<bool> jsonBool(const Json& value);
std::optional<std::string> jsonString(const Json& value);

// Member of an object, or nothing when value is not an object or lacks key.
const Json* jsonMember(const Json& value, std::string_view key);

// Compact serialisation (UTF-8, invalid sequences replaced).
std::string dumpJson(const Json& value);

}  // namespace larkspire::platform
