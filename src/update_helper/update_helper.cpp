#include "update_helper/update_helper.h"

#include <system_error>

namespace larkspire::update_helper {

namespace fs = std::filesystem;

namespace {

// A bundle path "as a directory": a trailing "/" does not change which folder
// holds it or what it is called.
fs::path asDirectory(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    return fs::path(trimmed).lexically_normal();
}

}  // namespace

void UpdateHelper::removeBackup(const TrialRecord& record) {
    const fs::path backup = asDirectory(record.backupPath);
    const fs::path app = asDirectory(record.appPath);
    const std::string name = backup.filename().string();
    if (backup.empty() || backup.parent_path() != app.parent_path() || backup == app)
        return;
    if (!name.starts_with(".Larkspire-") || backup.extension() != ".app")
        return;
    std::error_code ignored;
    fs::remove_all(backup, ignored);
}

}  // namespace larkspire::update_helper
