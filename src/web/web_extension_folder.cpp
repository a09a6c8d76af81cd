/*
 * Inspects a folder and the one file expected in it, and returns the first problem found as text,
 * or nothing when every test passes. The folder itself is tested first, then each entry as the
 * listing yields it, and one ownership test serves both.
 */
#include "web/web_extension_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace larkspire::web {

namespace {

// Owned by us or by root, and not writable by group or others.
std::optional<std::string> ownershipProblem(const struct stat& info, const std::string& what) {
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return what + " belongs to another user";
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return what + " is writable by group or others";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> webExtensionFolderProblem(const std::filesystem::path& folder,
                                                     const std::string& moduleFile) {
    struct stat info {};
    // lstat does not follow a symbolic link, so a link that points to a folder is turned away by
    // the folder test below.
    if (::lstat(folder.c_str(), &info) != 0)
        return "the folder " + folder.string() + " is missing";
    if (!S_ISDIR(info.st_mode))
        return folder.string() + " is not a folder";
    if (auto problem = ownershipProblem(info, "the folder " + folder.string()))
        return problem;
    std::error_code error;
    bool found = false;
    // A folder that cannot be opened sets the error and gives an empty loop. The error must
    // therefore be tested before found, or the log would say that the module is lacking.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name != moduleFile)
            return "the folder " + folder.string() + " holds " + name + " besides the module";
        struct stat file {};
        if (::lstat(entry.path().c_str(), &file) != 0 || !S_ISREG(file.st_mode))
            return "the module " + entry.path().string() + " is not a plain file";
        if (auto problem = ownershipProblem(file, "the module " + entry.path().string()))
            return problem;
        found = true;
    }
    if (error)
        return "the folder " + folder.string() + " cannot be read";
    if (!found)
        return "the folder " + folder.string() + " lacks " + moduleFile;
    return std::nullopt;
}

}  // namespace larkspire::web
