/*
 * Sends prefixed lines from update code to one process-wide sink, which callers replace by
 * assigning to the reference from sink(). appending() builds a sink that adds timestamped lines to
 * a file.
 */
#include "update/update_log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/private_file.h"

namespace larkspire::update {

UpdateLogSink& UpdateLog::sink() {
    // Until a sink is assigned, lines are discarded.
    static UpdateLogSink current = [](const std::string&) {};
    return current;
}

void UpdateLog::log(std::string_view line) {
    std::string full(kPrefix);
    full += line;
    // Calling an empty std::function would throw, so an empty sink drops the line.
    if (const UpdateLogSink& current = sink())
        current(full);
}

UpdateLogSink UpdateLog::appending(std::filesystem::path file) {
    return [file = std::move(file)](const std::string& line) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char stamp[32];
        const std::size_t stampLength =
            std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

        (void)platform::makePrivateDir(file.parent_path());
        // Opened anew for every line, so a log removed in between is created again.
        auto fd = platform::openPrivateForAppend(file);
        if (!fd)
            return;

        std::string record(stamp, stampLength);
        record += ' ';
        record += line;
        record += '\n';
        // One write on an O_APPEND descriptor keeps the line whole next to the
        // lines of another process appending to the same log.
        ssize_t written;
        // Retries only when a signal interrupted the call before anything was written.
        do {
            written = ::write(fd->get(), record.data(), record.size());
        } while (written < 0 && errno == EINTR);
    };
}

}  // namespace larkspire::update
