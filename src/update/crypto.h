// Ed25519 and SHA-256 through OpenSSL's EVP interface.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkspire::update {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// Incremental SHA-256 for files read in chunks.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    Sha256Digest finish();

  private:
    void* ctx_;
};

// True when the 32 raw bytes make an Ed25519 public key OpenSSL accepts.
bool isEd25519PublicKey(std::string_view raw);

// Pure Ed25519 (no prehash) verification of a 64-byte signature over message.
bool verifyEd25519(std::string_view publicKey,
                   std::string_view message,
                   std::string_view signature);

}  // namespace larkspire::update
