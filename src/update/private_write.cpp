/*
 * Passes the update code's private writes and temporary folder on to the platform layer, reducing
 * its detailed errors to a bool or an empty optional.
 */
#include "update/private_write.h"

#include "platform/paths.h"
#include "platform/private_file.h"

namespace larkspire::update {

bool writePrivateAtomically(std::string_view bytes, const std::filesystem::path& file) {
    (void)platform::makePrivateDir(file.parent_path());
    // The result of making the folder is dropped, so this write alone decides the return value.
    return platform::writePrivateAtomically(file, bytes, platform::TemporaryName::WithProcessId)
        .ok();
}

std::optional<std::filesystem::path> privateTemporaryFolder() {
    auto folder = platform::privateTemporaryDirectory();
    if (!folder)
        return std::nullopt;
    return *folder;
}

}  // namespace larkspire::update
