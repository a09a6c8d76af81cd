// Moving a finished download into place: a rename on the same file system, else
// a copy that is flushed to disk before it replaces the destination.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace larkspire::update {

// Nothing on success, else the failure as a text for the user.
std::optional<std::string> moveFileIntoPlace(const std::filesystem::path& from,
                                             const std::filesystem::path& to);

// Nothing on success (also when there was nothing to remove), else the failure.
std::optional<std::string> removeFileIfPresent(const std::filesystem::path& file);

// The size of a file from its attributes (the last component not followed);
// nothing when they cannot be read.
std::optional<std::int64_t> fileSize(const std::filesystem::path& file);

// "<step>（<system text>）", the form of every failed system call in user texts.
std::string systemFailure(const std::string& step, int error);

}  // namespace larkspire::update
