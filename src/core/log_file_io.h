// The few file operations of the backend log that the platform's private-file
// helpers do not cover: one-write appends, sizes, the tail, and the copy that
// rotates a log which another process keeps writing to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.h"

namespace larkspire::core::logio {

// One write(2) of all bytes (retried only on EINTR), so that a line is never
// split by other writers of the same file.
bool writeOnce(int fd, std::string_view bytes);

// Size of the file at path, not following a link at the last component; 0 when
// it cannot be read.
std::uint64_t fileSize(const std::filesystem::path& path);
std::optional<std::uint64_t> openFileSize(int fd);

// The last maxBytes bytes of the file (all of it when shorter), raw; empty when
// it cannot be opened. A link at the last component is not followed.
std::string readTail(const std::filesystem::path& path, std::size_t maxBytes);

// Copies the file at source, which must be the very file open as openFd (a
// regular file of ours, not a link), to destination through the temporary file
// temporary (created afresh, 0600) and a rename.
platform::Expected<void> copyOpenFileAside(int openFd,
                                           const std::filesystem::path& source,
                                           const std::filesystem::path& temporary,
                                           const std::filesystem::path& destination);

// Cuts the open file to length 0.
bool truncate(int fd);

}  // namespace larkspire::core::logio
