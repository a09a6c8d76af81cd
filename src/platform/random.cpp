/*
 * Fills buffers from the kernel's generator and writes them as hex text or as a UUID. randomHex
 * and randomUuid take their bytes from randomBytes and their digits from hexOf, so they too end
 * the process when the generator fails.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace larkspire::platform {

std::vector<unsigned char> randomBytes(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    std::size_t filled = 0;
    while (filled < count) {
        // One call may return fewer bytes than asked for, so each pass requests the rest behind
        // what is already filled.
        ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // Without the kernel's generator there is no safe fallback.
            std::fprintf(stderr, "getrandom failed: errno %d\n", errno);
            std::abort();
        }
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

namespace {
std::string hexOf(const unsigned char* bytes, std::size_t count, const char* digits) {
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0f]);
    }
    return text;
}
}  // namespace

std::string randomHex(std::size_t byteCount) {
    auto bytes = randomBytes(byteCount);
    return hexOf(bytes.data(), bytes.size(), "0123456789abcdef");
}

std::string randomUuid() {
    auto bytes = randomBytes(16);
    // Only the high four bits change: 0xAB becomes 0x4B. Byte 6 gives hex digits 12 and 13, so the
    // 4 opens the third group.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string hex = hexOf(bytes.data(), bytes.size(), "0123456789ABCDEF");
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace larkspire::platform
