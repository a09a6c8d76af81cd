#include "app/first_run.h"

#include <system_error>

#include "core/import_paths.h"

namespace larkspire::app::FirstRun {

namespace {

bool pathExists(const std::filesystem::path& path) {
    // No throw on a failed lookup: the path counts as absent.
    std::error_code error;
    return std::filesystem::exists(path, error);
}

}  // namespace

bool offersImport(const std::filesystem::path& dataDir, bool customDataDir) {
    if (customDataDir)
        return false;
    if (pathExists(core::ImportPaths::journal(dataDir)))
        return false;
    for (const char* marker : kDataMarkers) {
        if (pathExists(dataDir / marker))
            return false;
    }
    return true;
}

}  // namespace larkspire::app::FirstRun
