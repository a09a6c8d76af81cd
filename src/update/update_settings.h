// Which channel the application follows, where its feed comes from and whether
// it checks by itself: from the "LARKSPIRE_UPDATE_" lines of the advanced
// configuration file and two Info.plist keys; never from the environment.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/plist.h"

namespace larkspire::update {

struct UpdateSettings {
    std::string channel;  // "stable" or "beta"
    std::string feedURL;
    bool autoCheck = true;
    std::optional<std::string> note;

    bool operator==(const UpdateSettings&) const = default;

    // https://<main host>/larkspire/updates/v1/stable.json
    static const std::string& stableFeedURL();

    using Env = std::map<std::string, std::string>;
    // The "LARKSPIRE_UPDATE_" keys of the configuration file; empty when it
    // cannot be read or is not valid UTF-8.
    static Env readEnv(const std::filesystem::path& file);
    static Env parseEnv(std::string_view text);

    // info: the Info.plist members that are strings (others count as absent).
    using Info = std::map<std::string, std::string>;
    static UpdateSettings resolve(const Env& env, const Info& info);
    static UpdateSettings resolve(const Env& env, const platform::PropertyList* info);

    // An https address with a host, after trimming; nothing otherwise.
    static std::optional<std::string> https(const std::optional<std::string>& text);
};

}  // namespace larkspire::update
