/*
 * Supplies a HealthProbe that passes each request and its completion straight to the platform's
 * asynchronous HTTP call, keeping the concrete class private to its factory.
 */
#include "app/backend_watchdog.h"

namespace larkspire::app {

namespace {

class LoopbackHealthProbe final : public HealthProbe {
  public:
    void send(const platform::HttpRequest& request,
              std::function<void(platform::HttpResponse)> completion) override {
        platform::httpGetAsync(request, std::move(completion));
    }
};

}  // namespace

std::unique_ptr<HealthProbe> makeLoopbackHealthProbe() {
    return std::make_unique<LoopbackHealthProbe>();
}

}  // namespace larkspire::app
