/*
 * Turns the seal of a bundle into a SigningInfo and decides whether a new version may replace the
 * running one. inspect reads the seal, describes what it states, then has verifySeal check it
 * against the anchors and an optional requirement. running describes the program's own bundle.
 * verdict compares the two results, with requiredTeam settling which team, if any, the candidate
 * must come from.
 */
#include "update/code_check.h"

#include "platform/paths.h"
#include "update/code_seal.h"

namespace larkspire::update {

std::string SigningInfo::summary() const {
    // Both flags are needed here: an ad-hoc seal that failed its check falls through to the last
    // line and is shown with its problem.
    if (valid && adhoc)
        return "ad-hoc 签名";
    if (valid)
        return "Developer ID（Team ID " + teamID.value_or("?") + "）";
    return "签名无效（" + problem.value_or("") + "）";
}

namespace CodeCheck {

namespace {

// The facts a seal states, before any check of it.
SigningInfo describe(const SealVerification& read) {
    // What is filled in here is only what the seal claims. valid is left for the caller to set.
    SigningInfo info;
    if (!read.document) {
        info.problem = "读不出签名信息";
        return info;
    }
    const SealDocument& document = *read.document;
    // A seal without a certificate is ad-hoc by definition here, as there is no team that could
    // vouch for it.
    const std::uint32_t flags = document.certificate ? 0 : adhocFlag;
    info.identifier = document.identifier;
    if (document.certificate)
        info.teamID = document.certificate->team;
    info.adhoc = (flags & adhocFlag) != 0 || !info.teamID;
    return info;
}

}  // namespace

// Works from the path alone: /opt/X/Contents/MacOS/prog gives /opt/X. A program started from any
// other layout has no bundle.
std::optional<std::filesystem::path> runningBundle() {
    const std::filesystem::path executable = platform::currentExecutable();
    const std::filesystem::path macos = executable.parent_path();
    const std::filesystem::path contents = macos.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents")
        return std::nullopt;
    return contents.parent_path();
}

SigningInfo running() {
    return running(runningBundle());
}

SigningInfo running(const std::optional<std::filesystem::path>& bundle) {
    if (!bundle) {
        SigningInfo info;
        // Counts as ad-hoc, so requiredTeam names no team for it unless one is pinned.
        info.adhoc = true;
        info.problem = "读不出本程序的签名";
        return info;
    }
    SigningInfo info = describe(readSeal(*bundle));
    info.valid = true;
    return info;
}

SigningInfo inspect(const std::filesystem::path& bundle,
                    const std::optional<std::string>& requirement) {
    return inspect(bundle, requirement, Seal::compiledInAnchors());
}

SigningInfo inspect(const std::filesystem::path& bundle,
                    const std::optional<std::string>& requirement,
                    const std::vector<TrustedKey>& anchors) {
    const SealVerification read = readSeal(bundle);
    if (read.outcome == SealVerification::Outcome::noSeal) {
        SigningInfo info;
        info.problem = "没有代码签名";
        return info;
    }
    // Described before the check, so identifier and team are also there for messages when the
    // check fails.
    SigningInfo info = describe(read);
    std::optional<SealRequirement> compiled;
    if (requirement) {
        // Compiled before verifySeal runs, so a malformed requirement is reported as such and
        // never treated as no requirement.
        compiled = SealRequirement::compile(*requirement);
        if (!compiled) {
            info.valid = false;
            info.problem = "签名要求写法不对";
            return info;
        }
    }
    // A null pointer means that the caller set no requirement. compiled stays in scope during the
    // call, so the pointer remains good.
    const SealVerification check = verifySeal(bundle, compiled ? &*compiled : nullptr, anchors);
    switch (check.outcome) {
        case SealVerification::Outcome::valid:
            info.valid = true;
            break;
        case SealVerification::Outcome::requirementFailed:
            info.valid = false;
            info.problem = "签名身份不符（" + check.detail + "）";
            break;
        // Any outcome not named above counts as invalid, so one added to the enum later is refused
        // until it is handled here.
        default:
            info.valid = false;
            info.problem = check.detail;
            break;
    }
    return info;
}

std::optional<std::string> requiredTeam(const SigningInfo& running,
                                        const std::optional<std::string>& pinned) {
    // The order decides: a pinned team wins even when the running program carries another one.
    // Pinned "A" with running "B" demands "A".
    if (pinned)
        return pinned;
    if (running.adhoc)
        return std::nullopt;
    return running.teamID;
}

// For team "T1" and bundle "app.x" the text is: anchor trusted and identifier "app.x" and
// certificate leaf[subject.OU] = "T1".
std::string requirement(const std::string& team, const std::string& bundleID) {
    return "anchor trusted and identifier \"" + bundleID +
           "\" and certificate leaf[subject.OU] = \"" + team + "\"";
}

Verdict verdict(const SigningInfo& running,
                const SigningInfo& candidate,
                const std::optional<std::string>& pinnedTeam,
                const std::string& bundleID) {
    // Comes first because identifier and team are mere claims until the signature has been found
    // valid.
    if (!candidate.valid)
        return Verdict::reject("新版本的代码签名无效：" + candidate.problem.value_or("未知原因"));
    // Applies to ad-hoc candidates too, so a bundle with another identifier is refused whether or
    // not a team is required.
    if (!candidate.identifier || *candidate.identifier != bundleID) {
        return Verdict::reject("新版本的代码签名身份是 " + candidate.identifier.value_or("（无）") +
                               "，不是 " + bundleID);
    }
    const auto team = requiredTeam(running, pinnedTeam);
    // With no team to hold the candidate to, an ad-hoc one is accepted with a notice and one that
    // has a team without it.
    if (!team) {
        if (candidate.adhoc) {
            return Verdict::accept(
                "新版本是 ad-hoc 签名（内测版，还没有 Developer ID）：只凭签名的更新信息里的 "
                "SHA-256 核对");
        }
        return Verdict::accept();
    }
    // A candidate without a team never matches, since an empty optional is unequal to any text.
    if (!candidate.adhoc && candidate.teamID == *team)
        return Verdict::accept();
    const std::string actual =
        candidate.adhoc ? std::string("ad-hoc 签名") : candidate.teamID.value_or("无");
    return Verdict::reject("新版本不是同一个开发者签名的（需要 Team ID " + *team + "，实际是 " +
                           actual + "）");
}

}  // namespace CodeCheck

}  // namespace larkspire::update
