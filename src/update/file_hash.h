// SHA-256 of a whole file read through one descriptor, the one way the update
// code hashes files (downloaded images, the files of a sealed bundle). Reading
// runs ahead on a second thread for large files, so the disk (or the page
// cache) and the hash work at the same time instead of taking turns; memory
// stays at a few fixed chunks whatever the file's size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "update/crypto.h"
#include "update/result.h"

namespace larkspire::update {

struct FileHash {
    Sha256Digest sha256{};
    std::uint64_t size = 0;  // bytes read
};

// Chunk of one read; the read-ahead keeps kReadAheadChunks of them.
inline constexpr std::size_t kHashChunkSize = 1048576;
inline constexpr std::size_t kReadAheadChunks = 4;

// Hashes files one after another with one set of chunks, so that a check of
// many files (the files of a sealed bundle) does not map and fault in fresh
// memory for each of them. The chunks are made on first use and live as long
// as the hasher.
class FileHasher {
  public:
    using Chunks = std::array<std::vector<char>, kReadAheadChunks>;

    // Reads fd from its current offset to its end. Fails with the errno of the
    // first read that failed.
    Result<FileHash, int> hash(int fd);

  private:
    Chunks chunks_;
};

// One file with a hasher of its own.
Result<FileHash, int> hashDescriptor(int fd);

}  // namespace larkspire::update
