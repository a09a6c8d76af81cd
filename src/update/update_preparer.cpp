/*
 * Checks a downloaded image in a fixed order and stops at the first failure, which comes back as a
 * Problem: the file's size and digest, then the mounted bundle's facts, then its code signature.
 * Everything after the mount runs under a guard object, so no return path has to detach by itself.
 * The placement does not fail the run; it decides whether a staged copy or the application inside
 * the image has its signature judged.
 */
#include "update/update_preparer.h"

#include <string_view>
#include <system_error>
#include <utility>

#include "platform/paths.h"
#include "platform/quarantine.h"
#include "platform/remove_tree.h"
#include "platform/unicode.h"
#include "update/bundle_facts.h"
#include "update/disk_image.h"
#include "update/staged_check.h"
#include "update/update_log.h"

namespace larkspire::update::UpdatePreparer {

namespace {

namespace fs = std::filesystem;

// Detaches the image however prepare leaves, as its last action.
class MountedImage {
  public:
    explicit MountedImage(fs::path mountPoint) : mountPoint_(std::move(mountPoint)) {}
    // A second guard for the same mount point would detach it twice, so copying is ruled out.
    MountedImage(const MountedImage&) = delete;
    MountedImage& operator=(const MountedImage&) = delete;
    ~MountedImage() { DiskImage::detach(mountPoint_); }

    const fs::path& path() const { return mountPoint_; }

  private:
    fs::path mountPoint_;
};

// Only the reject kind becomes an error. An accepting verdict may still carry a warning, which is
// left to the caller.
std::optional<UpdateError> rejection(const CodeCheck::Verdict& verdict) {
    if (verdict.kind == CodeCheck::Verdict::Kind::reject)
        return UpdateError::codeSignature(verdict.reason);
    return std::nullopt;
}

}  // namespace

std::string message(const Problem& problem) {
    if (const auto* error = std::get_if<UpdateError>(&problem))
        return error->message();
    if (const auto* read = std::get_if<FileReadError>(&problem))
        return "读取下载的安装包失败（" + read->message + "）";
    // Reached by elimination: a type added to Problem without a branch above would make std::get
    // throw std::bad_variant_access here.
    return "创建挂载文件夹失败（" + std::get<platform::Error>(problem).message + "）";
}

Result<PreparedUpdate, Problem> prepare(const fs::path& dmg,
                                        const UpdateRelease& release,
                                        const fs::path& app,
                                        const std::string& bundleID,
                                        const SigningInfo& running,
                                        const std::optional<std::string>& pinnedTeam,
                                        const fs::path& mountRoot,
                                        const std::optional<SemVer>& current,
                                        std::optional<std::int64_t> localDataVersion,
                                        const OSVersion& os,
                                        const Environment& environment) {
    // Must precede the attach, so that a file whose size or digest differs from the release is not
    // mounted.
    if (auto problem = DownloadCheck::verify(dmg, release.size, release.sha256)) {
        return std::visit(
            [](auto&& error) -> Problem { return std::forward<decltype(error)>(error); },
            std::move(*problem));
    }

    const UpdatePlacement placement = UpdatePlacement::check(app);

    auto attached = DiskImage::attach(dmg, mountRoot);
    if (!attached) {
        return std::visit([](const auto& error) -> Problem { return error; }, attached.error());
    }
    // Returns above this line have nothing to detach. newApp below is usable only while this
    // object lives, so the result must not carry that path.
    const MountedImage image(std::move(attached).value());

    const fs::path newApp = image.path() / std::string(UpdatePlacement::appName);
    const std::optional<BundleFacts> facts = BundleFacts::read(newApp);
    if (!facts)
        return Problem(UpdateError::badBundle("安装包里没有 Larkspire.app"));
    if (auto problem = StagedCheck::problem(facts, bundleID, release.version, release.minMacOS,
                                            current, os, localDataVersion)) {
        return Problem(UpdateError::badBundle(*problem));
    }

    // Stays empty when no team is required; inspect then receives no requirement.
    std::optional<std::string> requirement;
    if (const auto team = CodeCheck::requiredTeam(running, pinnedTeam))
        requirement = CodeCheck::requirement(*team, bundleID);

    if (placement.kind() != UpdatePlacement::Kind::ok) {
        // Nothing can be staged: the image's own application decides, and the
        // warning of an accepting verdict is not kept.
        SigningInfo signing = CodeCheck::inspect(newApp, requirement, environment.anchors);
        if (auto error = rejection(CodeCheck::verdict(running, signing, pinnedTeam, bundleID)))
            return Problem(std::move(*error));
        return PreparedUpdate{release,      dmg,       std::nullopt, placement, std::move(signing),
                              std::nullopt, pinnedTeam};
    }

    const fs::path staged = platform::standardizedPath(app).parent_path() /
                            UpdatePlacement::stagingName(release.version.description());
    // A copy left by an earlier preparation of the same version.
    (void)platform::removeTree(staged);

    // The copier needs a destination that does not exist yet, hence the removal just before. A
    // failed copy may leave a partial bundle, so the staging path is cleared again.
    const ToolResult copied = environment.copy(newApp, staged, kCopyTimeout);
    if (copied.status != 0) {
        (void)platform::removeTree(staged);
        return Problem(UpdateError::install("无法复制新版本：" +
                                            std::string(platform::trimWhiteSpace(copied.out))));
    }
    (void)platform::clearQuarantine({staged});

    // The copy is inspected, not its source, because the copy is what would be installed.
    // Inspecting after the quarantine call makes the facts describe the bundle as it is handed
    // over.
    SigningInfo signing = CodeCheck::inspect(staged, requirement, environment.anchors);
    const CodeCheck::Verdict verdict = CodeCheck::verdict(running, signing, pinnedTeam, bundleID);
    if (auto error = rejection(verdict)) {
        (void)platform::removeTree(staged);
        return Problem(std::move(*error));
    }
    if (verdict.warning)
        UpdateLog::log(*verdict.warning);
    // The staged copy now passes to the caller, and nothing here removes it any more.
    return PreparedUpdate{release,         dmg,       staged, placement, std::move(signing),
                          verdict.warning, pinnedTeam};
}

}  // namespace larkspire::update::UpdatePreparer
