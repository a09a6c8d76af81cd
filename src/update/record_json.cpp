/*
 * Serialises a JSON value into one fixed compact text, so equal records give equal bytes whatever
 * order their members were added in. The writer walks the value recursively and appends to a
 * single string that is handed down through the calls; strings and doubles have their own helpers
 * because their form is chosen here.
 */
#include "update/record_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

namespace larkspire::update {

namespace {

// Bytes from 0x80 up are copied as they are, so UTF-8 text stays readable and is not checked here.
void writeString(const std::string& text, std::string& out) {
    out += '"';
    // unsigned char matters: with a signed char, UTF-8 bytes would be negative and fall under the
    // c < 0x20 test.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '/':
                out += "\\/";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", c);
                    out += escape;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void writeDouble(double value, std::string& out) {
    if (!std::isfinite(value)) {
        out += "null";  // never produced by the records; JSON has no NaN
        return;
    }
    // Below 2^53 a whole double converts to long long exactly. Negative zero comes out as 0
    // without its sign. Larger whole values take the path below.
    if (std::floor(value) == value && std::fabs(value) < 9007199254740992.0) {
        out += std::to_string(static_cast<long long>(value));
        return;
    }
    char buffer[64];
    // to_chars without a format gives the shortest text that reads back as the same double,
    // whatever the locale: 0.1 stays 0.1 and 1e22 becomes 1e+22. Such a text is far shorter than
    // the buffer, so result.ptr can be used without an error check.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// Calls itself for members and elements, so the stack depth follows the nesting of the value.
void write(const platform::Json& value, std::string& out) {
    switch (value.type()) {
        case platform::Json::value_t::object: {
            // Sorted by the UTF-8 bytes of the keys, which is code-point order.
            std::map<std::string, const platform::Json*> sorted;
            // The map holds pointers to the members to avoid copying whole subtrees; they stay
            // valid because value is not changed during the walk.
            for (auto it = value.begin(); it != value.end(); ++it)
                sorted.emplace(it.key(), &it.value());
            out += '{';
            bool first = true;
            for (const auto& [key, member] : sorted) {
                if (!first)
                    out += ',';
                first = false;
                writeString(key, out);
                out += ':';
                write(*member, out);
            }
            out += '}';
            break;
        }
        case platform::Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first)
                    out += ',';
                first = false;
                write(element, out);
            }
            out += ']';
            break;
        }
        case platform::Json::value_t::string:
            writeString(value.get_ref<const std::string&>(), out);
            break;
        case platform::Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case platform::Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            break;
        // Kept apart from the signed case so that values above INT64_MAX are not printed as
        // negative.
        case platform::Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            break;
        case platform::Json::value_t::number_float:
            writeDouble(value.get<double>(), out);
            break;
        // Covers null and the types that have no JSON text of their own.
        default:
            out += "null";
    }
}

}  // namespace

std::string encodeRecordJson(const platform::Json& value) {
    std::string out;
    write(value, out);
    return out;
}

}  // namespace larkspire::update
