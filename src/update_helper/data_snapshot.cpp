#include "update_helper/data_snapshot.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/private_file.h"
#include "platform/remove_tree.h"

namespace larkspire::update_helper {

namespace DataSnapshot {

namespace {

namespace fs = std::filesystem;

std::string systemText(int error) {
    return platform::Error::fromErrno(error).message;
}

update::UpdateError restoreFailure(const char* step, const std::string& name, int error) {
    return update::UpdateError::install("无法恢复数据库（" + std::string(step) + " " + name + "：" +
                                        systemText(error) + "）");
}

}  // namespace

std::vector<std::string> present(const fs::path& dataDir) {
    std::vector<std::string> found;
    for (std::string_view entry : names) {
        if (pathExists(dataDir / std::string(entry)))
            found.emplace_back(entry);
    }
    return found;
}

update::Result<std::vector<std::string>, Problem> take(const fs::path& dataDir,
                                                       const fs::path& into,
                                                       const FileOps& ops) {
    if (pathExists(into)) {
        return Problem(
            update::UpdateError::install("快照文件夹已存在：" + into.filename().string()));
    }
    if (auto made = platform::makePrivateDir(into); !made)
        return Problem(made.error());
    std::vector<std::string> copied;
    for (std::string_view entry : names) {
        const std::string name(entry);
        if (!pathExists(dataDir / name))
            continue;
        (void)removeFile(into / name);
        if (int error = ops.clone(dataDir / name, into / name); error != 0) {
            std::string message = "无法给数据库做快照（" + name + "：" + systemText(error) + "）";
            (void)platform::removeTree(into);
            return Problem(update::UpdateError::install(std::move(message)));
        }
        copied.push_back(name);
    }
    // Each copy is flushed; their names and the folder's own must be too.
    (void)ops.syncFolder(into);
    (void)ops.syncFolder(into.parent_path());
    return copied;
}

std::optional<update::UpdateError> restore(const fs::path& dataDir,
                                           const fs::path& from,
                                           const std::vector<std::string>& files,
                                           const fs::path& aside,
                                           const FileOps& ops) {
    const std::string suffix = ".restore-" + std::to_string(::getpid());
    struct Clone {
        std::string name;
        fs::path path;
    };
    std::vector<Clone> clones;
    const auto removeClones = [&] {
        for (const Clone& clone : clones)
            (void)removeFile(clone.path);
    };

    // Phase 1: clone the snapshot next to the live files. The names come from
    // the trial record; one that is not a database file (a path) is refused.
    for (const std::string& name : files) {
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            removeClones();
            return restoreFailure("复制快照里的", name, EINVAL);
        }
        std::string cloneName = ".";
        cloneName += name;
        cloneName += suffix;
        fs::path clonePath = dataDir / cloneName;
        (void)removeFile(clonePath);
        if (int error = ops.clone(from / name, clonePath); error != 0) {
            (void)removeFile(clonePath);
            removeClones();
            return restoreFailure("复制快照里的", name, error);
        }
        clones.push_back({name, std::move(clonePath)});
    }

    // Phase 2: move every live file of the list aside.
    (void)platform::removeTree(aside);
    if (auto made = platform::makePrivateDir(aside); !made) {
        removeClones();
        return update::UpdateError::install("无法恢复数据库（" + made.error().message + "）");
    }
    std::vector<std::string> movedAside;
    const auto moveBack = [&] {
        for (auto it = movedAside.rbegin(); it != movedAside.rend(); ++it)
            (void)ops.rename(aside / *it, dataDir / *it);
    };
    for (std::string_view entry : names) {
        const std::string name(entry);
        if (!pathExists(dataDir / name))
            continue;
        if (int error = ops.rename(dataDir / name, aside / name); error != 0) {
            moveBack();
            removeClones();
            return restoreFailure("移开", name, error);
        }
        movedAside.push_back(name);
    }

    // Phase 3: put the clones in place.
    std::size_t placed = 0;
    for (; placed < clones.size(); ++placed) {
        const Clone& clone = clones[placed];
        if (int error = ops.rename(clone.path, dataDir / clone.name); error != 0) {
            for (std::size_t i = 0; i < placed; ++i)
                (void)removeFile(dataDir / clones[i].name);
            moveBack();
            for (std::size_t i = placed; i < clones.size(); ++i)
                (void)removeFile(clones[i].path);
            return restoreFailure("放回", clone.name, error);
        }
    }

    // The caller records the restore as done next: the renames come first.
    (void)ops.syncFolder(dataDir);
    (void)platform::removeTree(aside);
    return std::nullopt;
}

}  // namespace DataSnapshot

}  // namespace larkspire::update_helper
