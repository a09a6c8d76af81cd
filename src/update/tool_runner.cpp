/*
 * Runs a child process with a time limit and gathers what it prints. The calling thread watches
 * for the exit and escalates from SIGTERM to SIGKILL, while a reader thread drains the pipe, so
 * neither side waits on the other. They meet in Collected: the reader publishes its bytes there
 * once, under the mutex, and the caller sets abandon when it stops waiting for them. Only after
 * the exit status is known does the caller wait for the output.
 */
#include "update/tool_runner.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/child_process.h"
#include "platform/serial_queue.h"
#include "platform/unicode.h"

extern char** environ;

namespace larkspire::update {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPollInterval{20};
constexpr std::chrono::seconds kReaderWait{5};
constexpr std::chrono::seconds kTerminateWait{10};
constexpr std::chrono::milliseconds kReaderTick{50};

// What the reader on the tool's queue hands back.
struct Collected {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::string bytes;
    // Atomic because the reader checks it on every turn without taking the mutex.
    std::atomic<bool> abandon{false};
};

std::vector<std::string> ownEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry)
        entries.emplace_back(*entry);
    return entries;
}

// Reads until end of file; gives up when the runner stops waiting for it.
void readAll(int fd, Collected& collected) {
    // Collected locally and handed over only at the end, so the caller never sees half an output.
    std::string bytes;
    char buffer[16384];
    while (!collected.abandon.load()) {
        pollfd entry{fd, POLLIN, 0};
        // The short poll keeps the thread out of a blocking read, so a raised abandon flag is
        // noticed within one tick.
        int ready = ::poll(&entry, 1, static_cast<int>(kReaderTick.count()));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // End of file and a read error end alike: the bytes read so far are still handed over.
        if (n <= 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    std::lock_guard lock(collected.mutex);
    collected.bytes = std::move(bytes);
    collected.finished = true;
    collected.done.notify_all();
}

}  // namespace

ToolResult runTool(const std::string& executable,
                   const std::vector<std::string>& arguments,
                   double timeout) {
    // One pipe for both streams, so their lines stay in the order written.
    auto pipe = platform::makePipe();
    if (!pipe)
        return {-1, pipe.error().message};
    platform::SpawnOptions options;
    options.executable = executable;
    options.arguments = arguments;
    options.environment = ownEnvironment();
    options.in = platform::Stdio::null();
    options.out = platform::Stdio::from(pipe->write.get());
    options.err = platform::Stdio::from(pipe->write.get());
    auto spawned = platform::ChildProcess::spawn(std::move(options));
    pipe->write.reset();  // the child has its copies; end of file comes with its exit
    if (!spawned)
        return {-1, spawned.error().message};
    std::unique_ptr<platform::ChildProcess> child = std::move(spawned.value());

    // Declared before the queue: the descriptor outlives the reader thread.
    platform::UniqueFd output = std::move(pipe->read);
    // Shared with the posted task, so the state lives as long as either side still uses it.
    auto collected = std::make_shared<Collected>();
    platform::SerialQueue reader("tool-output");
    reader.post([fd = output.get(), collected] { readAll(fd, *collected); });

    // Keeps the conversion in range: 1e9 seconds are 1e18 nanoseconds, which fit in 64 bits. A
    // negative time-out becomes 0.
    const double seconds = std::clamp(timeout, 0.0, 1e9);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(seconds));
    // Looks once without waiting; with a time-out of 0 the loop below is not entered and a running
    // tool is sent SIGTERM at once.
    std::optional<platform::ExitStatus> status = child->waitFor(std::chrono::milliseconds(0));
    while (!status && Clock::now() < deadline)
        status = child->waitFor(kPollInterval);
    if (!status) {
        child->signal(SIGTERM);
        status = child->waitFor(kTerminateWait);
    }
    if (!status) {
        // It ignored the request to end: a tool must never hold its caller forever.
        child->signal(SIGKILL);
        // SIGKILL cannot be caught or ignored; the loop stays until the exit status has been
        // collected.
        while (!status)
            status = child->waitFor(std::chrono::seconds(1));
    }

    ToolResult result;
    result.status = status->value();
    std::unique_lock lock(collected->mutex);
    // The predicate catches a reader that finished before this wait began and would not notify
    // again.
    if (collected->done.wait_for(lock, kReaderWait, [&] { return collected->finished; }))
        result.out = platform::sanitizeUtf8(collected->bytes);
    else
        collected->abandon.store(true);  // the reader returns within one tick
    return result;
}

ToolResult copyBundle(const std::filesystem::path& source,
                      const std::filesystem::path& destination,
                      double timeout) {
    // "-T" keeps cp from copying into an existing folder at destination, and "--" keeps a path
    // that starts with a dash from being read as an option.
    return runTool("/usr/bin/cp",
                   {"-a", "--reflink=auto", "-T", "--", source.string(), destination.string()},
                   timeout);
}

}  // namespace larkspire::update
