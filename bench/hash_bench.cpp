// SHA-256 at the hardware's rate: DownloadCheck::sha256 over a 1 GiB file and
// the seal check of the assembled bundle, each beside what OpenSSL's own
// "openssl speed -evp sha256 -elapsed" reaches on 1 MiB blocks. Every iteration
// measures OpenSSL right before the hash, both by the wall clock, so that a
// busy machine slows both alike; of_limit is the median of the per-iteration
// ratios (the goal is 0.9 or more), of_limit_cpu the same by CPU time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "update/code_seal.h"
#include "update/download_check.h"
#include "update/file_hash.h"

namespace {

namespace fs = std::filesystem;
namespace platform = larkspire::platform;
namespace update = larkspire::update;

constexpr std::int64_t kFileBytes = std::int64_t{1} << 30;

// OpenSSL's EVP SHA-256 rate in bytes per second, measured now by the wall
// clock (elapsed) or by its CPU time; 0 when openssl cannot be run.
double opensslRate(bool elapsed) {
    char folder[] = "/tmp/larkspire-hash-bench-XXXXXX";
    if (!::mkdtemp(folder))
        return 0;
    const fs::path output = fs::path(folder) / "speed.txt";
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    platform::SpawnOptions options;
    options.executable = "/usr/bin/openssl";
    options.arguments = {"speed", "-evp", "sha256", "-bytes", "1048576", "-seconds", "2", "-mr"};
    if (elapsed)
        options.arguments.push_back("-elapsed");
    options.environment = {"PATH=/usr/bin:/bin"};
    options.out = platform::Stdio::from(out);
    auto child = platform::ChildProcess::spawn(std::move(options));
    ::close(out);
    double rate = 0;
    if (child.ok() && (*child)->waitFor(std::chrono::minutes(2))) {
        // "+F:<n>:sha256:<bytes per second>"
        std::FILE* file = std::fopen(output.c_str(), "r");
        char line[256];
        while (file && std::fgets(line, sizeof line, file)) {
            const std::string text(line);
            if (text.rfind("+F:", 0) == 0)
                rate = std::strtod(text.substr(text.rfind(':') + 1).c_str(), nullptr);
        }
        if (file)
            std::fclose(file);
    }
    fs::remove_all(folder);
    return rate;
}

// A 1 GiB file of random bytes, made once; it stays in the page cache, as a
// freshly downloaded image does. Its folder goes when the program ends.
struct BigFile {
    fs::path path;
    BigFile() {
        char folder[] = "/tmp/larkspire-hash-bench-XXXXXX";
        if (!::mkdtemp(folder))
            std::abort();
        path = fs::path(folder) / "image.iso";
        std::FILE* out = std::fopen(path.c_str(), "wb");
        if (!out)
            std::abort();
        std::mt19937_64 random(3);
        std::vector<std::uint64_t> block((1 << 20) / 8);
        for (std::int64_t written = 0; written < kFileBytes; written += 1 << 20) {
            for (auto& word : block)
                word = random();
            if (std::fwrite(block.data(), 1, 1 << 20, out) != 1 << 20)
                std::abort();
        }
        if (std::fclose(out) != 0)
            std::abort();
    }
    ~BigFile() {
        std::error_code ignored;
        fs::remove_all(path.parent_path(), ignored);
    }
    BigFile(const BigFile&) = delete;
    BigFile& operator=(const BigFile&) = delete;
};

const fs::path& bigFile() {
    static const BigFile file;
    return file.path;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Runs work once per iteration right after a fresh OpenSSL measurement; work
// returns the bytes it hashed, or a negative number on failure.
double threadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

template <class Work>
void againstOpenssl(benchmark::State& state, Work work) {
    std::vector<double> limits;
    std::vector<double> ratios;
    std::vector<double> cpuRatios;
    std::int64_t total = 0;
    for (auto _ : state) {
        const double limit = opensslRate(true);
        const double cpuLimit = opensslRate(false);
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = threadSeconds();
        const std::int64_t bytes = work();
        const double cpu = threadSeconds() - cpuStart;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (bytes < 0)
            return;
        state.SetIterationTime(seconds);
        total += bytes;
        limits.push_back(limit);
        if (limit > 0)
            ratios.push_back(static_cast<double>(bytes) / seconds / limit);
        if (cpuLimit > 0 && cpu > 0)
            cpuRatios.push_back(static_cast<double>(bytes) / cpu / cpuLimit);
    }
    state.SetBytesProcessed(total);
    state.counters["openssl_MBps"] = median(limits) / 1e6;
    state.counters["of_limit"] = median(ratios);
    // The calling thread's CPU time against OpenSSL's: what the wall clock
    // shows on a machine with a core to spare for the read-ahead.
    state.counters["of_limit_cpu"] = median(cpuRatios);
}

void downloadCheck(benchmark::State& state) {
    const fs::path& file = bigFile();
    againstOpenssl(state, [&]() -> std::int64_t {
        auto digest = update::DownloadCheck::sha256(file);
        if (!digest) {
            state.SkipWithError("the file could not be read");
            return -1;
        }
        benchmark::DoNotOptimize(digest);
        return kFileBytes;
    });
}

// The reference the read-ahead is measured against: read a chunk, hash it,
// read the next, on one thread.
void serialReference(benchmark::State& state) {
    const fs::path& file = bigFile();
    againstOpenssl(state, [&]() -> std::int64_t {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        update::Sha256 hasher;
        std::vector<char> buffer(update::kHashChunkSize);
        std::int64_t total = 0;
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0; total += n)
            hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        ::close(fd);
        benchmark::DoNotOptimize(hasher.finish());
        return total;
    });
}

// Reading alone: with the hash rate, what the serial loop can reach at most
// (1 / (1/read + 1/hash)) and what the read-ahead hides.
void readOnly(benchmark::State& state) {
    const fs::path& file = bigFile();
    std::vector<char> buffer(update::kHashChunkSize);
    for (auto _ : state) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        std::int64_t total = 0;
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0; total += n)
            benchmark::DoNotOptimize(buffer.data());
        ::close(fd);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void sealVerify(benchmark::State& state) {
    const fs::path bundle = fs::path(LARKSPIRE_BUILD_DIR) / "Larkspire.app";
    const auto read = update::readSeal(bundle);
    if (!read.document) {
        state.SkipWithError("no sealed bundle in the build folder (build it first)");
        return;
    }
    std::int64_t bytes = 0;
    for (const auto& [path, entry] : read.document->entries)
        bytes += static_cast<std::int64_t>(entry.size);
    state.counters["files"] = static_cast<double>(read.document->entries.size());
    againstOpenssl(state, [&]() -> std::int64_t {
        // Several checks per measurement: one takes well under a second.
        for (int i = 0; i < 5; ++i) {
            const auto result =
                update::verifySeal(bundle, nullptr, update::Seal::compiledInAnchors());
            if (result.outcome != update::SealVerification::Outcome::valid) {
                state.SkipWithError(("the bundle's seal does not hold: " + result.detail).c_str());
                return -1;
            }
        }
        return 5 * bytes;
    });
}

}  // namespace

BENCHMARK(downloadCheck)
    ->Name("download_check/sha256_1GiB")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(serialReference)
    ->Name("serial_read_then_hash/sha256_1GiB")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(readOnly)->Name("read_only/1GiB")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(sealVerify)
    ->Name("seal/verify_bundle_5x")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
