/*
 * Works out the program's folders from the environment, the password database and GLib, and offers
 * a few path helpers. The XDG lookups share one helper that falls back to a folder under
 * homeDirectory(), which itself falls back from $HOME to the password entry and then to "/". The
 * temporary folder hangs below the cache base. Only privateTemporaryDirectory() creates anything;
 * the other functions compute or test paths.
 */
#include "platform/paths.h"

#include <fcntl.h>
#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/private_file.h"
#include "platform/unique_fd.h"

namespace larkspire::platform {

namespace fs = std::filesystem;

PasswordEntry passwordEntry() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* result = nullptr;
    // ERANGE means the entry's strings did not fit, so the buffer doubles (16384, 32768, ...)
    // until they do. The entry points into this buffer, which is why the texts are copied into the
    // result before returning.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (!result)
        return {};
    return {result->pw_name ? result->pw_name : "", result->pw_gecos ? result->pw_gecos : "",
            result->pw_dir ? fs::path(result->pw_dir) : fs::path()};
}

fs::path systemHomeDirectory() {
    fs::path home = passwordEntry().home;
    return home.empty() ? fs::path("/") : home;
}

fs::path homeDirectory() {
    const char* home = std::getenv("HOME");
    if (home && home[0])
        return fs::path(home);
    return systemHomeDirectory();
}

namespace {
fs::path xdgBase(const char* variable, const char* fallbackUnderHome) {
    const char* value = std::getenv(variable);
    // XDG base directories: a relative value is to be ignored.
    if (value && value[0] == '/')
        return fs::path(value);
    return homeDirectory() / fallbackUnderHome;
}
}  // namespace

fs::path xdgDataHome() {
    return xdgBase("XDG_DATA_HOME", ".local/share");
}
fs::path xdgStateHome() {
    return xdgBase("XDG_STATE_HOME", ".local/state");
}
fs::path xdgConfigHome() {
    return xdgBase("XDG_CONFIG_HOME", ".config");
}
fs::path xdgCacheHome() {
    return xdgBase("XDG_CACHE_HOME", ".cache");
}

fs::path xdgRuntimeDir() {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (value && value[0] == '/')
        return fs::path(value);
    return xdgStateHome();
}

std::string pathDigest(const fs::path& path) {
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, path.c_str(), -1);
    // The full digest has 64 hex digits; half of them still give 128 bits. The text is hashed as
    // it stands, so "/a/b" and "/a/b/" get different names.
    std::string name(digest, 32);
    g_free(digest);
    return name;
}

fs::path nearestExistingFolder(const fs::path& folder) {
    fs::path current = folder;
    std::error_code error;
    // With only /home/u present, /home/u/x/y climbs to /home/u/x and then /home/u. "/" is its own
    // parent, which ends the loop there; a relative path may run down to empty. A folder that
    // cannot be examined counts as missing.
    while (!current.empty() && !fs::exists(current, error) && current != current.parent_path())
        current = current.parent_path();
    return current;
}

Expected<void> checkCanCreateIn(const fs::path& folder) {
    const fs::path existing = nearestExistingFolder(folder);
    if (existing.empty())
        return Error::fromErrno(ENOENT);
    // Adding an entry needs write permission to change the folder and search permission to reach
    // inside it.
    if (::access(existing.c_str(), W_OK | X_OK) != 0)
        return Error::fromErrno(errno);
    return {};
}

fs::path temporaryDirectory() {
    return xdgCacheHome() / "Larkspire" / "tmp";
}

Expected<fs::path> privateTemporaryDirectory() {
    const fs::path dir = temporaryDirectory();
    const fs::path product = dir.parent_path();
    // The cache home is the user's and may be shared with other programs; from
    // "Larkspire" down the folders are ours. Each is made and opened relative to
    // the one above without following a link, then checked and closed to others
    // through its own descriptor, so a planted or swapped-in link redirects nothing.
    if (auto made = makePrivateDir(product.parent_path()); !made)
        return made.error();
    // Links are followed here, since the cache home itself may be one; the stricter rule starts
    // one level below.
    UniqueFd parent(::open(product.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent)
        return Error::fromErrno(errno);
    for (const fs::path& path : {product, dir}) {
        auto folder = openPrivateFolderAt(parent.get(), path);
        if (!folder) {
            // Code 0 marks a refusal by policy. Its text is replaced by one common message, while
            // system errors pass through unchanged.
            if (folder.error().code == 0)
                return Error{0, path.string() + " is not a private folder of this user"};
            return folder.error();
        }
        // The folder just checked becomes the parent for the next round: "Larkspire" is opened
        // under the cache home, then "tmp" under "Larkspire".
        parent = std::move(folder).value();
    }
    return dir;
}

fs::path downloadsDirectory() {
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && dir[0])
        return fs::path(dir);
    return homeDirectory() / "Downloads";
}

fs::path currentExecutable() {
    char resolved[PATH_MAX];
    // The result is empty when the link cannot be resolved, for example where /proc is not
    // mounted.
    if (::realpath("/proc/self/exe", resolved))
        return fs::path(resolved);
    return {};
}

fs::path standardizedPath(const fs::path& path) {
    fs::path absolute = path;
    if (absolute.is_relative()) {
        std::error_code ignored;
        // If the working directory cannot be read, this adds nothing and the result stays
        // relative.
        absolute = fs::current_path(ignored) / path;
    }
    std::string text = absolute.lexically_normal().string();
    // Normalising keeps a final separator: "/a/./b/../c/" becomes "/a/c/" and is cut to "/a/c"
    // here. The size test spares "/" itself.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return fs::path(text);
}

}  // namespace larkspire::platform
