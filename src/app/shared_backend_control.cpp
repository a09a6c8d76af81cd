#include "app/shared_backend_control.h"

#include "core/backend.h"

namespace larkspire::app {

namespace {

class SharedBackendControl final : public core::BackendControl {
  public:
    explicit SharedBackendControl(core::Backend& backend) : backend_(backend) {}

    void start(std::function<void(StartResult)> completion) override {
        backend_.start(
            [completion = std::move(completion)](const core::Backend::StartResult& result) {
                if (result.ok()) {
                    completion({result.port(), {}});
                } else {
                    completion({std::nullopt, result.error().message()});
                }
            });
    }
    void stop(std::chrono::milliseconds timeout, std::function<void()> completion) override {
        backend_.stop(timeout, std::move(completion));
    }
    void stopSync(std::chrono::milliseconds timeout) override { backend_.stopSync(timeout); }
    bool isRunning() const override { return backend_.isRunning(); }
    std::optional<pid_t> pid() const override { return backend_.pid(); }
    void setOnLaunched(std::function<void(pid_t)> callback) override {
        backend_.onLaunched = std::move(callback);
    }
    void setOnUnexpectedExit(std::function<void(int)> callback) override {
        backend_.onUnexpectedExit = std::move(callback);
    }
    void log(std::string_view line) override { backend_.log(line); }
    std::string logTail(std::size_t maxBytes) override { return backend_.logTail(maxBytes); }
    std::filesystem::path logFile() const override { return backend_.logFile(); }
    bool logExists() const override {
        std::error_code error;
        return std::filesystem::exists(backend_.logFile(), error);
    }
    void rotateLogIfNeeded() override { backend_.rotateLogIfNeeded(); }
    std::optional<platform::HttpRequest> healthRequest(
        std::chrono::milliseconds timeout) const override {
        return backend_.healthRequest(timeout);
    }
    bool isHealthy(const platform::HttpResponse& response) const override {
        return core::Backend::isHealthy(response);
    }

  private:
    core::Backend& backend_;
};

}  // namespace

std::unique_ptr<core::BackendControl> makeBackendControl(core::Backend& backend) {
    return std::make_unique<SharedBackendControl>(backend);
}

}  // namespace larkspire::app
