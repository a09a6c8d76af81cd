/*
 * Builds the settings in two stages: the configuration file is cut into lines and reduced to a map
 * of prefixed keys, then resolve merges that map with the Info.plist strings. Bad input raises no
 * error: an unreadable file gives an empty map, a malformed line is skipped, and an unknown
 * channel gives way to the next source or the default. Only a beta channel without a usable
 * address leaves a trace, in the note.
 */
#include "update/update_settings.h"

#include <vector>

#include "platform/private_file.h"
#include "update/build_settings.h"
#include "update/text.h"
#include "update/url.h"

namespace larkspire::update {

namespace {

constexpr std::size_t kMaxConfigBytes = std::size_t{4} * 1024 * 1024;
constexpr std::string_view kKeyPrefix = "LARKSPIRE_UPDATE_";

// Length of the line break that starts at text[i], or 0.
std::size_t lineBreakLength(std::string_view text, std::size_t i) {
    // Reading past the end gives 0, which matches no case, so the look-ahead below needs no bounds
    // checks. Without the unsigned cast, 0xC2 and 0xE2 would be negative where char is signed and
    // would match nothing.
    const auto byte = [&](std::size_t k) {
        return k < text.size() ? static_cast<unsigned char>(text[k]) : 0;
    };
    switch (byte(i)) {
        case 0x0A:
        case 0x0B:
        case 0x0C:
            return 1;
        case 0x0D:
            // CR LF is one break of two bytes, not two breaks.
            return byte(i + 1) == 0x0A ? 2 : 1;
        case 0xC2:
            return byte(i + 1) == 0x85 ? 2 : 0;
        case 0xE2:
            return byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9) ? 3 : 0;
        default:
            return 0;
    }
}

// Empty lines are dropped: "a\r\n\nb" gives "a" and "b". The views point into text, which must
// outlive them.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (const std::size_t n = lineBreakLength(text, i)) {
            if (i > start)
                out.push_back(text.substr(start, i - start));
            i += n;
            start = i;
        } else {
            // Single-byte steps cannot mistake the middle of a character for a break, because 0xC2
            // and 0xE2 are never continuation bytes in valid UTF-8; parseEnv checks that first.
            ++i;
        }
    }
    if (start < text.size())
        out.push_back(text.substr(start));
    return out;
}

}  // namespace

const std::string& UpdateSettings::stableFeedURL() {
    static const std::string url =
        std::string("https://") + LARKSPIRE_UPDATE_HOST + "/larkspire/updates/v1/stable.json";
    return url;
}

UpdateSettings::Env UpdateSettings::parseEnv(std::string_view text) {
    Env env;
    if (!isValidUtf8(text))
        return env;
    for (std::string_view line : lines(text)) {
        line = trimHorizontal(line);
        if (line.substr(0, 7) == "export ")
            line = trimHorizontal(line.substr(7));
        // Comment lines starting with # fail this test too and need no case of their own.
        if (line.substr(0, kKeyPrefix.size()) != kKeyPrefix)
            continue;
        // Splits at the first equals sign, so a value may contain more of them, as in a URL query.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view key = trimHorizontal(line.substr(0, equals));
        std::string_view value = trimHorizontal(line.substr(equals + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        } else if (const std::size_t comment = value.find(" #");
                   comment != std::string_view::npos) {
            value = trimHorizontal(value.substr(0, comment));
        }
        // When a key is repeated, the last line wins.
        env[std::string(key)] = std::string(value);
    }
    return env;
}

UpdateSettings::Env UpdateSettings::readEnv(const std::filesystem::path& file) {
    auto bytes = platform::readFile(file, kMaxConfigBytes);
    if (!bytes)
        return {};
    return parseEnv(*bytes);
}

std::optional<std::string> UpdateSettings::https(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    const std::string_view trimmed = trimHorizontal(*text);
    if (!isHttpsUrl(trimmed))
        return std::nullopt;
    return std::string(trimmed);
}

UpdateSettings UpdateSettings::resolve(const Env& env, const Info& info) {
    const auto lookup = [](const auto& map, const char* key) -> std::optional<std::string> {
        const auto it = map.find(key);
        if (it == map.end())
            return std::nullopt;
        return it->second;
    };

    std::string channel = "stable";
    std::vector<std::string> candidates;
    if (auto value = lookup(env, "LARKSPIRE_UPDATE_CHANNEL"))
        candidates.push_back(asciiLower(*value));
    if (auto value = lookup(info, "LarkspireUpdateChannel"))
        candidates.push_back(*value);
    // The file's value is tried first, and an unknown one falls through: "nightly" in the file
    // with "beta" in Info.plist gives beta. Only the file's value was lowercased, so "Beta" counts
    // there but not in Info.plist.
    for (const std::string& candidate : candidates) {
        if (candidate == "stable" || candidate == "beta") {
            channel = candidate;
            break;
        }
    }

    bool autoCheck = true;
    if (auto value = lookup(env, "LARKSPIRE_UPDATE_CHECK")) {
        const std::string lowered = asciiLower(*value);
        // Only these four words, in any case, switch checking off; every other value, even an
        // empty one, leaves it on.
        autoCheck = !(lowered == "off" || lowered == "0" || lowered == "false" || lowered == "no");
    }

    if (channel != "beta")
        return {"stable", stableFeedURL(), autoCheck, std::nullopt};

    // The file's key wins whenever it is present, even with an unusable value.
    const auto address = env.count("LARKSPIRE_UPDATE_BETA_URL")
                             ? lookup(env, "LARKSPIRE_UPDATE_BETA_URL")
                             : lookup(info, "LarkspireUpdateBetaURL");
    // Unlike the channel, a bad address in the file does not fall through to Info.plist: an http
    // address there leads to the stable feed and the note.
    if (auto url = https(address))
        return {"beta", *url, autoCheck, std::nullopt};
    return {
        "stable", stableFeedURL(), autoCheck,
        std::string(
            "测试版渠道没有可用的地址（LARKSPIRE_UPDATE_BETA_URL 需要 https），改用正式版渠道")};
}

UpdateSettings UpdateSettings::resolve(const Env& env, const platform::PropertyList* info) {
    Info strings;
    if (info) {
        // These names must match the ones the other overload looks up; a key added only there
        // would count as absent.
        for (const char* key : {"LarkspireUpdateChannel", "LarkspireUpdateBetaURL"}) {
            if (auto value = info->string(key))
                strings[key] = *value;
        }
    }
    return resolve(env, strings);
}

}  // namespace larkspire::update
