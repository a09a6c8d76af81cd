#include "app/single_instance.h"

#include <thread>

#include "app/app_placement.h"

namespace larkspire::app::SingleInstance {

Decision decide(bool lockTaken,
                std::optional<pid_t> holder,
                pid_t me,
                bool holderIsLarkspire,
                bool helperRunning) {
    if (lockTaken)
        return Decision::run();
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
                std::string problem = lock.file().string() + "：" + error->message;
                // Without a writable data directory nothing can be shared anyway:
                // run, and let the backend report the directory.
                if (probes.dataDirWritable && probes.dataDirWritable()) {
                    return {Decision::Kind::lockFailed, 0, std::move(problem)};
                }
                return {Decision::Kind::run, 0, std::move(problem)};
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

std::string notificationObject(pid_t pid) {
    return "pid:" + std::to_string(pid);
}

std::optional<std::string> dataDirLabel(const std::filesystem::path& dataDir, bool custom) {
    if (!custom)
        return std::nullopt;
    return "数据目录：" + tildePath(dataDir);
}

}  // namespace larkspire::app::SingleInstance
