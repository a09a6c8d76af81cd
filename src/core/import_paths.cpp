#include "core/import_paths.h"

#include <string>
#include <system_error>
#include <vector>

#include "platform/paths.h"

namespace larkspire::core::ImportPaths {

namespace fs = std::filesystem;

namespace {

// Absolute and lexically normalised ("." and ".." removed, no empty components,
// no trailing separator); no link is resolved.
fs::path standardized(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec)
        absolute = path;
    fs::path normal = absolute.lexically_normal();
    // lexically_normal keeps a trailing separator as an empty last element.
    if (normal.has_parent_path() && normal.filename().empty())
        normal = normal.parent_path();
    return normal;
}

fs::path besideDataDir(const fs::path& dataDir, const char* suffix) {
    const fs::path path = standardized(dataDir);
    return path.parent_path() / ("." + path.filename().string() + suffix);
}

}  // namespace

fs::path journal(const fs::path& dataDir) {
    return besideDataDir(dataDir, ".import-journal.json");
}

fs::path staging(const fs::path& dataDir) {
    return besideDataDir(dataDir, ".import-staging");
}

fs::path inspectScratch(const fs::path& dataDir) {
    return besideDataDir(dataDir, ".import-inspect");
}

fs::path resolved(const fs::path& dataDir) {
    fs::path standard = standardized(dataDir);
    if (standard == standard.root_path())
        return standard;
    std::vector<fs::path> tail;
    fs::path current = standard;
    while (current != current.root_path()) {
        std::error_code ec;
        fs::path real = fs::canonical(current, ec);  // realpath(3)
        if (!ec) {
            for (auto it = tail.rbegin(); it != tail.rend(); ++it)
                real /= *it;
            return real;
        }
        tail.push_back(current.filename());
        current = current.parent_path();
    }
    return standard;
}

fs::path fallbackLockFile(const fs::path& dataDir) {
    return platform::xdgRuntimeDir() / "Larkspire" /
           (platform::pathDigest(resolved(dataDir)) + ".lock");
}

fs::path lockFile(const fs::path& dataDir) {
    const fs::path real = resolved(dataDir);
    // The root has no folder above it to hold the lock.
    if (real == real.root_path())
        return fallbackLockFile(dataDir);
    fs::path beside = real.parent_path() / ("." + real.filename().string() + ".desktop.lock");
    // An entry already at the place beside (a lock file, or a planted link that
    // the lock refuses) keeps every reader there. Without one, a folder above
    // that this user cannot write (a data directory at the top of a root-owned
    // mount) can never hold it, so every reader turns to the per-user place.
    std::error_code error;
    const fs::file_status status = fs::symlink_status(beside, error);
    if (status.type() != fs::file_type::not_found)
        return beside;
    if (!platform::checkCanCreateIn(real.parent_path()))
        return fallbackLockFile(dataDir);
    return beside;
}

}  // namespace larkspire::core::ImportPaths
