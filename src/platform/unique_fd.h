// Owning file descriptor: closes on destruction, move-only.
#pragma once

#include <utility>

#include "platform/expected.h"

namespace larkspire::platform {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);  // closes the old descriptor (EINTR is not retried)

  private:
    int fd_ = -1;
};

// A pipe whose both ends are O_CLOEXEC.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// pipe2(O_CLOEXEC).
Expected<Pipe> makePipe();

}  // namespace larkspire::platform
