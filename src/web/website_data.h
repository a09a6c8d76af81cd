// Where the main web view keeps its website data (the page's own cookies,
// local storage, caches): per data directory, named by a hash of its resolved
// path, and outside every data directory, so that an import, which moves the
// data directory aside, never carries it along or has WebKit write into a
// half-imported folder.
#pragma once

#include <filesystem>
#include <string>

namespace larkspire::web {

// $XDG_STATE_HOME/Larkspire/webkit/<sha-256 of the resolved data directory, 32 hex digits>.
std::filesystem::path websiteDataDirFor(const std::filesystem::path& dataDir);
// $XDG_CACHE_HOME/Larkspire/webkit/<the same name>.
std::filesystem::path websiteCacheDirFor(const std::filesystem::path& dataDir);
// Where earlier versions kept it: $XDG_DATA_HOME/Larkspire/webkit/<the same
// name>, inside the default data directory.
std::filesystem::path formerWebsiteDataDirFor(const std::filesystem::path& dataDir);

struct WebsiteDataMove {
    enum class Kind {
        nothingToMove,  // no folder at the former place
        moved,          // renamed into the new place
        keptNewer,      // the new place holds a store already; the former one stays
        failed,         // could not be moved (error); the view starts a fresh store
    };
    Kind kind = Kind::nothingToMove;
    std::string error;
};

// Moves the store from `former` to `current` once, in one rename, so that a
// launch cut short anywhere finds it at one place or the other, whole. A link
// or a file at the former place is left alone, and nothing is ever copied
// over or deleted.
WebsiteDataMove moveFormerWebsiteData(const std::filesystem::path& former,
                                      const std::filesystem::path& current);

}  // namespace larkspire::web
