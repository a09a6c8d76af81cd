#include "import/import_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/paths.h"
#include "platform/private_file.h"
#include "platform/random.h"

namespace larkspire::import {

namespace fs = std::filesystem;

void readToEnd(const platform::UniqueFd& fd, const std::function<void(std::string_view)>& onChunk) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            onChunk(std::string_view(buffer, static_cast<std::size_t>(n)));
            continue;
        }
        // A signal can interrupt read before any byte arrives, and retrying keeps the rest of the
        // stream. End of file and other errors both end the loop, so the caller cannot tell them
        // apart.
        if (n < 0 && errno == EINTR)
            continue;
        return;
    }
}

platform::Expected<void> checkPrivateDirectory(const fs::path& dir) {
    struct stat info {};
    // lstat describes a link itself, so a link to a folder fails the S_ISDIR test below.
    if (::lstat(dir.c_str(), &info) != 0)
        return platform::Error::fromErrno(errno);
    if (!S_ISDIR(info.st_mode))
        return platform::Error{ENOTDIR, dir.string() + " is not a real folder"};
    if (info.st_uid != ::geteuid())
        return platform::Error{EPERM, dir.string() + " belongs to another user"};
    // 0700 & 077 is 0 and passes; 0750 & 077 leaves 050 and is refused.
    if ((info.st_mode & 077) != 0)
        return platform::Error{EPERM, dir.string() + " is open to other users"};
    return {};
}

platform::Expected<fs::path> makeImportWorkDir() {
    auto parent = platform::privateTemporaryDirectory();
    if (!parent)
        return parent.error();
    const fs::path dir = *parent / ("larkspire-import-" + platform::randomUuid());
    // mkdir fails on anything already there, so a planted folder or link is
    // never taken over.
    if (::mkdir(dir.c_str(), 0700) != 0)
        return platform::Error::fromErrno(errno);
    if (auto checked = checkPrivateDirectory(dir); !checked)
        return checked.error();
    return dir;
}

}  // namespace larkspire::import
