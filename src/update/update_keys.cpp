/*
 * Turns the hex keys from the build settings into TrustedKey objects that can check signatures.
 * The entry list is built once on first use; compiledIn() passes it through fromEntries() to
 * from(), which validates each key and derives its id.
 */
#include "update/update_keys.h"

#include "update/build_settings.h"
#include "update/codec.h"
#include "update/crypto.h"

namespace larkspire::update {

namespace UpdateKeys {

const std::vector<UpdateKeyEntry>& ed25519() {
    static const std::vector<UpdateKeyEntry> entries = [] {
        std::vector<UpdateKeyEntry> list;
        // Each setting is tested separately, so a build may carry either key alone.
        if (std::string_view(LARKSPIRE_UPDATE_RELEASE_KEY).size() > 0) {
            list.push_back({"release", LARKSPIRE_UPDATE_RELEASE_KEY});
        }
        if (std::string_view(LARKSPIRE_UPDATE_RECOVERY_KEY).size() > 0) {
            list.push_back({"recovery", LARKSPIRE_UPDATE_RECOVERY_KEY});
        }
        return list;
    }();
    return entries;
}

bool placeholder() {
    return ed25519().empty();
}

}  // namespace UpdateKeys

std::optional<TrustedKey> TrustedKey::from(std::string_view hex, std::string name) {
    // A raw key is 32 bytes, hence 64 hex digits.
    if (hex.size() != 64)
        return std::nullopt;
    auto raw = fromHexString(hex);
    if (!raw || !isEd25519PublicKey(*raw))
        return std::nullopt;
    const Sha256Digest digest = sha256(*raw);
    // Eight of the 32 digest bytes give the 16 digits that a feed's key_id is compared with.
    std::string id = hexString(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
    return TrustedKey(std::move(name), std::move(id), std::move(*raw));
}

std::vector<TrustedKey> TrustedKey::fromEntries(const std::vector<UpdateKeyEntry>& entries) {
    std::vector<TrustedKey> keys;
    for (const auto& entry : entries) {
        // An unusable entry is dropped by itself, so the other key still works.
        if (auto key = from(entry.hex, entry.name))
            keys.push_back(std::move(*key));
    }
    return keys;
}

std::vector<TrustedKey> TrustedKey::compiledIn() {
    if (UpdateKeys::placeholder())
        return {};
    return fromEntries(UpdateKeys::ed25519());
}

bool TrustedKey::verify(std::string_view message, std::string_view signature) const {
    return verifyEd25519(raw_, message, signature);
}

}  // namespace larkspire::update
