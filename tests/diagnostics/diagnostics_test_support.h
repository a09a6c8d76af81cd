// Shared pieces of the diagnostics tests: a private temporary folder, fake
// system facts and a reader for the zip the export writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/system_facts.h"
#include "support/temp_dir.h"

namespace larkspire::diagnostics::testing {

using TempDir = larkspire::testing::TempDir;

void writeFile(const std::filesystem::path& file, const std::string& bytes);
std::string readFile(const std::filesystem::path& file);
// Sets a file's modification time to now minus age.
void setAge(const std::filesystem::path& file,
            std::chrono::system_clock::time_point now,
            std::chrono::seconds age);

class FakeSystemFacts final : public SystemFacts {
  public:
    std::string distribution = "Debian GNU/Linux 12 (bookworm)";
    std::optional<std::string> release = "12.8.0";
    std::string kernel = "6.1.0-18-amd64";
    std::string arch = "x86_64";
    std::optional<std::string> model = "LENOVO ThinkPad X1";
    std::optional<std::string> processor = "Intel(R) Core(TM) i7-1165G7 CPU @ 2.80GHz";
    std::optional<std::int64_t> processors = 8;
    std::optional<std::int64_t> memory = 17179869184 + 1000;
    std::vector<std::string> languages = {"zh-CN", "en-US", "fr", "de"};
    std::string locale = "zh_CN";
    std::string timeZone = "Asia/Shanghai";
    std::optional<std::uint64_t> available = 107696304947;  // 100.3 GiB
    std::string user = "demo";
    std::string full = "Demo Person";
    std::filesystem::path home = "/home/demo";
    std::string host = "myhost";

    std::string distributionName() const override { return distribution; }
    std::optional<std::string> distributionRelease() const override { return release; }
    std::string kernelRelease() const override { return kernel; }
    std::string architecture() const override { return arch; }
    std::optional<std::string> machineModel() const override { return model; }
    std::optional<std::string> processorName() const override { return processor; }
    std::optional<std::int64_t> processorCount() const override { return processors; }
    std::optional<std::int64_t> memoryBytes() const override { return memory; }
    std::vector<std::string> preferredLanguages() const override { return languages; }
    std::string localeIdentifier() const override { return locale; }
    std::string timeZoneIdentifier() const override { return timeZone; }
    std::optional<std::uint64_t> availableBytes(const std::filesystem::path&) const override {
        return available;
    }
    std::string userName() const override { return user; }
    std::string fullName() const override { return full; }
    std::filesystem::path homeDirectory() const override { return home; }
    std::string hostName() const override { return host; }
};

// The entries of a zip: name (UTF-8) to content; folders end in "/" and have
// no content. Also the mode of each entry.
struct ZipContents {
    std::map<std::string, std::string> files;
    std::map<std::string, unsigned> modes;
    std::string error;  // set when the zip could not be read
};
ZipContents readZip(const std::filesystem::path& zip);

}  // namespace larkspire::diagnostics::testing
