#include "update_helper/update_files.h"

#include <unistd.h>

#include <cctype>
#include <cmath>

#include "import/import_paths.h"
#include "platform/paths.h"
#include "platform/private_file.h"
#include "platform/random.h"

namespace larkspire::update_helper {

namespace {

constexpr std::size_t kMaxRecordBytes = std::size_t{4} * 1024 * 1024;
constexpr double kPlanFreshSeconds = 600;

}  // namespace

UpdateFiles::UpdateFiles(std::filesystem::path dataDir)
    : dataDir_(std::move(dataDir)), dir_(dataDir_ / "desktop-update") {}

std::filesystem::path UpdateFiles::dataLock() const {
    return import::ImportPaths::lockFile(dataDir_);
}

void UpdateFiles::ensure() const {
    (void)platform::makePrivateDir(dir_);
}

std::optional<std::string> UpdateFiles::readRecordFile(const std::filesystem::path& file) {
    auto bytes = platform::readFile(file, kMaxRecordBytes);
    if (!bytes)
        return std::nullopt;
    return std::move(bytes.value());
}

std::optional<TrialRecord> UpdateFiles::updateTrial(
    const std::function<void(TrialRecord&)>& change) const {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(trial(), ec)))
        return std::nullopt;
    return withLock([&]() -> std::optional<TrialRecord> {
        auto record = readTrial();
        if (!record)
            return std::nullopt;
        change(*record);
        (void)write(*record, trial());
        return record;
    });
}

std::filesystem::path UpdateFiles::newSnapshotDir() const {
    const auto seconds = static_cast<long long>(std::floor(update::Date::now().secondsSince1970));
    std::string uuid = platform::randomUuid().substr(0, 8);
    for (char& c : uuid)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return snapshots() / (std::to_string(seconds) + "-" + std::to_string(::getpid()) + "-" + uuid);
}

std::vector<std::filesystem::path> UpdateFiles::keptSnapshots(
    const std::optional<TrialRecord>& trial) const {
    std::vector<std::filesystem::path> kept;
    std::error_code ec;
    std::filesystem::directory_iterator it(snapshots(), ec);
    if (ec)
        return kept;
    const std::optional<std::string> own =
        trial ? std::optional<std::string>(platform::standardizedPath(snapshotURL(*trial)).string())
              : std::nullopt;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.')
            continue;
        const std::filesystem::path entry = snapshots() / name;
        if (own && platform::standardizedPath(entry).string() == *own)
            continue;
        kept.push_back(entry);
    }
    return kept;
}

bool UpdateFiles::helperRunning() const {
    return platform::isFlockHeld(helperLock());
}

bool UpdateFiles::helperPending() const {
    return helperPending(update::Date::now());
}

bool UpdateFiles::helperPending(update::Date now) const {
    const auto modified = modificationTime(plan());
    if (!modified)
        return false;
    return now.secondsSince1970 - *modified < kPlanFreshSeconds;
}

std::filesystem::path UpdateFiles::snapshotURL(const TrialRecord& trial) const {
    if (trial.snapshotDir)
        return std::filesystem::path(*trial.snapshotDir);
    return dir_ / "snapshot";
}

}  // namespace larkspire::update_helper
