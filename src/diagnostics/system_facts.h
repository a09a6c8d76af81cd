// What the diagnostics export reports about the machine and the user, behind
// one small interface: the real one reads Linux's own sources, tests use fakes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspire::diagnostics {

class SystemFacts {
  public:
    virtual ~SystemFacts() = default;

    // Distribution name as the system words it ("Debian GNU/Linux 12 (bookworm)").
    virtual std::string distributionName() const = 0;
    // Release in three parts ("12.8.0"); nothing when the system names none.
    virtual std::optional<std::string> distributionRelease() const = 0;
    virtual std::string kernelRelease() const = 0;  // "6.1.0-18-amd64"
    virtual std::string architecture() const = 0;   // "x86_64", "aarch64"
    // Maker and model of the machine (DMI or device tree), when readable.
    virtual std::optional<std::string> machineModel() const = 0;
    virtual std::optional<std::string> processorName() const = 0;
    virtual std::optional<std::int64_t> processorCount() const = 0;
    virtual std::optional<std::int64_t> memoryBytes() const = 0;
    // The user's languages in order of preference, as BCP 47 tags ("zh-CN").
    virtual std::vector<std::string> preferredLanguages() const = 0;
    // The locale of formats ("zh_CN"); "C" when none is set.
    virtual std::string localeIdentifier() const = 0;
    // The IANA name of the current time zone ("Asia/Shanghai").
    virtual std::string timeZoneIdentifier() const = 0;
    // Bytes free for this user on the volume that holds path.
    virtual std::optional<std::uint64_t> availableBytes(
        const std::filesystem::path& path) const = 0;

    virtual std::string userName() const = 0;  // login name
    virtual std::string fullName() const = 0;  // from the password database
    virtual std::filesystem::path homeDirectory() const = 0;
    virtual std::string hostName() const = 0;  // short host name, without domain
};

// The running system's facts.
std::shared_ptr<const SystemFacts> linuxSystemFacts();

// Pieces of the Linux implementation, exposed for their tests.
namespace linux_facts {

// KEY=value lines of an os-release file; values unquoted and unescaped.
std::map<std::string, std::string> parseOsRelease(std::string_view text);
// VERSION_ID, refined by /etc/debian_version when that names the same major
// release more precisely ("12" and "12.8" give "12.8.0"); always three parts.
std::optional<std::string> releaseFrom(const std::map<std::string, std::string>& osRelease,
                                       std::optional<std::string> debianVersion);
// "zh_CN.UTF-8@euro" → "zh_CN"; "C", "POSIX" and empty give nothing.
std::optional<std::string> localeName(std::string_view value);
// LANGUAGE ("zh_CN:en"), else the locale's language, as BCP 47 tags.
std::vector<std::string> languagesFrom(std::optional<std::string> language,
                                       std::optional<std::string> locale);
// The model name of the first processor in /proc/cpuinfo.
std::optional<std::string> processorFromCpuinfo(std::string_view cpuinfo);

}  // namespace linux_facts

}  // namespace larkspire::diagnostics
