#include "update/file_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace larkspire::update {

namespace {

// Fills buffer unless the file ends first; the bytes read, or -errno.
ssize_t readChunk(int fd, char* buffer, std::size_t size) {
    std::size_t filled = 0;
    // read may return fewer bytes than asked before the end, as pipes do. Looping makes a short
    // chunk mean end of file, which both hashing paths rely on.
    while (filled < size) {
        const ssize_t n = ::read(fd, buffer + filled, size - filled);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        if (n == 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(filled);
}

using Chunks = FileHasher::Chunks;

Result<FileHash, int> hashInline(int fd, std::vector<char>& buffer) {
    Sha256 hasher;
    FileHash result;
    while (true) {
        const ssize_t n = readChunk(fd, buffer.data(), buffer.size());
        if (n < 0)
            return static_cast<int>(-n);
        if (n == 0)
            break;
        hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        result.size += static_cast<std::uint64_t>(n);
        if (static_cast<std::size_t>(n) < buffer.size())
            break;
    }
    result.sha256 = hasher.finish();
    return result;
}

// A ring of chunks: the reader fills them in order, the hasher empties them in
// the same order.
class ReadAhead {
  public:
    ReadAhead(int fd, Chunks& buffers) : fd_(fd) {
        for (std::size_t i = 0; i < kReadAheadChunks; ++i)
            chunks_[i].bytes = &buffers[i];
        reader_ = std::thread([this] { read(); });
    }

    // The flag is set under the mutex so the reader cannot miss the wake-up between its test and
    // its sleep. The join is required: destroying a joinable std::thread terminates the process.
    ~ReadAhead() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        reader_.join();
    }

    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    Result<FileHash, int> hash() {
        Sha256 hasher;
        FileHash result;
        for (std::size_t next = 0;; next = (next + 1) % kReadAheadChunks) {
            Chunk& chunk = chunks_[next];
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return chunk.full; });
            }
            if (chunk.length < 0)
                return static_cast<int>(-chunk.length);
            if (chunk.length > 0) {
                hasher.update(
                    std::string_view(chunk.bytes->data(), static_cast<std::size_t>(chunk.length)));
                result.size += static_cast<std::uint64_t>(chunk.length);
            }
            const bool last = chunk.last;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                chunk.full = false;
            }
            changed_.notify_all();
            if (last)
                break;
        }
        result.sha256 = hasher.finish();
        return result;
    }

  private:
    struct Chunk {
        std::vector<char>* bytes = nullptr;  // the hasher's, kHashChunkSize long
        ssize_t length = 0;                  // bytes held, or -errno
        bool last = false;                   // the file ends with this chunk (or failed in it)
        bool full = false;                   // filled and not yet hashed
    };

    void read() {
        for (std::size_t next = 0;; next = (next + 1) % kReadAheadChunks) {
            Chunk& chunk = chunks_[next];
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return !chunk.full || stopping_; });
                if (stopping_)
                    return;
            }
            const ssize_t n = readChunk(fd_, chunk.bytes->data(), chunk.bytes->size());
            const bool last = n < static_cast<ssize_t>(chunk.bytes->size());
            {
                std::lock_guard<std::mutex> lock(mutex_);
                chunk.length = n;
                chunk.last = last;
                chunk.full = true;
            }
            changed_.notify_all();
            if (last)
                return;
        }
    }

    int fd_;
    std::array<Chunk, kReadAheadChunks> chunks_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::thread reader_;  // last: starts once everything above exists
};

}  // namespace

Result<FileHash, int> FileHasher::hash(int fd) {
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    // A small file is read before a thread would have started.
    if (regular && info.st_size < static_cast<off_t>(2 * kHashChunkSize)) {
        chunks_[0].resize(kHashChunkSize);
        return hashInline(fd, chunks_[0]);
    }
    if (regular)
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    for (auto& chunk : chunks_)
        chunk.resize(kHashChunkSize);
    ReadAhead readAhead(fd, chunks_);
    return readAhead.hash();
}

Result<FileHash, int> hashDescriptor(int fd) {
    return FileHasher().hash(fd);
}

}  // namespace larkspire::update
