// SHA-256 at the hardware's rate: DownloadCheck::sha256 over a 1 GiB file and
// the seal check of the assembled bundle, each beside what OpenSSL's own
// "openssl speed -evp sha256" reaches on 1 MiB blocks in the same run. The
// counter of_limit is the ratio to that rate (the goal is 0.9 or more).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "update/code_seal.h"
#include "update/download_check.h"

namespace {

namespace fs = std::filesystem;
namespace platform = larkspire::platform;
namespace update = larkspire::update;

constexpr std::int64_t kFileBytes = std::int64_t{1} << 30;

// OpenSSL's EVP SHA-256 rate in bytes per second, measured now; 0 when openssl
// cannot be run.
double opensslRate() {
    char folder[] = "/tmp/larkspire-hash-bench-XXXXXX";
    if (!::mkdtemp(folder))
        return 0;
    const fs::path output = fs::path(folder) / "speed.txt";
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    platform::SpawnOptions options;
    options.executable = "/usr/bin/openssl";
    options.arguments = {"speed", "-evp", "sha256", "-bytes", "1048576", "-seconds", "3", "-mr"};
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
// freshly downloaded image does.
const fs::path& bigFile() {
    static const fs::path file = [] {
        char folder[] = "/tmp/larkspire-hash-bench-XXXXXX";
        if (!::mkdtemp(folder))
            std::abort();
        const fs::path path = fs::path(folder) / "image.iso";
        std::FILE* out = std::fopen(path.c_str(), "wb");
        std::mt19937_64 random(3);
        std::vector<std::uint64_t> block((1 << 20) / 8);
        for (std::int64_t written = 0; written < kFileBytes; written += 1 << 20) {
            for (auto& word : block)
                word = random();
            std::fwrite(block.data(), 1, 1 << 20, out);
        }
        std::fclose(out);
        std::atexit([] { fs::remove_all(bigFile().parent_path()); });
        return path;
    }();
    return file;
}

void reportLimit(benchmark::State& state, double bytesPerSecond) {
    static const double limit = opensslRate();
    state.counters["openssl_MBps"] = limit / 1e6;
    state.counters["of_limit"] = limit > 0 ? bytesPerSecond / limit : 0;
}

void downloadCheck(benchmark::State& state) {
    const fs::path& file = bigFile();
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto digest = update::DownloadCheck::sha256(file);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!digest) {
            state.SkipWithError("the file could not be read");
            return;
        }
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
    reportLimit(state, static_cast<double>(state.iterations() * kFileBytes) / seconds);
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
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto result = update::verifySeal(bundle, nullptr, update::Seal::compiledInAnchors());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (result.outcome != update::SealVerification::Outcome::valid) {
            state.SkipWithError(("the bundle's seal does not hold: " + result.detail).c_str());
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["files"] = static_cast<double>(read.document->entries.size());
    reportLimit(state, static_cast<double>(state.iterations() * bytes) / seconds);
}

}  // namespace

BENCHMARK(downloadCheck)->Name("download_check/sha256_1GiB")->Unit(benchmark::kMillisecond);
BENCHMARK(sealVerify)->Name("seal/verify_bundle")->Unit(benchmark::kMillisecond);
