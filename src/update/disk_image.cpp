#include "update/disk_image.h"

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/private_file.h"
#include "platform/remove_tree.h"

namespace larkspire::update {

namespace DiskImage {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNoDetail = "磁盘映像读取失败";

struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadFree>;
using Writer = std::unique_ptr<archive, WriteFree>;

// The last non-empty line of libarchive's message, as the tool's last line was.
std::string lastLine(const char* message) {
    std::string text = message ? message : "";
    std::string last;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.find_first_not_of(" \t\r") != std::string::npos)
            last = line;
        start = end + 1;
    }
    return last.empty() ? std::string(kNoDetail) : last;
}

UpdateError imageError(archive* a) {
    return UpdateError::badImage(lastLine(archive_error_string(a)));
}

// An entry name that stays inside the folder: relative, without "..".
bool isContainedName(const std::string& name) {
    if (name.empty() || name.front() == '/')
        return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2)
            return false;
        start = end + 1;
    }
    return true;
}

std::optional<UpdateError> extract(const fs::path& image, const fs::path& into) {
    Reader reader(archive_read_new());
    Writer writer(archive_write_disk_new());
    if (!reader || !writer)
        return UpdateError::badImage(kNoDetail);
    archive_read_support_format_iso9660(reader.get());
    // Ownership is not restored (the files become the user's) and no entry may
    // be written through a symbolic link or outside the folder.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_filename(reader.get(), image.c_str(), 65536) != ARCHIVE_OK)
        return imageError(reader.get());

    archive_entry* entry = nullptr;
    for (;;) {
        int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF)
            break;
        if (rc < ARCHIVE_WARN)
            return imageError(reader.get());
        const char* rawName = archive_entry_pathname(entry);
        std::string name = rawName ? rawName : "";
        while (name.size() > 1 && name.back() == '/')
            name.pop_back();
        if (name == "." || name.empty())
            continue;  // the image's root is the folder itself
        if (!isContainedName(name))
            return UpdateError::badImage("条目不在映像之内：" + name);
        const mode_t type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            continue;  // devices, pipes and sockets have no place in an app
        // The reader reports files that share their data as hard links to the
        // first of them; the link must point inside the folder too.
        if (const char* linkTarget = archive_entry_hardlink(entry)) {
            std::string target = linkTarget;
            if (!isContainedName(target))
                return UpdateError::badImage("条目不在映像之内：" + target);
            archive_entry_set_hardlink(entry, (into / target).c_str());
        }
        archive_entry_set_pathname(entry, (into / name).c_str());
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
            return imageError(writer.get());
        if (type == AE_IFREG && archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                int data = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (data == ARCHIVE_EOF)
                    break;
                if (data < ARCHIVE_WARN)
                    return imageError(reader.get());
                if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
                    return imageError(writer.get());
            }
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
            return imageError(writer.get());
    }
    // Folder modes and times are applied here, after their contents.
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        return imageError(writer.get());
    return std::nullopt;
}

}  // namespace

Result<fs::path, Problem> attach(const fs::path& image, const fs::path& mountRoot) {
    if (auto made = platform::makePrivateDir(mountRoot); !made)
        return Problem(made.error());
    // Extraction refuses paths that pass through a link, so the folder is named
    // by its real path (a home folder reached through a link still works).
    std::error_code ec;
    fs::path root = fs::canonical(mountRoot, ec);
    if (ec)
        return Problem(platform::Error::fromErrno(ec.value()));
    std::string pattern = (root / "image-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return Problem(platform::Error::fromErrno(errno));
    fs::path mountPoint(pattern);
    if (auto problem = extract(image, mountPoint)) {
        detach(mountPoint);
        return Problem(*problem);
    }
    return mountPoint;
}

void detach(const fs::path& mountPoint) {
    // Folders of the image may be read-only; removeTree opens them up.
    (void)platform::removeTree(mountPoint);
}

}  // namespace DiskImage

}  // namespace larkspire::update
