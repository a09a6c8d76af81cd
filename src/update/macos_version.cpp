/*
 * Parses and prints system versions and finds out the version of the running system. The system
 * lookup takes VERSION_ID from an os-release file, parses it with the same function that reads a
 * release's minimum, and then lets debian_version add detail. Unreadable files and texts that do
 * not parse count as absent, so the lookup cannot fail and ends at 0.0.0 when nothing is usable.
 */
#include "update/macos_version.h"

#include <vector>

#include "platform/private_file.h"
#include "update/text.h"

namespace larkspire::update {

namespace MacOSVersion {

// Cuts the text at its dots: "14.2" gives the pieces "14" and "2", and the missing patch becomes
// 0. An empty piece is refused, which rules out "", "14." and "14..2".
std::optional<OSVersion> parse(std::string_view text) {
    if (!isValidUtf8(text))
        return std::nullopt;
    std::string_view rest = trimHorizontal(text);
    std::vector<int> values;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = rest.find('.', start);
        const std::string_view piece = rest.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Four digits cap a piece at 9999, so the sum below cannot overflow an int.
        if (piece.empty() || piece.size() > 4 || !isAsciiDigits(piece))
            return std::nullopt;
        int value = 0;
        for (char c : piece)
            value = value * 10 + (c - '0');
        values.push_back(value);
        if (values.size() > 3)
            return std::nullopt;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    values.resize(3, 0);
    return OSVersion{values[0], values[1], values[2]};
}

std::string text(const OSVersion& version) {
    std::string out =
        std::to_string(version.majorVersion) + "." + std::to_string(version.minorVersion);
    if (version.patchVersion >= 1)
        out += "." + std::to_string(version.patchVersion);
    return out;
}

}  // namespace MacOSVersion

namespace {

std::optional<std::string> readSmallFile(const std::filesystem::path& file) {
    auto bytes = platform::readFile(file, std::size_t{64} * 1024);
    if (!bytes)
        return std::nullopt;
    return std::move(bytes.value());
}

// VERSION_ID="12" (quotes optional) from an os-release file.
std::optional<std::string> osReleaseVersionId(const std::string& content) {
    // Goes line by line and takes the first line that begins with the key, so "MY_VERSION_ID="
    // does not match. The last line needs no newline: end then becomes the content's size, and
    // start moves past it to end the loop.
    std::size_t start = 0;
    while (start <= content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        std::string_view line(content.data() + start, end - start);
        constexpr std::string_view key = "VERSION_ID=";
        if (line.substr(0, key.size()) == key) {
            std::string_view value = line.substr(key.size());
            // Quotes go only as a matching pair; the size test keeps a lone quote from counting as
            // both ends.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            return std::string(value);
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

OSVersion readSystemVersion(const std::filesystem::path& root) {
    std::optional<OSVersion> version;
    for (const char* name : {"etc/os-release", "usr/lib/os-release"}) {
        if (auto content = readSmallFile(root / name)) {
            if (auto id = osReleaseVersionId(*content))
                version = MacOSVersion::parse(*id);
            // The first file that can be read decides, even when it has no usable VERSION_ID; the
            // second is tried only when the first cannot be read.
            break;
        }
    }
    // debian_version carries the point release ("12.8"); a testing system writes
    // a code name there ("bookworm/sid"), which does not parse and is ignored.
    if (auto content = readSmallFile(root / "etc/debian_version")) {
        std::string_view line(*content);
        line = line.substr(0, line.find('\n'));
        if (auto detailed = MacOSVersion::parse(line)) {
            // Another major number means that debian_version describes a different numbering:
            // VERSION_ID 22 beside 12.5 stays 22.0.0.
            if (!version || version->majorVersion == detailed->majorVersion)
                version = detailed;
        }
    }
    // 0.0.0 sorts below any other version without negative parts, so an unknown system does not
    // meet a stated minimum such as 12.0.
    return version.value_or(OSVersion{});
}

OSVersion currentSystemVersion() {
    // Read once, on the first call, and kept for the life of the process.
    static const OSVersion version = readSystemVersion();
    return version;
}

}  // namespace larkspire::update
