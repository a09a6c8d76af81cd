// The binary property-list form of a one-member dictionary, written byte by
// byte: libplist's own writer stops texts at a NUL byte, so it cannot make the
// damaged files the readers must refuse.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace larkspire::testing {

// An ASCII key and a UTF-16 string value of the given ASCII characters; both
// may hold NUL bytes. Each is at most 255 bytes.
inline std::string binaryPlistWithUtf16String(const std::string& key, const std::string& text) {
    std::string objects;
    std::vector<std::size_t> offsets;
    const auto add = [&](const std::string& object) {
        offsets.push_back(8 + objects.size());
        objects += object;
    };
    add(std::string("\xd1\x01\x02", 3));  // a dictionary: key ref 1, value ref 2
    add(std::string("\x5f\x10", 2) + static_cast<char>(key.size()) + key);  // ASCII key
    std::string utf16("\x6f\x10", 2);  // UTF-16, its length as a one-byte integer
    utf16 += static_cast<char>(text.size());
    for (char c : text) {
        utf16 += '\0';
        utf16 += c;
    }
    add(utf16);
    std::string out = "bplist00" + objects;
    const std::size_t tableOffset = out.size();
    for (std::size_t offset : offsets)
        out += static_cast<char>(offset);
    std::string trailer(32, '\0');
    trailer[6] = 1;   // offset size
    trailer[7] = 1;   // object reference size
    trailer[15] = 3;  // object count
    trailer[31] = static_cast<char>(tableOffset);
    return out + trailer;
}

}  // namespace larkspire::testing
