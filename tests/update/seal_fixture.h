// A small application bundle in a private folder, sealed with keys made in the
// test process: an anchor, a developer key certified by it, and the anchors list
// the checks are given.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"
#include "update/code_check.h"
#include "update/code_seal.h"
#include "update/seal_writer.h"

namespace larkspire::update::testing {

inline constexpr const char* kTeam = "ABCDE12345";

// Missing parent folders are made first, so callers can name deep paths in an empty bundle. The
// mode is set by chmod after writing because the umask would otherwise narrow the one given at
// creation.
inline void writeFile(const std::filesystem::path& file,
                      const std::string& bytes,
                      mode_t mode = 0644) {
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are flushed before
    // chmod runs or a caller reads the file back.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(file.c_str(), mode);
}

// A file that can't be opened reads as an empty string, the same as an empty file.
inline std::string readWholeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The identifier goes into the XML unescaped, so it must hold no markup characters such as & or <.
inline std::string infoPlist(const std::string& identifier = kBundleID) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>" +
           identifier +
           "</string><key>LarkspireVersion</key><string>1.3.0</string>"
           "<key>LarkspireDataVersion</key><integer>2</integer>"
           "<key>LSMinimumSystemVersion</key><string>12.0</string></dict></plist>\n";
}

class BundleFixture {
  public:
    // The bundle starts without a seal; a test calls one of the sealing methods or writeSigned
    // before it uses current().
    BundleFixture() : app_(dir_.path() / "Larkspire.app") {
        writeFile(app_ / "Contents/Info.plist", infoPlist());
        writeFile(app_ / "Contents/MacOS/Larkspire", "#!/bin/sh\nexit 0\n", 0755);
        writeFile(app_ / "Contents/Resources/app/main.py", "print('larkspire')\n");
        writeFile(app_ / "Contents/Resources/desktop/boot.py", "import sys\n");
        std::filesystem::create_directories(app_ / "Contents/Resources/python/lib");
        // The link is absolute and leads out of the bundle. Creating it does not need the target
        // to exist, so the test machine needs no such Python folder.
        std::filesystem::create_symlink("/usr/lib/python3.11",
                                        app_ / "Contents/Resources/python/lib/python3.11");
        // A relative target resolves from the link's own folder, so this one leads to
        // Contents/Resources/app inside the bundle.
        std::filesystem::create_symlink("app", app_ / "Contents/Resources/current");
        std::filesystem::create_directories(app_ / "Contents/Resources/empty");
    }

    const std::filesystem::path& app() const { return app_; }
    const std::filesystem::path& folder() const { return dir_.path(); }
    std::filesystem::path sealFile() const { return app_ / std::string(Seal::file); }
    const std::vector<TrustedKey>& anchors() const { return anchors_; }
    const SealKey& anchor() const { return anchor_; }
    const SealKey& developer() const { return developer_; }

    // Seals with the developer key certified for team by the given anchor.
    void seal(const std::string& team = kTeam,
              const std::string& identifier = kBundleID,
              const SealKey* certifier = nullptr) {
        // Passing another key as certifier gives a certificate that no entry of anchors_ made,
        // while the seal itself is still signed by developer_.
        const SealCertificate certificate =
            certify(certifier ? *certifier : anchor_, team, developer_.publicHex());
        write(buildSeal(app_, identifier, &developer_, certificate));
    }

    void sealAdhoc(const std::string& identifier = kBundleID) {
        write(buildSeal(app_, identifier, nullptr, std::nullopt));
    }

    // Writes document signed by the developer key with a valid certificate,
    // whatever it holds.
    void writeSigned(SealDocument document, const std::string& team = kTeam) {
        // The certificate is put in before signedMessage() is taken, so the signature is made over
        // the document as it will be stored.
        document.certificate = certify(anchor_, team, developer_.publicHex());
        document.signature = encodeBase64(developer_.sign(document.signedMessage()));
        // This skips buildSeal and writeSeal, so the stored document may disagree with the files
        // in the bundle.
        writeFile(sealFile(), document.encode());
    }

    SealDocument current() const { return *SealDocument::decode(readWholeFile(sealFile())); }

    SigningInfo inspect(const std::optional<std::string>& team = std::nullopt) const {
        std::optional<std::string> requirement;
        // The requirement names kBundleID whatever identifier the bundle was sealed with, so a
        // seal for another identifier can be tested against it. Without a team no requirement is
        // passed.
        if (team)
            requirement = CodeCheck::requirement(*team, kBundleID);
        return CodeCheck::inspect(app_, requirement, anchors_);
    }

  private:
    void write(const Result<SealDocument, std::string>& document) {
        if (!document.ok())
            throw std::runtime_error(document.error());
        // An engaged result is the error text. Throwing ends the test during preparation, before a
        // half-made seal can be inspected.
        if (auto error = writeSeal(app_, document.value()))
            throw std::runtime_error(*error);
    }

    // Members are initialised in this order: app_ needs dir_, and anchors_ needs anchor_. Keep the
    // order when adding fields.
    TempDir dir_;
    std::filesystem::path app_;
    SealKey anchor_ = SealKey::generate();
    SealKey developer_ = SealKey::generate();
    std::vector<TrustedKey> anchors_{anchor_.trusted("anchor")};
};

}  // namespace larkspire::update::testing
