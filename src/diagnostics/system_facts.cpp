/*
 * Gathers facts about the running Linux machine from files under /etc, /usr/lib, /proc and /sys,
 * from libc and ICU, and from environment variables. LinuxSystemFacts does the reading and hands
 * raw text to the linux_facts functions, which do no I/O and depend only on their arguments.
 * Nothing read is cached here, so each query goes back to its source. A fact that cannot be found
 * comes back as nullopt or an empty list, or from the plain string getters as a fallback such as
 * "Linux", "?" or "C".
 */
#include "diagnostics/system_facts.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unicode/timezone.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/child_process.h"
#include "platform/paths.h"

namespace larkspire::diagnostics {

namespace {

namespace fs = std::filesystem;

// Small system files (os-release is usually a link into /usr/lib).
std::optional<std::string> readSmallFile(const fs::path& file, std::size_t limit = 1 << 20) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    // The buffer starts at full limit size because files in /proc and /sys do not report a usable
    // length. A short read sets the stream's fail state, but gcount() still holds the bytes
    // received. Longer files are cut at limit without notice.
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// NUL counts as blank because device tree strings end in one. Text that is all blanks becomes
// empty.
std::string trimmed(std::string_view text) {
    const auto isBlank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0';
    };
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

// The views point into text, which must outlive them. A final newline adds no empty line: "a\nb\n"
// gives "a" and "b".
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        // Must stop here: npos + 1 wraps to 0, so remove_prefix would drop nothing and the loop
        // would never end.
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// A shell-style value: double or single quotes removed, backslash escapes
// inside double quotes resolved.
std::string unquoted(std::string_view value) {
    std::string out;
    // The size check keeps a lone quote from serving as both opening and closing quote.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
        return std::string(value.substr(1, value.size() - 2));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
        for (std::size_t i = 0; i < value.size(); ++i) {
            // The character after a backslash is copied as it stands, so \" gives a quote. A
            // backslash in last place has nothing to escape and is kept.
            if (value[i] == '\\' && i + 1 < value.size())
                ++i;
            out.push_back(value[i]);
        }
        return out;
    }
    return std::string(value);
}

// Empty pieces are kept and the result has at least one element, even for empty text, so
// releaseFrom can call front() unchecked.
std::vector<std::string> splitOn(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : text) {
        if (c == separator) {
            parts.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    parts.push_back(current);
    return parts;
}

// Accepts "12.5" but not "trixie/sid", the form Debian testing uses.
bool isNumericRelease(std::string_view text) {
    if (text.empty() || text.front() == '.' || text.back() == '.')
        return false;
    for (char c : text)
        if (!(c == '.' || (c >= '0' && c <= '9')))
            return false;
    return true;
}

std::string threeParts(const std::string& release) {
    std::vector<std::string> parts = splitOn(release, '.');
    while (parts.size() < 3)
        parts.push_back("0");
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += '.';
        out += parts[i];
    }
    return out;
}

// Swaps underscores only ("zh_CN" to "zh-CN"), so localeName must have removed any codeset or
// modifier first.
std::string bcp47(const std::string& locale) {
    std::string out = locale;
    for (char& c : out)
        if (c == '_')
            c = '-';
    return out;
}

// A variable set to nothing counts as unset, so the locale searches move on to the next name.
std::optional<std::string> environment(const char* name) {
    std::optional<std::string> value = platform::environmentValue(name);
    if (value && value->empty())
        return std::nullopt;
    return value;
}

class LinuxSystemFacts final : public SystemFacts {
  public:
    std::string distributionName() const override {
        // this-> is required: within its own initialiser the bare name already means the new
        // variable.
        const auto osRelease = this->osRelease();
        if (auto it = osRelease.find("PRETTY_NAME"); it != osRelease.end() && !it->second.empty())
            return it->second;
        if (auto it = osRelease.find("NAME"); it != osRelease.end() && !it->second.empty())
            return it->second;
        return "Linux";
    }

    std::optional<std::string> distributionRelease() const override {
        std::optional<std::string> debian = readSmallFile("/etc/debian_version");
        // The file ends in a newline, which isNumericRelease would reject.
        if (debian)
            debian = trimmed(*debian);
        return linux_facts::releaseFrom(osRelease(), debian);
    }

    std::string kernelRelease() const override {
        struct utsname name {};
        if (::uname(&name) != 0)
            return "?";
        return name.release;
    }

    std::string architecture() const override {
        struct utsname name {};
        if (::uname(&name) != 0)
            return "?";
        return name.machine;
    }

    std::optional<std::string> machineModel() const override {
        const auto read = [](const char* file) -> std::string {
            std::optional<std::string> text = readSmallFile(file, 4096);
            return text ? trimmed(*text) : std::string();
        };
        const std::string vendor = read("/sys/class/dmi/id/sys_vendor");
        const std::string product = read("/sys/class/dmi/id/product_name");
        if (!product.empty()) {
            // Avoids naming the vendor twice: "Acme" with "Acme Box 3" gives "Acme Box 3", as does
            // "Acme" with "Box 3". A vendor without a product is not used.
            if (vendor.empty() || product.starts_with(vendor))
                return product;
            return vendor + " " + product;
        }
        // Boards without DMI (most arm64 machines) name themselves in the device tree.
        const std::string model = read("/proc/device-tree/model");
        if (!model.empty())
            return model;
        return std::nullopt;
    }

    std::optional<std::string> processorName() const override {
        std::optional<std::string> cpuinfo = readSmallFile("/proc/cpuinfo");
        if (!cpuinfo)
            return std::nullopt;
        return linux_facts::processorFromCpuinfo(*cpuinfo);
    }

    std::optional<std::int64_t> processorCount() const override {
        const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
        if (count <= 0)
            return std::nullopt;
        return count;
    }

    std::optional<std::int64_t> memoryBytes() const override {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long pageSize = ::sysconf(_SC_PAGESIZE);
        if (pages <= 0 || pageSize <= 0)
            return std::nullopt;
        // Widened before multiplying, so the product is 64-bit even where long has 32 bits:
        // 4,194,304 pages of 4,096 bytes make 17,179,869,184.
        return static_cast<std::int64_t>(pages) * pageSize;
    }

    std::vector<std::string> preferredLanguages() const override {
        return linux_facts::languagesFrom(environment("LANGUAGE"), messagesLocale());
    }

    // Keeps the underscore form, so "de_DE.UTF-8" gives "de_DE", whereas preferredLanguages
    // returns "de-DE".
    std::string localeIdentifier() const override {
        for (const char* name : {"LC_ALL", "LC_TIME", "LANG"})
            if (auto value = environment(name))
                if (auto locale = linux_facts::localeName(*value))
                    return *locale;
        return "C";  // nothing set: the C locale is in force
    }

    std::string timeZoneIdentifier() const override {
        // createDefault() passes ownership to the caller.
        std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
        icu::UnicodeString id;
        zone->getID(id);
        std::string out;
        id.toUTF8String(out);
        return out;
    }

    std::optional<std::uint64_t> availableBytes(const fs::path& path) const override {
        struct statvfs info {};
        if (::statvfs(path.c_str(), &info) != 0)
            return std::nullopt;
        // f_bavail leaves out blocks reserved for root, and it is counted in units of f_frsize,
        // not f_bsize.
        return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    }

    std::string userName() const override { return platform::passwordEntry().name; }

    std::string fullName() const override {
        const std::string gecos = platform::passwordEntry().gecos;
        // The full name is the first comma-separated GECOS field. With no comma, find gives npos
        // and the whole text is taken.
        return trimmed(std::string_view(gecos).substr(0, gecos.find(',')));
    }

    fs::path homeDirectory() const override { return platform::homeDirectory(); }

    std::string hostName() const override {
        char name[256] = {};
        // The zeroed last byte is kept out of reach because a truncated name may arrive without a
        // terminator.
        if (::gethostname(name, sizeof name - 1) != 0)
            return {};
        std::string host(name);
        return host.substr(0, host.find('.'));
    }

  private:
    static std::map<std::string, std::string> osRelease() {
        // The second path is tried only when the first cannot be opened; an empty first file still
        // wins.
        std::optional<std::string> text = readSmallFile("/etc/os-release");
        if (!text)
            text = readSmallFile("/usr/lib/os-release");
        return text ? linux_facts::parseOsRelease(*text) : std::map<std::string, std::string>{};
    }

    static std::optional<std::string> messagesLocale() {
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
            if (auto value = environment(name))
                if (auto locale = linux_facts::localeName(*value))
                    return locale;
        return std::nullopt;
    }
};

}  // namespace

// The static is initialised once, even with concurrent first calls, and all callers share that
// instance.
std::shared_ptr<const SystemFacts> linuxSystemFacts() {
    static const std::shared_ptr<const SystemFacts> facts = std::make_shared<LinuxSystemFacts>();
    return facts;
}

namespace linux_facts {

std::map<std::string, std::string> parseOsRelease(std::string_view text) {
    std::map<std::string, std::string> values;
    for (std::string_view line : splitLines(text)) {
        // Trimming also removes a carriage return, leaving the closing quote last, where unquoted
        // looks for it. A repeated key keeps its later value.
        const std::string entry = trimmed(line);
        if (entry.empty() || entry.front() == '#')
            continue;
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0)
            continue;
        values[entry.substr(0, equals)] = unquoted(std::string_view(entry).substr(equals + 1));
    }
    return values;
}

// debian_version can be finer than VERSION_ID: "12" with "12.5" gives "12.5.0". If the majors
// differ, as with "22.04" and "12.5", VERSION_ID wins and gives "22.04.0".
std::optional<std::string> releaseFrom(const std::map<std::string, std::string>& osRelease,
                                       std::optional<std::string> debianVersion) {
    std::optional<std::string> versionId;
    if (auto it = osRelease.find("VERSION_ID"); it != osRelease.end() && !it->second.empty())
        versionId = it->second;
    if (debianVersion && isNumericRelease(*debianVersion)) {
        const std::string major = splitOn(*debianVersion, '.').front();
        if (!versionId || splitOn(*versionId, '.').front() == major)
            return threeParts(*debianVersion);
    }
    if (versionId && isNumericRelease(*versionId))
        return threeParts(*versionId);
    // Reached with a non-numeric VERSION_ID, returned unchanged, or with none.
    return versionId;
}

std::optional<std::string> localeName(std::string_view value) {
    std::string name(value.substr(0, value.find_first_of(".@")));
    // Tested after the cut, so "C.UTF-8" is rejected like "C".
    if (name.empty() || name == "C" || name == "POSIX")
        return std::nullopt;
    return name;
}

// Order is preference: "zh_CN::en" gives "zh-CN", "en", the empty piece being dropped by
// localeName. The locale counts only when language yields nothing usable.
std::vector<std::string> languagesFrom(std::optional<std::string> language,
                                       std::optional<std::string> locale) {
    std::vector<std::string> out;
    if (language)
        for (const std::string& part : splitOn(*language, ':'))
            if (auto name = localeName(part))
                out.push_back(bcp47(*name));
    if (out.empty() && locale)
        if (auto name = localeName(*locale))
            out.push_back(bcp47(*name));
    return out;
}

std::optional<std::string> processorFromCpuinfo(std::string_view cpuinfo) {
    for (std::string_view line : splitLines(cpuinfo)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string key = trimmed(line.substr(0, colon));
        // Case matters: x86 also has a "model" line holding just a number. The first non-empty
        // match in file order is returned, whichever key it has.
        if (key == "model name" || key == "Model" || key == "cpu model") {
            std::string value = trimmed(line.substr(colon + 1));
            if (!value.empty())
                return value;
        }
    }
    return std::nullopt;
}

}  // namespace linux_facts

}  // namespace larkspire::diagnostics
