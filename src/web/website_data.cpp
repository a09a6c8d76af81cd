#include "web/website_data.h"

#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/import_paths.h"
#include "platform/paths.h"
#include "platform/private_file.h"

namespace larkspire::web {

namespace {

std::string hashedName(const std::filesystem::path& dataDir) {
    const std::string resolved = core::ImportPaths::resolved(dataDir).string();
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, resolved.c_str(), -1);
    std::string name(digest, 32);
    g_free(digest);
    return name;
}

bool isRealFolder(const std::filesystem::path& path) {
    // lstat does not follow links, so a link to a folder answers false.
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool entryExists(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

std::filesystem::path websiteDataDirFor(const std::filesystem::path& dataDir) {
    return platform::xdgStateHome() / "Larkspire" / "webkit" / hashedName(dataDir);
}

std::filesystem::path websiteCacheDirFor(const std::filesystem::path& dataDir) {
    return platform::xdgCacheHome() / "Larkspire" / "webkit" / hashedName(dataDir);
}

std::filesystem::path formerWebsiteDataDirFor(const std::filesystem::path& dataDir) {
    return platform::xdgDataHome() / "Larkspire" / "webkit" / hashedName(dataDir);
}

WebsiteDataMove moveFormerWebsiteData(const std::filesystem::path& former,
                                      const std::filesystem::path& current) {
    WebsiteDataMove outcome;
    if (!isRealFolder(former))
        return outcome;
    // Checked before the rename, which would silently replace an empty folder.
    if (entryExists(current)) {
        outcome.kind = WebsiteDataMove::Kind::keptNewer;
        return outcome;
    }
    if (auto made = platform::makePrivateDir(current.parent_path()); !made) {
        outcome.kind = WebsiteDataMove::Kind::failed;
        outcome.error = made.error().message;
        return outcome;
    }
    // One rename: the store is whole at one of its two places at every moment.
    if (std::rename(former.c_str(), current.c_str()) != 0) {
        outcome.kind = WebsiteDataMove::Kind::failed;
        // A state home on another file system ends here: rename cannot cross file systems (EXDEV).
        outcome.error = std::strerror(errno);
        return outcome;
    }
    outcome.kind = WebsiteDataMove::Kind::moved;
    return outcome;
}

}  // namespace larkspire::web
