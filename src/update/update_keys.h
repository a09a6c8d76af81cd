// The feed signing keys built into this program. Their values are build
// settings; a build without them trusts no key, and self-update is off.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspire::update {

struct UpdateKeyEntry {
    std::string name;
    std::string hex;
};

namespace UpdateKeys {
// "release" then "recovery", as built in.
const std::vector<UpdateKeyEntry>& ed25519();
// True when the build carries no keys; then no key is trusted.
bool placeholder();
}  // namespace UpdateKeys

class TrustedKey {
  public:
    // 64 hex digits (either case) of a raw Ed25519 public key; nothing otherwise.
    static std::optional<TrustedKey> from(std::string_view hex, std::string name);
    // The keys made from UpdateKeys, skipping unusable entries; empty for a
    // placeholder build.
    static std::vector<TrustedKey> compiledIn();
    // The usable keys of entries, in order; unusable entries are skipped.
    static std::vector<TrustedKey> fromEntries(const std::vector<UpdateKeyEntry>& entries);

    const std::string& name() const { return name_; }
    // First 8 bytes of SHA-256 of the raw key, as 16 lowercase hex digits.
    const std::string& id() const { return id_; }
    const std::string& raw() const { return raw_; }

    bool verify(std::string_view message, std::string_view signature) const;

    bool operator==(const TrustedKey&) const = default;

  private:
    TrustedKey(std::string name, std::string id, std::string raw)
        : name_(std::move(name)), id_(std::move(id)), raw_(std::move(raw)) {}

    std::string name_;
    std::string id_;
    std::string raw_;
};

}  // namespace larkspire::update
