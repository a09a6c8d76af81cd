// The signed update feed "larkspire-update-feed/1": an envelope carrying a
// Base64 payload and Ed25519 signatures over the format line and the payload
// bytes. UpdateFeed::open is the only way to get an UpdateFeed: it checks the
// size, the envelope, a signature by a trusted key, and only then reads the
// payload, field by field, so a tampered feed is always a signature error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/date.h"
#include "update/result.h"
#include "update/semver.h"
#include "update/update_error.h"
#include "update/update_keys.h"

namespace larkspire::update {

struct UpdateRelease {
    SemVer version;
    std::string build;
    std::string url;  // the original text; always https with a host
    std::int64_t size = 0;
    std::string sha256;    // 64 lowercase hex digits
    std::string minMacOS;  // as written; readable by MacOSVersion::parse
    std::string notes;     // at most 20,000 user-perceived characters
    std::string published;
    bool critical = false;
    std::optional<std::int64_t> dataVersion;

    bool operator==(const UpdateRelease&) const = default;
};

struct UpdateFeed {
    static constexpr std::string_view format = "larkspire-update-feed/1";
    static constexpr std::size_t maxBytes = 262144;
    static const std::vector<std::string>& channels();  // "stable", "beta"

    std::string channel;
    std::int64_t seq = 0;
    Date generated;
    Date expires;
    UpdateRelease release;
    std::optional<SemVer> minSupported;
    std::vector<SemVer> withdrawn;
    std::optional<std::string> teamID;
    std::string signer;

    bool operator==(const UpdateFeed&) const = default;

    // format + LF + payload, the bytes every signature covers.
    static std::string signedMessage(std::string_view payload);

    static Result<UpdateFeed, UpdateError> open(std::string_view envelope,
                                                const std::vector<TrustedKey>& keys,
                                                std::string_view channel,
                                                std::string_view bundleID,
                                                Date now,
                                                std::optional<std::int64_t> highestSeq);
};

}  // namespace larkspire::update
