// The backend log "backend.log", its rotation, and the runtime files in the
// data directory.
#include <system_error>

#include "core/backend.h"
#include "core/log_file_io.h"
#include "platform/private_file.h"
#include "platform/unicode.h"

namespace larkspire::core {

namespace fs = std::filesystem;

fs::path Backend::logFile() const {
    return options_.logDir / "backend.log";
}

fs::path Backend::oldLogFile() const {
    return options_.logDir / "backend.log.1";
}

fs::path Backend::portFile() const {
    return options_.dataDir / "desktop.port";
}

fs::path Backend::pidFile() const {
    return options_.dataDir / "desktop.backend.pid";
}

platform::Expected<void> Backend::openLogLocked() {
    if (logFd_)
        return {};
    if (auto made = makePrivateDir(options_.logDir); !made)
        return made;
    if (logio::fileSize(logFile()) > logRotateBytes && platform::checkOwnRegularFile(logFile())) {
        // Moved aside only when it is our own file: the folder may not be private.
        std::error_code ignored;
        fs::remove(oldLogFile(), ignored);
        fs::rename(logFile(), oldLogFile(), ignored);
    }
    auto fd = platform::openPrivateForAppend(logFile());
    if (!fd)
        return fd.error();
    logFd_ = std::move(fd.value());
    return {};
}

platform::Expected<void> Backend::reopenLog() {
    std::lock_guard lock(logMutex_);
    logFd_.reset();
    return openLogLocked();
}

void Backend::writeLineLocked(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    logio::writeOnce(logFd_.get(), text);
}

void Backend::log(std::string_view line) {
    std::lock_guard lock(logMutex_);
    if (!logFd_ && !openLogLocked())
        return;
    writeLineLocked(line);
}

std::string Backend::logTail(std::size_t maxBytes) {
    // A cut through a multi-byte character shows as replacement characters.
    return platform::sanitizeUtf8(logio::readTail(logFile(), maxBytes));
}

bool Backend::rotateLogIfNeeded(std::uint64_t limit) {
    std::lock_guard lock(logMutex_);
    if (!logFd_)
        return false;
    auto size = logio::openFileSize(logFd_.get());
    if (!size || *size <= limit)
        return false;
    // The child keeps writing to the same open file, so the log is copied aside
    // and truncated in place; appends then land at the new end.
    if (!logio::copyOpenFileAside(logFd_.get(), logFile(), options_.logDir / ".backend.log.1.tmp",
                                  oldLogFile())) {
        return false;
    }
    if (!logio::truncate(logFd_.get()))
        return false;
    writeLineLocked("[desktop] backend.log 超过 " + std::to_string(limit >> 20) +
                    " MB，已轮转（上一段在 backend.log.1）");
    return true;
}

void Backend::writeRuntimeFiles() {
    // Failures keep the old content; nothing depends on these being current.
    if (process_) {
        (void)platform::writePrivateAtomically(pidFile(), std::to_string(process_->pid()) + "\n");
    }
    (void)platform::writePrivateAtomically(portFile(), std::to_string(port_) + "\n");
}

void Backend::removePidFile() {
    std::error_code ignored;
    fs::remove(pidFile(), ignored);
}

}  // namespace larkspire::core
