// The code-signature check of a new version: its seal must be intact and come
// from the same developer as the running application (the Team ID the feed pins,
// else the running application's own). The facts are read from the bundles'
// seals (see code_seal.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "update/update_keys.h"

namespace larkspire::update {

struct SigningInfo {
    std::optional<std::string> identifier;
    std::optional<std::string> teamID;
    bool adhoc = false;
    bool valid = false;
    std::optional<std::string> problem;

    bool operator==(const SigningInfo&) const = default;

    // "ad-hoc 签名", "Developer ID（Team ID …）" or "签名无效（…）".
    std::string summary() const;
};

namespace CodeCheck {

// The flag bit of an ad-hoc signature.
inline constexpr std::uint32_t adhocFlag = 2;

struct Verdict {
    enum class Kind { accept, reject };
    Kind kind = Kind::accept;
    std::optional<std::string> warning;  // accept
    std::string reason;                  // reject

    static Verdict accept(std::optional<std::string> warning = std::nullopt) {
        return {Kind::accept, std::move(warning), {}};
    }
    static Verdict reject(std::string reason) {
        return {Kind::reject, std::nullopt, std::move(reason)};
    }
    bool operator==(const Verdict&) const = default;
};

// The bundle the running executable belongs to (…/X.app for
// …/X.app/Contents/MacOS/Larkspire); nothing when it lies in no bundle.
std::optional<std::filesystem::path> runningBundle();

// Facts of the running application's seal. Its content is not validated again.
SigningInfo running();
SigningInfo running(const std::optional<std::filesystem::path>& bundle);

// Facts of bundle, valid only when its seal is intact and meets requirement.
SigningInfo inspect(const std::filesystem::path& bundle,
                    const std::optional<std::string>& requirement);
SigningInfo inspect(const std::filesystem::path& bundle,
                    const std::optional<std::string>& requirement,
                    const std::vector<TrustedKey>& anchors);

std::optional<std::string> requiredTeam(const SigningInfo& running,
                                        const std::optional<std::string>& pinned);

std::string requirement(const std::string& team, const std::string& bundleID);

Verdict verdict(const SigningInfo& running,
                const SigningInfo& candidate,
                const std::optional<std::string>& pinnedTeam,
                const std::string& bundleID);

}  // namespace CodeCheck

}  // namespace larkspire::update
