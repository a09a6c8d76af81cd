/*
 * Converts between raw bytes held in strings and their hexadecimal or Base64 text. The encoders
 * take any bytes; the decoders give nothing at the first length or character that does not fit,
 * not a partial result. Empty input gives empty output in each direction. The digit lookups report
 * -1 for a foreign character, which the decoders test before they shift values together.
 */
#include "update/codec.h"

#include <array>

namespace larkspire::update {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

std::string hexString(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // char may be signed, so without the cast a byte such as 0xAF could turn negative and
        // index outside the table. With it, 0xAF gives "af".
        const auto b = static_cast<unsigned char>(c);
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 0x0F];
    }
    return out;
}

std::optional<std::string> fromHexString(std::string_view text) {
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>((high << 4) | low);
    }
    return out;
}

std::optional<std::string> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::array<int, 4> v{};
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=') {
                // Padding only at the end of the last quantum, at most two.
                if (!last || k < 2)
                    return std::nullopt;
                ++padding;
                v[k] = 0;
                continue;
            }
            // A digit after padding, as in "TQ=A", is refused.
            if (padding > 0)
                return std::nullopt;
            v[k] = base64Value(c);
            if (v[k] < 0)
                return std::nullopt;
        }
        // "TWE=" has the values 19, 22, 4 and a padded 0, which join to 0x4D6100. One padding
        // character drops the last byte and leaves 0x4D and 0x61, "Ma".
        const unsigned triple = (static_cast<unsigned>(v[0]) << 18) |
                                (static_cast<unsigned>(v[1]) << 12) |
                                (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
        out += static_cast<char>((triple >> 16) & 0xFF);
        if (padding < 2)
            out += static_cast<char>((triple >> 8) & 0xFF);
        if (padding < 1)
            out += static_cast<char>(triple & 0xFF);
    }
    return out;
}

std::string encodeBase64(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        unsigned triple = static_cast<unsigned char>(bytes[i]) << 16;
        if (n > 1)
            triple |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (n > 2)
            triple |= static_cast<unsigned char>(bytes[i + 2]);
        out += kBase64[(triple >> 18) & 0x3F];
        out += kBase64[(triple >> 12) & 0x3F];
        // Missing bytes of a short last group count as zero and show as "=": one byte gives two
        // digits and "==", two bytes give three digits and "=".
        out += n > 1 ? kBase64[(triple >> 6) & 0x3F] : '=';
        out += n > 2 ? kBase64[triple & 0x3F] : '=';
    }
    return out;
}

}  // namespace larkspire::update
