#include "app/single_instance.h"

#include <cerrno>
#include <thread>

#include "core/app_placement.h"
#include "core/system_error_text.h"
#include "platform/paths.h"

namespace larkspire::app::SingleInstance {

Decision decide(bool lockTaken,
                std::optional<pid_t> holder,
                pid_t me,
                bool holderIsLarkspire,
                bool helperRunning) {
    if (lockTaken)
        return Decision::run();
    // A file that names our own pid must not make this process hand over to itself and quit.
    if (holder && *holder > 0 && *holder != me && holderIsLarkspire)
        return Decision::handOver(*holder);
    return helperRunning ? Decision::updating() : Decision::busy();
}

Decision resolve(DataDirLock& lock,
                 pid_t me,
                 const Probes& probes,
                 std::chrono::milliseconds wait,
                 std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (lock.tryLock(me)) {
            if (const auto& error = lock.openError()) {
                std::string problem = lock.file().string() + "：" + core::systemErrorText(*error);
                // Without a writable data directory nothing can be shared anyway:
                // run, and let the backend report the directory.
                if (probes.dataDirWritable && probes.dataDirWritable()) {
                    return {Decision::Kind::lockFailed, 0, std::move(problem),
                            lockAdvice(lock.file(), *error)};
                }
                return {Decision::Kind::run, 0, std::move(problem), {}};
            }
            return Decision::run();
        }
        const std::optional<pid_t> holder = lock.holder();
        if (holder && *holder != me && probes.isLarkspire && probes.isLarkspire(*holder)) {
            return decide(false, holder, me, true, false);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return decide(false, holder, me, false, probes.helperRunning && probes.helperRunning());
        }
        std::this_thread::sleep_for(poll);
    }
}

std::string lockAdvice(const std::filesystem::path& lockFile, const platform::Error& error) {
    const std::filesystem::path folder = lockFile.parent_path();
    if (error.code == ELOOP) {
        return "数据目录的锁文件的位置上是一个链接：" + lockFile.string() +
               "\n\nLarkspire 不会跟随这个链接去锁定别处的文件。请删除这个链接，再打开 Larkspire。";
    }
    if (error.code == 0) {
        return "数据目录的锁文件不是当前用户的普通文件：" + lockFile.string() + "\n\n请检查「" +
               folder.string() + "」里的这个文件，再打开 Larkspire。";
    }
    return "无法打开数据目录的锁文件：" + lockFile.string() + "：" + core::systemErrorText(error) +
           "\n\n请检查「" + platform::nearestExistingFolder(folder).string() +
           "」这个文件夹的权限，再打开 Larkspire。";
}

std::string notificationObject(pid_t pid) {
    return "pid:" + std::to_string(pid);
}

std::optional<std::string> dataDirLabel(const std::filesystem::path& dataDir, bool custom) {
    if (!custom)
        return std::nullopt;
    return "数据目录：" + core::tildePath(dataDir);
}

}  // namespace larkspire::app::SingleInstance
