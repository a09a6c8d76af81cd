// Turns a downloaded disk image into an installable new version: the image is
// verified against the feed, opened, its application checked against the feed,
// this computer and the expected developer and, where the installed application
// can be replaced in place, copied beside it under its staging name and checked
// again. The image is always closed before prepare returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/expected.h"
#include "update/code_check.h"
#include "update/code_seal.h"
#include "update/download_check.h"
#include "update/macos_version.h"
#include "update/result.h"
#include "update/semver.h"
#include "update/tool_runner.h"
#include "update/update_error.h"
#include "update/update_feed.h"
#include "update/update_keys.h"
#include "update/update_placement.h"

namespace larkspire::update {

// A downloaded and verified release, staged beside the installed application or
// offered as its disk image. Set once when made.
struct PreparedUpdate {
    UpdateRelease release;
    // The verified image; it stays where the download put it.
    std::filesystem::path dmg;
    // The copy of the new application beside the installed one; only with the
    // placement ok.
    std::optional<std::filesystem::path> staged;
    UpdatePlacement placement;
    // Of the bundle whose signature was accepted: the staged copy, else the
    // application inside the image.
    SigningInfo signing;
    // The accepting verdict's warning (an ad-hoc signed release); only when a
    // copy was staged.
    std::optional<std::string> warning;
    // The Team ID the feed pins, unchanged; it goes into the install plan.
    std::optional<std::string> pinnedTeam;
};

namespace UpdatePreparer {

// The file check's errors (size, digest, unreadable file), the system's error
// when the mount root cannot be made, or an UpdateError of kind badImage,
// badBundle, codeSignature or install.
using Problem = std::variant<UpdateError, FileReadError, platform::Error>;

// The text the user and the log see.
std::string message(const Problem& problem);

inline constexpr double kCopyTimeout = 900;

// Copies the new application to a path that does not exist yet.
using BundleCopier = std::function<ToolResult(const std::filesystem::path& source,
                                              const std::filesystem::path& destination,
                                              double timeout)>;

// What the operation uses of this computer; tests replace it.
struct Environment {
    // The seal anchors the new application's signature is checked against.
    std::vector<TrustedKey> anchors = Seal::compiledInAnchors();
    BundleCopier copy = copyBundle;
};

// Blocks for minutes at most (the copy may take up to kCopyTimeout); never call
// it on the main thread. Runs one at a time: two preparations of the same
// version would share the staged path.
//   app: the installed application's bundle; bundleID: the identifier the new
//   application must carry (the running application's own); running: the
//   running application's signing facts (CodeCheck::running()); pinnedTeam:
//   the feed's Team ID; mountRoot: where the image is opened; current: the
//   running version; localDataVersion: the data directory's data version.
Result<PreparedUpdate, Problem> prepare(const std::filesystem::path& dmg,
                                        const UpdateRelease& release,
                                        const std::filesystem::path& app,
                                        const std::string& bundleID,
                                        const SigningInfo& running,
                                        const std::optional<std::string>& pinnedTeam,
                                        const std::filesystem::path& mountRoot,
                                        const std::optional<SemVer>& current,
                                        std::optional<std::int64_t> localDataVersion,
                                        const OSVersion& os = currentSystemVersion(),
                                        const Environment& environment = {});

}  // namespace UpdatePreparer

}  // namespace larkspire::update
