/*
 * Wraps OpenSSL's digest and signature calls so that callers deal in byte views, a digest array
 * and booleans. A hash runs through one context, made ready by the constructor, fed by update and
 * closed by finish; the one-shot sha256 goes through the same steps. A signature check first turns
 * raw bytes into a key object and then verifies in a single call. A failing hash call ends the
 * process, while an unusable key or signature gives false.
 */
#include "update/crypto.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

namespace larkspire::update {

namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::unique_ptr<EVP_PKEY, PkeyDeleter> ed25519Key(std::string_view raw) {
    if (raw.size() != 32)
        return nullptr;
    return std::unique_ptr<EVP_PKEY, PkeyDeleter>(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    return hasher.finish();
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
        std::abort();
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1)
        std::abort();
}

// Finalizes the context and nothing sets it up again, so no update or second finish may follow on
// the same object.
Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest.data(), &length) != 1 ||
        length != 32) {
        std::abort();
    }
    return digest;
}

bool isEd25519PublicKey(std::string_view raw) {
    return ed25519Key(raw) != nullptr;
}

bool verifyEd25519(std::string_view publicKey,
                   std::string_view message,
                   std::string_view signature) {
    if (signature.size() != 64)
        return false;
    auto key = ed25519Key(publicKey);
    if (!key)
        return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    // The digest argument stays null because Ed25519 hashes internally and OpenSSL takes no
    // separate digest for it.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // A mismatch gives 0 and other errors may be negative, so the result must be compared with 1,
    // not tested for non-zero.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

}  // namespace larkspire::update
