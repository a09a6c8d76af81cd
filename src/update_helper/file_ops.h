// The few file-system calls that the bundle swap and the data snapshot make,
// behind one narrow seam so that tests can make a single step fail. Every
// operation gives 0 on success, else the error number.
#pragma once

#include <filesystem>
#include <functional>

namespace larkspire::update_helper {

struct FileOps {
    // Exchanges two existing paths in one step (renameat2 RENAME_EXCHANGE).
    std::function<int(const std::filesystem::path&, const std::filesystem::path&)> exchange;
    // rename(2): replaces a file at the destination, never a non-empty folder.
    std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename;
    // Copies a file to a path where nothing exists yet: a copy-on-write clone
    // (FICLONE) where the file system can, else copy_file_range, else read and
    // write. The copy keeps the source's permission bits and is flushed to
    // disk; a symbolic link is copied as a link. A failed copy leaves nothing.
    std::function<int(const std::filesystem::path&, const std::filesystem::path&)> clone;
    // fsync(2) of a folder, so that the renames and removals in it outlast a
    // power cut.
    std::function<int(const std::filesystem::path&)> syncFolder;

    static const FileOps& system();
};

// unlink(2) of a file or link; 0 also when nothing was there.
int removeFile(const std::filesystem::path& path);

// Whether something (also a dangling link) stands at path.
bool pathExists(const std::filesystem::path& path);

}  // namespace larkspire::update_helper
