// Private files: what the application keeps for itself. Folders it creates are
// 0700; files are 0600, written through a temporary file beside the target,
// fsync'ed, then renamed over it. Every private write in the program goes
// through here.
//
// A folder that already existed may not be private: files in it are opened with
// O_NOFOLLOW and replaced or truncated only when they are regular files owned by
// this user, so a planted link or someone else's file is refused, not followed.
//
// Failures the system reports carry its errno and text; refusals of this
// layer's own checks (a link, not a regular file, another user's file) carry
// code 0 and a message naming the path.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/expected.h"
#include "platform/unique_fd.h"

namespace larkspire::platform {

// Creates dir and every missing parent with mode 0700; an existing folder keeps
// its mode. Fails with the system's error when a component cannot be made or is
// not a folder.
Expected<void> makePrivateDir(const std::filesystem::path& dir);
// The same with another mode for the folders it makes, whatever the umask
// (0755 for a folder the user shares with other programs, such as Downloads).
Expected<void> makeDirs(const std::filesystem::path& dir, unsigned mode);

// How the temporary file beside the target is named: "." + name + ".tmp"
// (runtime files of one process), or "." + name + "." + pid + ".tmp" where two
// processes (the application and the update helper) may write the same file.
enum class TemporaryName { Plain, WithProcessId };

std::filesystem::path privateTemporaryPath(const std::filesystem::path& file,
                                           TemporaryName naming = TemporaryName::Plain);

// Replaces file with bytes, mode 0600. Creates the folder (0700) when missing,
// then writes the temporary file in it (created exclusively, O_NOFOLLOW|O_CLOEXEC;
// a stale temporary file of ours is removed first, one that is not ours or not a
// regular file is refused), fsyncs it, renames it over file and fsyncs the
// folder. An existing file that is not our own regular file is refused; a folder
// in its place fails the rename. On failure the temporary file is removed and
// file is unchanged.
Expected<void> writePrivateAtomically(const std::filesystem::path& file,
                                      std::string_view bytes,
                                      TemporaryName naming = TemporaryName::Plain);

// Opens file for appending (O_WRONLY|O_APPEND|O_CREAT|O_NOFOLLOW|O_CLOEXEC,
// 0600 when created); an existing file must be a regular file owned by us.
Expected<UniqueFd> openPrivateForAppend(const std::filesystem::path& file);

// Checks that an existing path is a regular file owned by this user (no link).
Expected<void> checkOwnRegularFile(const std::filesystem::path& file);
// The same check on a file already open; refusals name file.
Expected<void> checkOwnRegularFile(int fd, const std::filesystem::path& file);

// Reads a whole file (no link followed at the last component) of at most
// maxBytes; larger files fail with EFBIG, a folder with EISDIR.
Expected<std::string> readFile(const std::filesystem::path& file, std::size_t maxBytes);

// How a folder that openPrivateFolderAt finds missing is treated.
enum class MissingFolder { Create, Fail };

// Opens the folder named name inside the open folder parent (made 0700 first
// when missing and create says so), without following a link, and checks it
// through its own descriptor: a real folder owned by this user. Group and
// other access on it is removed. path names it in refusals (code 0); a folder
// that is missing (with Fail) gives ENOENT.
Expected<UniqueFd> openPrivateFolderAt(int parent,
                                       const std::filesystem::path& path,
                                       MissingFolder missing = MissingFolder::Create);

// openPrivateFolderAt for the last component of dir, inside its parent folder.
// The parent may be reached through links (the user's own choice of place) but
// must belong to this user or to root, and when it is not this user's, no other
// user may write it unless it is sticky: otherwise someone else could swap the
// folder for one of their own at any moment.
Expected<UniqueFd> openPrivateFolder(const std::filesystem::path& dir,
                                     MissingFolder missing = MissingFolder::Create);

// Reads the file name in the open folder dir, of at most maxBytes: not through
// a link, a regular file owned by this user that neither group nor others may
// write. path names it in refusals (code 0); a missing file gives ENOENT.
Expected<std::string> readOwnFileAt(int dir,
                                    const std::filesystem::path& path,
                                    std::size_t maxBytes);

}  // namespace larkspire::platform
