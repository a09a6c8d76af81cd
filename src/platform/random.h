// Cryptographic random bytes from getrandom(2).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace larkspire::platform {

std::vector<unsigned char> randomBytes(std::size_t count);  // aborts if the kernel refuses
std::string randomHex(std::size_t byteCount);               // lowercase, two digits a byte
std::string randomUuid();                                   // RFC 4122 version 4, upper case

}  // namespace larkspire::platform
