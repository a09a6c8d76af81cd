#include "update/download_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/expected.h"
#include "platform/unique_fd.h"
#include "update/codec.h"
#include "update/crypto.h"
#include "update/file_move.h"
#include "update/text.h"

namespace larkspire::update::DownloadCheck {

namespace {

FileReadError readError(int error) {
    return {error, platform::Error::fromErrno(error).message};
}

}  // namespace

Result<std::string, FileReadError> sha256(const std::filesystem::path& file) {
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return readError(errno);
    Sha256 hasher;
    std::vector<char> buffer(kChunkSize);
    while (true) {
        // Fill a whole chunk unless the file ends first.
        std::size_t filled = 0;
        while (filled < buffer.size()) {
            const ssize_t n = ::read(fd.get(), buffer.data() + filled, buffer.size() - filled);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return readError(errno);
            }
            if (n == 0)
                break;
            filled += static_cast<std::size_t>(n);
        }
        if (filled == 0)
            break;
        hasher.update(std::string_view(buffer.data(), filled));
        if (filled < buffer.size())
            break;
    }
    const Sha256Digest digest = hasher.finish();
    return hexString(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::optional<Problem> verify(const std::filesystem::path& file,
                              std::int64_t size,
                              const std::string& expected) {
    const std::int64_t actual = fileSize(file).value_or(-1);
    if (actual != size)
        return UpdateError::sizeMismatch(size, actual);
    auto digest = DownloadCheck::sha256(file);
    if (!digest)
        return digest.error();
    if (*digest != asciiLower(expected))
        return UpdateError::hashMismatch();
    return std::nullopt;
}

}  // namespace larkspire::update::DownloadCheck
