// The file access of the bundle checks: listing a bundle without following any
// symbolic link, reading and hashing files inside it with no link followed at any
// component below the bundle, an executable's ELF machine, and the writability
// tests of the placement check. Errors are Chinese texts naming the step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "update/crypto.h"
#include "update/file_hash.h"
#include "update/result.h"

namespace larkspire::update {

struct TreeEntry {
    enum class Type { file, directory, link, other };

    std::string path;  // relative to the root, components joined by "/"
    Type type = Type::other;
    std::uint64_t size = 0;  // files
    std::uint32_t mode = 0;  // permission and set-id bits (st_mode & 07777)
    std::string target;      // links: the link text as stored
};

struct TreeError {
    bool missing = false;  // the path (or a folder on its way) does not exist
    std::string text;
};

// Every entry below root (root itself excluded), sorted by path. Fails when more
// than maxEntries are found, when folders nest deeper than 64 levels, or when a
// folder cannot be read.
Result<std::vector<TreeEntry>, TreeError> listTree(const std::filesystem::path& root,
                                                   std::size_t maxEntries);

// The bytes of the regular file root/relative (at most maxBytes).
Result<std::string, TreeError> readTreeFile(const std::filesystem::path& root,
                                            const std::string& relative,
                                            std::size_t maxBytes);

struct FileDigest {
    Sha256Digest sha256{};
    std::uint64_t size = 0;
    std::uint32_t mode = 0;
};

// SHA-256, size and mode of the regular file root/relative, read through one
// descriptor so that the three belong together. A tree's files share one
// hasher.
Result<FileDigest, TreeError> hashTreeFile(const std::filesystem::path& root,
                                           const std::string& relative,
                                           FileHasher& hasher);

// e_machine of an ELF file's header; nothing when file is no readable ELF file.
std::optional<std::uint16_t> elfMachine(const std::filesystem::path& file);

// access(path, W_OK) succeeds for this user.
bool isWritableByUser(const std::filesystem::path& path);

// The file system holding path is mounted read-only; false when it cannot be told.
bool isOnReadOnlyMount(const std::filesystem::path& path);

}  // namespace larkspire::update
