// Fuzzes the opening of a downloaded update image: the input is the image. An
// image that opens gives a fresh folder right inside the mount root holding
// only folders, files and links without set-id bits; one that does not leaves
// nothing behind; nothing is ever written beside the mount root; and the
// folder goes away whole on detach.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/fuzz_folder.h"
#include "update/disk_image.h"

namespace fs = std::filesystem;
using namespace larkspire::update;

namespace {

const fs::path& folder() {
    static const bool made = fs::create_directories(larkspire::testing::fuzzFolder() / "beside");
    (void)made;
    return larkspire::testing::fuzzFolder();
}

bool isEmptyFolder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec) &&
           fs::directory_iterator(path, ec) == fs::directory_iterator();
}

void checkTree(const fs::path& mountPoint) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(mountPoint, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            std::abort();
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0)
            std::abort();
        if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode))
            std::abort();
        if (!S_ISLNK(info.st_mode) && (info.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path image = folder() / "update.iso";
    const fs::path mountRoot = folder() / "mounts";
    {
        std::ofstream out(image, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const auto attached = DiskImage::attach(image, mountRoot);
    if (attached.ok()) {
        const fs::path mountPoint = attached.value();
        if (mountPoint.parent_path() != mountRoot || !fs::is_directory(mountPoint))
            std::abort();
        checkTree(mountPoint);
        DiskImage::detach(mountPoint);
        if (fs::exists(fs::symlink_status(mountPoint)))
            std::abort();
    }
    if (!isEmptyFolder(mountRoot) || !isEmptyFolder(folder() / "beside"))
        std::abort();
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(folder())) {
        (void)entry;
        ++entries;
    }
    if (entries != 3)  // the image, the mount root and the folder beside
        std::abort();
    return 0;
}
