// The check of a downloaded disk image against its release record: the size
// first, from the file's attributes, then the SHA-256 digest. It never deletes
// the file; its callers do when it fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "update/file_hash.h"
#include "update/result.h"
#include "update/update_error.h"

namespace larkspire::update {

// A file that could not be opened or read, with the system's error.
struct FileReadError {
    int code = 0;
    std::string message;
    bool operator==(const FileReadError&) const = default;
};

namespace DownloadCheck {

inline constexpr std::size_t kChunkSize = kHashChunkSize;

// 64 lowercase hex digits.
Result<std::string, FileReadError> sha256(const std::filesystem::path& file);

// Nothing when the file is the expected one; else the size mismatch (the size
// read, -1 when it cannot be read), the read error, or the digest mismatch.
using Problem = std::variant<UpdateError, FileReadError>;
std::optional<Problem> verify(const std::filesystem::path& file,
                              std::int64_t size,
                              const std::string& sha256);

}  // namespace DownloadCheck

}  // namespace larkspire::update
