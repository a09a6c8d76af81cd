// Shared pieces of the update tests: throw-away Ed25519 keys made at test time,
// feed envelopes signed with them, and private temporary folders.
#pragma once

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/json.h"
#include "update/codec.h"
#include "update/update_feed.h"
#include "update/update_keys.h"

namespace larkspire::update::testing {

// A key pair that exists only in this test process.
class TestKey {
  public:
    // Generates the pair and keeps the raw public half beside it, since publicHex and trusted are
    // both derived from those bytes.
    TestKey() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY* key = nullptr;
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key);
        EVP_PKEY_CTX_free(ctx);
        // From here key_ owns the key and frees it; the bare pointer is used just for the call
        // below.
        key_.reset(key);
        unsigned char raw[32];
        // Holds the buffer's size going in and the number of bytes written coming out, here 32 for
        // Ed25519.
        std::size_t length = sizeof raw;
        EVP_PKEY_get_raw_public_key(key, raw, &length);
        publicRaw_.assign(reinterpret_cast<const char*>(raw), length);
    }

    std::string publicHex() const { return hexString(publicRaw_); }
    TrustedKey trusted(const std::string& name) const {
        // The dereference relies on publicHex() being a well-formed key, as it comes from a
        // generated one.
        return *TrustedKey::from(publicHex(), name);
    }

    std::string sign(std::string_view message) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // The digest argument is null because Ed25519 does its own hashing. For the same reason
        // the message is signed in one call and not in pieces.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
        unsigned char sig[64];
        std::size_t length = sizeof sig;
        EVP_DigestSign(ctx, sig, &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size());
        EVP_MD_CTX_free(ctx);
        return std::string(reinterpret_cast<const char*>(sig), length);
    }

  private:
    struct Free {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    // The deleter makes the class movable but not copyable, so tests pass it by reference.
    std::unique_ptr<EVP_PKEY, Free> key_;
    std::string publicRaw_;
};

inline constexpr const char* kBundleID = "com.quendal.larkspire";
// 2026-12-19T00:00:00Z and a week later.
inline constexpr double kNow = 1797638400;

// Returned by value, so a test can change or erase a field without touching other tests.
inline platform::Json validRelease() {
    return {
        {"version", "1.3.0"},  {"url", "https://updates.example.com/Larkspire-1.3.0.iso"},
        {"size", 1048576},     {"sha256", std::string(64, 'a')},
        {"min_macos", "12.0"}, {"notes", "修复若干问题"},
        {"build", "130"},      {"published", "2026-12-18"},
    };
}

inline platform::Json validPayload() {
    // kNow falls between generated, a day earlier, and expires, a week later, so the payload is
    // current at that time. Moving one date means checking the others.
    return {
        {"schema", 1},
        {"product", "Larkspire"},
        {"bundle_id", kBundleID},
        {"channel", "stable"},
        {"seq", 12},
        {"generated", "2026-12-18T00:00:00Z"},
        {"expires", "2026-12-26T00:00:00Z"},
        {"release", validRelease()},
    };
}

struct Signature {
    std::string keyID;
    std::string sig;  // raw bytes
};

inline std::string envelope(std::string_view payloadBytes,
                            const std::vector<Signature>& signatures) {
    // Starting from an explicit array keeps an empty signature list as [] and not null.
    platform::Json sigs = platform::Json::array();
    for (const auto& s : signatures)
        sigs.push_back({{"key_id", s.keyID}, {"sig", encodeBase64(s.sig)}});
    // The payload travels as base64 of the exact bytes given, so formatting them again can't break
    // the signature, and tests can pass bytes that are not valid JSON.
    platform::Json doc = {
        {"format", "larkspire-update-feed/1"},
        {"payload", encodeBase64(payloadBytes)},
        {"signatures", sigs},
    };
    return doc.dump();
}

inline std::string signedEnvelope(std::string_view payloadBytes, const TestKey& key) {
    const TrustedKey trusted = key.trusted("release");
    // The signature covers UpdateFeed::signedMessage of the payload, not the bare payload. The key
    // id comes from the trusted form of the same key, so a reader holding that key can match the
    // two.
    return envelope(payloadBytes,
                    {{trusted.id(), key.sign(UpdateFeed::signedMessage(payloadBytes))}});
}

// A fresh private folder under the build tree, removed with the object.
class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "larkspire-update-test-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, which is why the pattern is a mutable
        // string, and creates the folder for the owner alone.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        // Rights come back first, because a test may have made the folder read-only and its
        // entries could then not be removed. Errors go to ec, so the destructor does not throw.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace larkspire::update::testing
