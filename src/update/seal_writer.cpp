#include "update/seal_writer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/expected.h"
#include "platform/unique_fd.h"
#include "update/bundle_tree.h"
#include "update/codec.h"
#include "update/text.h"

namespace larkspire::update {

namespace {

// Lets unique_ptr free OpenSSL keys, so the early returns below need no cleanup.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Null when OpenSSL does not accept the bytes; for Ed25519 the raw private key is the 32-byte seed
// itself.
Pkey privateKey(const std::string& seed) {
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(seed.data()),
                                             seed.size()));
}

std::string systemText(int error) {
    return platform::Error::fromErrno(error).message;
}

}  // namespace

// The key made here only proves that the seed is usable and is dropped at once; the seed is what
// SealKey stores.
std::optional<SealKey> SealKey::fromSeed(std::string seed) {
    if (seed.size() != 32 || !privateKey(seed))
        return std::nullopt;
    return SealKey(std::move(seed));
}

SealKey SealKey::generate() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &raw) != 1)
        std::abort();
    // The generated key does not depend on the context, so the context can go first. From the next
    // line on, Pkey owns raw.
    EVP_PKEY_CTX_free(ctx);
    Pkey key(raw);
    std::string seed(32, '\0');
    std::size_t length = seed.size();
    // length goes in as the room available and comes back as the bytes written, hence the test for
    // exactly 32.
    if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()),
                                     &length) != 1 ||
        length != 32) {
        std::abort();
    }
    return SealKey(std::move(seed));
}

// Returns nothing for unusable input instead of aborting, because the PEM text comes from the
// caller.
std::optional<SealKey> SealKey::fromPem(std::string_view pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio)
        return std::nullopt;
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // Other key types are refused before their raw bytes are asked for, since SealKey signs with
    // Ed25519 only.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
        return std::nullopt;
    std::string seed(32, '\0');
    std::size_t length = seed.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()),
                                     &length) != 1 ||
        length != 32) {
        return std::nullopt;
    }
    return SealKey(std::move(seed));
}

// This is the form in which buildSeal compares a certificate's key with the signing key.
std::string SealKey::publicHex() const {
    Pkey key = privateKey(seed_);
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), raw, &length) != 1 || length != 32)
        std::abort();
    return hexString(std::string_view(reinterpret_cast<const char*>(raw), length));
}

TrustedKey SealKey::trusted(std::string name) const {
    return *TrustedKey::from(publicHex(), std::move(name));
}

std::string SealKey::sign(std::string_view message) const {
    Pkey key = privateKey(seed_);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    // No digest is named because Ed25519 hashes the message itself, and it has to be signed in one
    // call. The signature is deterministic: the same seed and message give the same 64 bytes.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &length,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        length != 64) {
        std::abort();
    }
    return std::string(reinterpret_cast<const char*>(signature), length);
}

// The anchor signs the developer key and the team together, which ties the two to each other.
// developerKey has to be the text publicHex returns, or buildSeal will refuse the certificate for
// that key.
SealCertificate certify(const SealKey& anchor,
                        std::string_view team,
                        std::string_view developerKey) {
    SealCertificate certificate;
    certificate.anchor = anchor.trusted("anchor").id();
    certificate.key = std::string(developerKey);
    certificate.team = std::string(team);
    certificate.signature =
        encodeBase64(anchor.sign(SealCertificate::signedMessage(developerKey, team)));
    return certificate;
}

Result<SealDocument, std::string> buildSeal(const std::filesystem::path& bundle,
                                            const std::string& identifier,
                                            const SealKey* key,
                                            const std::optional<SealCertificate>& certificate) {
    if (identifier.empty())
        return std::string("签名标识是空的");
    if (key && (!certificate || certificate->key != key->publicHex()))
        return std::string("证书不是这把开发者密钥的");
    if (!key && certificate)
        return std::string("证书需要它的开发者密钥");
    if (certificate && !Seal::isTeamID(certificate->team))
        return std::string("Team ID 必须是 10 个大写字母或数字");

    auto tree = listTree(bundle, Seal::maxEntries);
    if (!tree)
        return tree.error().text;
    SealDocument document;
    document.identifier = identifier;
    FileHasher hasher;
    for (const TreeEntry& item : tree.value()) {
        if (item.path == Seal::folder || item.path == Seal::file)
            continue;
        if (!isSealPath(item.path))
            return "名字不能封存：" + item.path;
        SealEntry entry;
        switch (item.type) {
            case TreeEntry::Type::directory:
                entry.type = SealEntry::Type::directory;
                break;
            case TreeEntry::Type::link:
                entry.type = SealEntry::Type::link;
                entry.target = item.target;
                if (entry.target.empty() || !isValidUtf8(entry.target))
                    return "符号链接不能封存：" + item.path;
                break;
            case TreeEntry::Type::file: {
                auto digest = hashTreeFile(bundle, item.path, hasher);
                if (!digest)
                    return digest.error().text;
                if ((digest.value().mode & 07000) != 0)
                    return "不封存带 set-id 位的文件：" + item.path;
                entry.type = SealEntry::Type::file;
                const Sha256Digest& sha = digest.value().sha256;
                entry.sha256 = hexString(
                    std::string_view(reinterpret_cast<const char*>(sha.data()), sha.size()));
                entry.size = digest.value().size;
                entry.executable = (digest.value().mode & 0111) != 0;
                break;
            }
            case TreeEntry::Type::other:
                return "不支持的文件类型：" + item.path;
        }
        document.entries.emplace(item.path, std::move(entry));
    }
    for (const auto& [path, entry] : document.entries) {
        if (entry.type == SealEntry::Type::link && !linkStaysInside(document.entries, path))
            return "符号链接指向包外：" + path;
    }
    if (key) {
        document.certificate = certificate;
        document.signature = encodeBase64(key->sign(document.signedMessage()));
    }
    return document;
}

std::optional<std::string> writeSeal(const std::filesystem::path& bundle,
                                     const SealDocument& document) {
    const std::string bytes = document.encode();
    // An identical seal is left alone, so sealing an unchanged bundle again does not touch the
    // file or its times.
    if (auto old = readTreeFile(bundle, std::string(Seal::file), Seal::maxBytes);
        old && old.value() == bytes) {
        return std::nullopt;
    }
    const std::filesystem::path folder = bundle / std::string(Seal::folder);
    // An existing folder is fine, since sealing again is a normal case.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        return "创建 " + folder.string() + " 失败（" + systemText(errno) + "）";
    const std::filesystem::path target = bundle / std::string(Seal::file);
    const std::filesystem::path temporary = folder / ".seal.json.tmp";
    ::unlink(temporary.c_str());
    // The unlink above clears a leftover that O_EXCL would refuse. The mode given here is cut by
    // the umask (077 would leave 0600), so fchmod afterwards sets the full 0644.
    platform::UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd)
        return "写入 " + temporary.string() + " 失败（" + systemText(errno) + "）";
    ::fchmod(fd.get(), 0644);
    std::size_t written = 0;
    // A write may take only part of the bytes, so written marks where the next one starts; an
    // interrupted call is repeated.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Saved first because unlink may overwrite errno.
            const int error = errno;
            ::unlink(temporary.c_str());
            return "写入 " + temporary.string() + " 失败（" + systemText(error) + "）";
        }
        written += static_cast<std::size_t>(n);
    }
    // The rename runs only when the flush succeeded, so the seal's name is not given to data that
    // may not be on disk. Until then an existing seal stays as it was.
    if (::fsync(fd.get()) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return "写入 " + target.string() + " 失败（" + systemText(error) + "）";
    }
    return std::nullopt;
}

}  // namespace larkspire::update
