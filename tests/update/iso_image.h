// ISO 9660 images with Rock Ridge, written as the release tooling packs a
// bundle: from a list of entries, or from a folder on disk.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace larkspire::update::testing {

// One entry of an image built for a test.
struct ImageEntry {
    std::string path;
    mode_t type;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR, …
    mode_t perm;
    std::string data;  // file bytes, or the link's target
};

// Entries are written in the order given and taken as they are, so a test can build odd images. A
// failed ASSERT returns from this function alone; the caller carries on.
inline void writeIso(const std::filesystem::path& file, const std::vector<ImageEntry>& entries) {
    archive* a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_iso9660(a), ARCHIVE_OK);
    // Strict keeps the permission bits as given. The library's default tidies them, which would
    // lose set-id bits a test put there.
    ASSERT_EQ(archive_write_set_format_option(a, "iso9660", "rockridge", "strict"), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK) << archive_error_string(a);
    for (const ImageEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.perm);
        // A fixed time keeps the entries independent of the clock.
        archive_entry_set_mtime(entry, 1700000000, 0);
        if (e.type == AE_IFLNK)
            archive_entry_set_symlink(entry, e.data.c_str());
        // The size belongs to the header, so it has to be set before the header is written.
        if (e.type == AE_IFREG)
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        if (e.type == AE_IFCHR)
            archive_entry_set_rdev(entry, makedev(1, 3));
        ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a) << e.path;
        // Folders, links and empty files consist of a header alone.
        if (e.type == AE_IFREG && !e.data.empty()) {
            ASSERT_EQ(archive_write_data(a, e.data.data(), e.data.size()),
                      static_cast<la_ssize_t>(e.data.size()));
        }
        archive_entry_free(entry);
    }
    // Closing completes the image, so an error may first show here. It is checked before the
    // archive is freed.
    ASSERT_EQ(archive_write_close(a), ARCHIVE_OK) << archive_error_string(a);
    archive_write_free(a);
}

// The folder root and everything below it, root named prefix in the image.
inline void writeIso(const std::filesystem::path& image,
                     const std::filesystem::path& root,
                     const std::string& prefix) {
    namespace fs = std::filesystem;
    std::vector<ImageEntry> entries;
    // An ASSERT in here leaves only the lambda, so a path that fails lstat is skipped and the test
    // marked failed.
    auto add = [&](const fs::path& path, const std::string& name) {
        struct stat info {};
        // lstat keeps links as links; stat would pack the target in their place.
        ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
        ImageEntry entry{name, AE_IFREG, static_cast<mode_t>(info.st_mode & 07777), ""};
        if (S_ISLNK(info.st_mode)) {
            entry.type = AE_IFLNK;
            entry.data = fs::read_symlink(path).string();
        } else if (S_ISDIR(info.st_mode)) {
            entry.type = AE_IFDIR;
        } else {
            // Whatever is neither a link nor a folder is read as a regular file.
            std::ifstream in(path, std::ios::binary);
            entry.data.assign(std::istreambuf_iterator<char>(in), {});
        }
        entries.push_back(std::move(entry));
    };
    // The root goes first, and the iterator gives a folder before its contents. With prefix App,
    // root/Contents/Info.plist becomes App/Contents/Info.plist.
    add(root, prefix);
    for (const auto& item : fs::recursive_directory_iterator(root))
        add(item.path(), prefix + "/" + item.path().lexically_relative(root).string());
    writeIso(image, entries);
}

}  // namespace larkspire::update::testing
