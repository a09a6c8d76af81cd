// What the application delegate and the watchdog need of the backend child
// process. The application drives Backend::shared() through BackendControl so
// that the supervision logic runs headless against a recording fake in tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/loopback_http.h"

namespace larkspire::core {

class BackendControl {
  public:
    // Outcome of a start: the port when the backend became ready (or already
    // ran), otherwise the user text of the failure.
    struct StartResult {
        std::optional<int> port;
        std::string errorMessage;
        bool ok() const { return port.has_value(); }
    };

    virtual ~BackendControl() = default;

    // Main thread. The completion runs at most once (a stop drops it).
    virtual void start(std::function<void(StartResult)> completion) = 0;
    virtual void stop(std::chrono::milliseconds timeout, std::function<void()> completion) = 0;
    virtual void stopSync(std::chrono::milliseconds timeout) = 0;
    virtual bool isRunning() const = 0;
    virtual std::optional<pid_t> pid() const = 0;

    virtual void setOnLaunched(std::function<void(pid_t)> callback) = 0;
    virtual void setOnUnexpectedExit(std::function<void(int status)> callback) = 0;

    // The backend log: one line per call, thread-safe.
    virtual void log(std::string_view line) = 0;
    virtual std::string logTail(std::size_t maxBytes) = 0;
    virtual std::filesystem::path logFile() const = 0;
    // Whether the log file exists at all (a launch can fail before it is made).
    virtual bool logExists() const = 0;
    virtual void rotateLogIfNeeded() = 0;

    // The authorised "api/health" request, nothing without a port.
    virtual std::optional<platform::HttpRequest> healthRequest(
        std::chrono::milliseconds timeout) const = 0;
    virtual bool isHealthy(const platform::HttpResponse& response) const = 0;
};

}  // namespace larkspire::core
