#include "platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace larkspire::platform {

void UniqueFd::reset(int fd) {
    if (fd == fd_)
        return;  // resetting to the descriptor already owned keeps it open
    int old = std::exchange(fd_, fd);
    // Linux releases the descriptor even when close() reports EINTR; retrying
    // could close a descriptor another thread has just been given.
    if (old >= 0)
        ::close(old);
}

Expected<Pipe> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return Error::fromErrno(errno);
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace larkspire::platform
