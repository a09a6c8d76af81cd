// The sealed-bundle layer that stands in for a code signature. A bundle's
// "Contents/_CodeSignature/seal.json" lists every entry of the bundle (files with
// their SHA-256, size and executable bit, folders, and link targets) under the
// signing identifier. A developer seal carries a certificate in which an anchor
// key (compiled in) certifies the developer key for a Team ID, and the developer
// key's Ed25519 signature over the canonical JSON of the seal. An ad-hoc seal has
// neither: it only pins the content. Nothing here is enforced by the kernel; the
// update checks a new version with it before installing it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "update/update_keys.h"

namespace larkspire::update {

namespace Seal {
inline constexpr std::string_view format = "larkspire-seal/1";
inline constexpr std::string_view certificateFormat = "larkspire-seal-certificate/1";
inline constexpr std::string_view folder = "Contents/_CodeSignature";
inline constexpr std::string_view file = "Contents/_CodeSignature/seal.json";
inline constexpr std::size_t maxBytes = 32u << 20;
inline constexpr std::size_t maxEntries = 200000;

// The anchors built into this program (build settings); empty when none.
const std::vector<TrustedKey>& compiledInAnchors();

// Ten ASCII upper-case letters or digits.
bool isTeamID(std::string_view text);
}  // namespace Seal

struct SealEntry {
    enum class Type { file, directory, link };
    Type type = Type::file;
    std::string sha256;  // files: 64 lowercase hex digits
    std::uint64_t size = 0;
    bool executable = false;
    std::string target;  // links

    bool operator==(const SealEntry&) const = default;
};

struct SealCertificate {
    std::string anchor;     // key id of the anchor that signed
    std::string key;        // the developer's public key, 64 lowercase hex digits
    std::string team;       // the certified Team ID
    std::string signature;  // Base64 of the anchor's Ed25519 signature

    bool operator==(const SealCertificate&) const = default;

    // certificateFormat + LF + canonical JSON of {"key", "team"}.
    static std::string signedMessage(std::string_view key, std::string_view team);
    platform::Json toJson() const;
    static std::optional<SealCertificate> fromJson(const platform::Json& value);
};

struct SealDocument {
    std::string identifier;
    std::map<std::string, SealEntry> entries;
    std::optional<SealCertificate> certificate;
    std::optional<std::string> signature;  // Base64; present exactly with a certificate

    // format + LF + canonical JSON of the seal without its "signature".
    std::string signedMessage() const;
    // The canonical JSON (sorted keys, compact) that seal.json holds.
    std::string encode() const;
    // Strict: exactly the known keys, valid paths and entries, and the bytes must
    // be the canonical encoding of what they hold.
    static std::optional<SealDocument> decode(std::string_view bytes);
};

// A path of a sealed entry: relative, "/"-separated, no empty, "." or ".."
// component, valid UTF-8 without control characters.
bool isSealPath(std::string_view path);

// Where the link at path (relative to the bundle) leads: inside the bundle after
// following the other links of entries (a link into the system's "/usr" tree is
// allowed), or outside. Evaluated like the kernel resolves it: a ".." after a
// link applies to the link's target.
bool linkStaysInside(const std::map<std::string, SealEntry>& entries, const std::string& path);

struct SealVerification {
    enum class Outcome { valid, noSeal, unreadable, broken, requirementFailed };
    Outcome outcome = Outcome::valid;
    std::string detail;  // Chinese text of the failure
    std::optional<SealDocument> document;
};

// A parsed requirement: every clause that is present must hold.
struct SealRequirement {
    bool anchorTrusted = false;
    std::optional<std::string> identifier;
    std::optional<std::string> team;

    // Clauses joined by " and ": `anchor trusted`, `identifier "…"`,
    // `certificate leaf[subject.OU] = "…"`; nothing when the text is malformed.
    static std::optional<SealRequirement> compile(std::string_view text);
};

// Reads the seal of bundle without validating it.
SealVerification readSeal(const std::filesystem::path& bundle);

// Full check of bundle: the seal is well formed, the certificate comes from one
// of anchors, the signature holds, the bundle holds exactly the sealed entries,
// and, when given, the requirement is met.
SealVerification verifySeal(const std::filesystem::path& bundle,
                            const SealRequirement* requirement,
                            const std::vector<TrustedKey>& anchors);

}  // namespace larkspire::update
