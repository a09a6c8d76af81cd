// Small pieces that the update helper's install and its trial watch share.
#pragma once

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/expected.h"
#include "platform/remove_tree.h"

namespace larkspire::update_helper::helper_internal {

inline constexpr std::string_view kBundleID = "com.quendal.larkspire";

// A bundle path "as a directory": a trailing "/" does not change which folder
// holds it or what it is called.
inline std::filesystem::path asDirectory(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    return std::filesystem::path(trimmed).lexically_normal();
}

// Deletes a file or a whole folder, also one with read-only folders inside (a
// bundle copied from a release image keeps the image's modes); a failure is
// ignored.
inline void removeQuietly(const std::filesystem::path& path) {
    (void)platform::removeTree(path);
}

// What is wrong with a lock file that could not be used, for the log: a lock
// that cannot be opened is no sign that someone else holds it.
inline std::string lockFileProblem(const std::filesystem::path& file,
                                   const platform::Error& error) {
    if (error.code == ELOOP)
        return file.string() + " 是符号链接";
    if (error.code == 0)
        return error.message;
    return file.string() + "：" + error.message;
}

}  // namespace larkspire::update_helper::helper_internal
