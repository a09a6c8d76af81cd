// Byte encodings used by the feed: lowercase hex and strict standard Base64.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace larkspire::update {

// Two lowercase hex digits per byte ("%02x").
std::string hexString(std::string_view bytes);
// Pairs of hex digits (either case); nothing for an odd length or a non-hex
// pair; "" gives empty bytes.
std::optional<std::string> fromHexString(std::string_view text);

// Standard alphabet with "=" padding to a multiple of four characters; no white
// space, line break or other character is tolerated.
std::optional<std::string> decodeBase64(std::string_view text);
std::string encodeBase64(std::string_view bytes);

}  // namespace larkspire::update
