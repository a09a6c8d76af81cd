#include "update_helper/update_files.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <set>

#include "core/import_paths.h"
#include "platform/paths.h"
#include "platform/private_file.h"
#include "platform/random.h"
#include "update/update_log.h"

namespace larkspire::update_helper {

namespace {

namespace fs = std::filesystem;

// Far above any record this program writes; a bigger file is not read at all,
// so a planted giant cannot stall whoever reads it.
constexpr std::size_t kMaxRecordBytes = std::size_t{256} * 1024;
// Bounds how long a plan counts as a helper about to start, so that one left behind does not hold
// things up for good.
constexpr double kPlanFreshSeconds = 600;

// Says a line only the first time this process would say it: readers poll, and
// a refusal that stays true must not fill the log.
void logOnce(const std::string& line) {
    static std::mutex mutex;
    static std::set<std::string> said;
    {
        // Held for the set only; the line is logged after the lock is released, so a slow log does
        // not block other threads here.
        std::lock_guard lock(mutex);
        if (!said.insert(line).second)
            return;
    }
    update::UpdateLog::log(line);
}

// An absolute path without "." or ".." components, trailing "/" dropped;
// nothing for anything else.
std::optional<fs::path> cleanAbsolute(const std::string& text) {
    if (!text.starts_with("/"))
        return std::nullopt;
    fs::path clean("/");
    // Rebuilt from its components, "/a//b/" becomes "/a/b": repeated separators vanish and the
    // trailing one shows up as an empty component. Dot components are refused rather than
    // resolved.
    for (const fs::path& component : fs::path(text).relative_path()) {
        if (component == "." || component == "..")
            return std::nullopt;
        if (!component.empty())
            clean /= component;
    }
    return clean;
}

bool sameBundle(const fs::path& a, const fs::path& b) {
    // Comparing the text works even for a bundle that does not exist; equivalent compares the
    // files themselves and gives false on an error.
    if (platform::standardizedPath(a) == platform::standardizedPath(b))
        return true;
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

// A bundle an update keeps beside app: a hidden ".Larkspire-…app" in app's
// folder that is not app itself.
bool besideApp(const fs::path& bundle, const fs::path& app) {
    // For "/Applications/Larkspire.app", the path "/Applications/.Larkspire-1.0.app" passes, while
    // "/Applications/Other.app" or the same hidden name in another folder does not. Only the text
    // is looked at, so the bundle need not exist.
    const std::string name = bundle.filename().string();
    return bundle.parent_path() == app.parent_path() && bundle != app &&
           name.starts_with(".Larkspire-") && bundle.extension() == ".app";
}

std::string quoted(const std::string& field, const std::string& value) {
    return field + " 不对（" + value + "）";
}

}  // namespace

// dir_ is built from dataDir_, which works because members are initialised in the order of their
// declaration: dataDir_ must stay declared before dir_.
UpdateFiles::UpdateFiles(fs::path dataDir, std::optional<fs::path> bundle)
    : dataDir_(std::move(dataDir)), dir_(dataDir_ / "desktop-update"), bundle_(std::move(bundle)) {}

UpdateFiles UpdateFiles::forBundle(const fs::path& bundle) const {
    return UpdateFiles(dataDir_, bundle);
}

std::filesystem::path UpdateFiles::dataLock() const {
    return core::ImportPaths::lockFile(dataDir_);
}

void UpdateFiles::ensure() const {
    (void)trusted();
}

platform::Expected<platform::UniqueFd> UpdateFiles::trusted(platform::MissingFolder missing) const {
    std::error_code ec;
    if (missing == platform::MissingFolder::Create && !fs::exists(dataDir_, ec))
        (void)platform::makePrivateDir(dataDir_);
    auto folder = platform::openPrivateFolder(dir_, missing);
    // Code 0 marks a refusal as opposed to a system error. Only the refusal is logged; a folder
    // that is merely missing passes silently to the caller.
    if (!folder && folder.error().code == 0) {
        logOnce("更新文件夹不可信（" + folder.error().message + "）：这个数据目录 " +
                dataDir_.string() + " 不做自动更新");
    }
    return folder;
}

std::optional<std::string> UpdateFiles::readRecordFile(const fs::path& file) const {
    // Reading makes nothing: without the folder there is no record.
    auto folder = trusted(platform::MissingFolder::Fail);
    if (!folder)
        return std::nullopt;
    auto bytes = platform::readOwnFileAt(folder->get(), file, kMaxRecordBytes);
    if (!bytes) {
        // A missing file is the usual case and is not logged; only a refusal (code 0) or an
        // oversized file is.
        if (bytes.error().code == 0)
            logRefusal(file, bytes.error().message);
        else if (bytes.error().code == EFBIG)
            logRefusal(file, "大于 " + std::to_string(kMaxRecordBytes / 1024) + " KB");
        return std::nullopt;
    }
    return std::move(bytes).value();
}

void UpdateFiles::logRefusal(const fs::path& file, const std::string& why) {
    logOnce("不采用 " + file.string() + "：" + why);
}

std::optional<std::string> UpdateFiles::pathProblem(const TrialRecord& trial) const {
    // The application path is checked first because the backup path is then measured against it.
    const auto app = cleanAbsolute(trial.appPath);
    if (!app || app->extension() != ".app" || (bundle_ && !sameBundle(*app, *bundle_)))
        return quoted("appPath", trial.appPath);
    const auto backup = cleanAbsolute(trial.backupPath);
    if (!backup || !besideApp(*backup, *app))
        return quoted("backupPath", trial.backupPath);
    // An absent snapshotDir is fine: snapshotURL then falls back to the fixed folder.
    if (trial.snapshotDir && !inSnapshots(*trial.snapshotDir))
        return quoted("snapshotDir", *trial.snapshotDir);
    for (const std::string& name : trial.snapshotFiles) {
        // Each must be a plain name, so that joining it to a folder cannot lead out of that
        // folder: "../x" fails on the slash, ".." by itself.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            return quoted("snapshotFiles", name);
    }
    return std::nullopt;
}

std::optional<std::string> UpdateFiles::pathProblem(const RolledBack& record) const {
    // The fixed folder "snapshot" is accepted as well, because snapshotURL gives it for a trial
    // without a snapshotDir.
    if (record.snapshotPath && !inSnapshots(*record.snapshotPath)) {
        const auto path = cleanAbsolute(*record.snapshotPath);
        if (!path ||
            platform::standardizedPath(*path) != platform::standardizedPath(dir_ / "snapshot"))
            return quoted("snapshotPath", *record.snapshotPath);
    }
    if (record.previousApp) {
        const auto previous = cleanAbsolute(*record.previousApp);
        const std::string name = previous ? previous->filename().string() : std::string();
        // The form of the name is required in any case; that it lies beside the application can be
        // tested only when the bundle is known.
        const bool named =
            previous && name.starts_with(".Larkspire-") && previous->extension() == ".app";
        if (!named || (bundle_ && !besideApp(*previous, platform::standardizedPath(*bundle_))))
            return quoted("previousApp", *record.previousApp);
    }
    return std::nullopt;
}

std::optional<std::string> UpdateFiles::pathProblem(const InstallPlan& plan) const {
    // Without a known bundle there is nothing to compare with, and any appPath passes.
    if (bundle_) {
        const auto app = cleanAbsolute(plan.appPath);
        if (!app || !sameBundle(*app, *bundle_))
            return quoted("appPath", plan.appPath);
    }
    return std::nullopt;
}

bool UpdateFiles::inSnapshots(const std::string& path) const {
    fs::path folder(path);
    while (folder.has_parent_path() && folder.filename().empty())
        folder = folder.parent_path();
    // Dot components are refused before the comparison below, where standardising could make them
    // disappear.
    for (const fs::path& component : folder) {
        if (component == "." || component == "..")
            return false;
    }
    const std::string name = folder.filename().string();
    // Exactly one level below "snapshots" is allowed: "snapshots/a" passes, while "snapshots"
    // itself and "snapshots/a/b" fail.
    return !name.empty() && name[0] != '.' &&
           platform::standardizedPath(folder.parent_path()) ==
               platform::standardizedPath(snapshots());
}

std::optional<TrialRecord> UpdateFiles::updateTrial(
    const std::function<void(TrialRecord&)>& change) const {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(trial(), ec)))
        return std::nullopt;
    return withLock([&]() -> std::optional<TrialRecord> {
        // Read inside the lock, so that change starts from the latest state. The record is written
        // back even when change left it as it was.
        auto record = readTrial();
        if (!record)
            return std::nullopt;
        change(*record);
        (void)write(*record, trial());
        return record;
    });
}

std::filesystem::path UpdateFiles::newSnapshotDir() const {
    // At 1700000000.9 seconds in process 512 the name begins "1700000000-512-"; the random part
    // separates folders made within the same second.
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
    // A folder that is missing or cannot be listed means no kept snapshots.
    if (ec)
        return kept;
    // Compared in standardised form, since the record may spell the same folder differently.
    const std::optional<std::string> own =
        trial ? std::optional<std::string>(platform::standardizedPath(snapshotURL(*trial)).string())
              : std::nullopt;
    // A listing error ends the loop, and the entries found so far are returned.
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
    // A link or someone else's file there is no helper's lock: helpers open it
    // without following links and only as their own file.
    return platform::checkOwnRegularFile(helperLock()) && platform::isFlockHeld(helperLock());
}

bool UpdateFiles::helperPending() const {
    return helperPending(update::Date::now());
}

bool UpdateFiles::helperPending(update::Date now) const {
    const auto modified = modificationTime(plan());
    if (!modified)
        return false;
    // A plan modified at second 1000 is pending at 1599 and no longer at 1600. One dated ahead
    // gives a negative age, which also counts as pending.
    return now.secondsSince1970 - *modified < kPlanFreshSeconds;
}

// Returns the recorded path unchecked. Callers delete this folder with its contents, so the record
// should come from read, which has applied pathProblem.
std::filesystem::path UpdateFiles::snapshotURL(const TrialRecord& trial) const {
    if (trial.snapshotDir)
        return std::filesystem::path(*trial.snapshotDir);
    return dir_ / "snapshot";
}

}  // namespace larkspire::update_helper
