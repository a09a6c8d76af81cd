// Small helpers of the diagnostics export: lossy UTF-8, bounded file reads and
// paths as the user reads them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace larkspire::diagnostics {

// The same text where it is valid UTF-8; every ill-formed sequence becomes
// U+FFFD (one per maximal invalid subpart).
std::string decodeUtf8Lossy(std::string_view bytes);

// A whole file of at most maxBytes; nothing when it cannot be opened or read,
// or is larger.
std::optional<std::string> readWholeFile(const std::filesystem::path& file,
                                         std::size_t maxBytes = 64u << 20);

// The first maxBytes of a file (all of it when shorter).
std::optional<std::string> readFilePrefix(const std::filesystem::path& file, std::size_t maxBytes);

// The path with the home folder written as "~".
std::string tildePath(const std::filesystem::path& path, const std::filesystem::path& home);

}  // namespace larkspire::diagnostics
