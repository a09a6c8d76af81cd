#include "platform/expected.h"

#include <cstring>

namespace larkspire::platform {

Error Error::fromErrno(int err) {
    char buffer[256];
    // GNU strerror_r: returns the text, which may or may not live in buffer.
    const char* text = ::strerror_r(err, buffer, sizeof buffer);
    return Error{err, text ? std::string(text) : std::string("Unknown error")};
}

}  // namespace larkspire::platform
