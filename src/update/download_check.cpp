/*
 * Decides whether a file on disk is the expected one, comparing its size before the costlier
 * digest, which needs the whole content. The first problem found is returned and the later steps
 * are skipped.
 */
#include "update/download_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/expected.h"
#include "platform/unique_fd.h"
#include "update/codec.h"
#include "update/crypto.h"
#include "update/file_hash.h"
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
    auto hash = hashDescriptor(fd.get());
    // The hash error is a positive errno value, so readError serves both a failed open and a
    // failed read.
    if (!hash)
        return readError(hash.error());
    const Sha256Digest& digest = hash->sha256;
    return hexString(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::optional<Problem> verify(const std::filesystem::path& file,
                              std::int64_t size,
                              const std::string& expected) {
    // An unreadable size becomes -1 and so is reported as a size mismatch against a non-negative
    // expected size, not as a read error.
    const std::int64_t actual = fileSize(file).value_or(-1);
    if (actual != size)
        return UpdateError::sizeMismatch(size, actual);
    auto digest = DownloadCheck::sha256(file);
    if (!digest)
        return digest.error();
    // hexString writes lowercase, so the expected digest is lowered to let uppercase digits match.
    if (*digest != asciiLower(expected))
        return UpdateError::hashMismatch();
    return std::nullopt;
}

}  // namespace larkspire::update::DownloadCheck
