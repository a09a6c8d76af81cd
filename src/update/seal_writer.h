// Making seals: the build and release tools seal a bundle with a developer key
// and its certificate (or ad hoc), and an anchor certifies a developer key for a
// Team ID. The application itself never seals; it only verifies (code_seal.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "update/code_seal.h"
#include "update/result.h"

namespace larkspire::update {

// An Ed25519 private key (its 32-byte seed).
class SealKey {
  public:
    static std::optional<SealKey> fromSeed(std::string seed);
    static SealKey generate();
    // A PEM "PRIVATE KEY" (PKCS #8) holding an Ed25519 key.
    static std::optional<SealKey> fromPem(std::string_view pem);

    std::string publicHex() const;  // 64 lowercase hex digits
    TrustedKey trusted(std::string name) const;
    std::string sign(std::string_view message) const;  // 64 raw bytes

  private:
    explicit SealKey(std::string seed) : seed_(std::move(seed)) {}
    std::string seed_;
};

// The anchor's certificate of developerKey (64 lowercase hex digits) for team.
SealCertificate certify(const SealKey& anchor,
                        std::string_view team,
                        std::string_view developerKey);

// The seal of bundle as it stands now: developer-signed with key and certificate
// (the certificate must name key), or ad hoc when key is nothing. Refuses what
// the check would refuse: other file types, names that are not valid UTF-8,
// set-id files and links that lead out of the bundle.
Result<SealDocument, std::string> buildSeal(const std::filesystem::path& bundle,
                                            const std::string& identifier,
                                            const SealKey* key,
                                            const std::optional<SealCertificate>& certificate);

// Writes the seal into bundle (0644, through a temporary file and a rename);
// leaves an identical seal untouched. An error text, or nothing.
std::optional<std::string> writeSeal(const std::filesystem::path& bundle,
                                     const SealDocument& document);

}  // namespace larkspire::update
