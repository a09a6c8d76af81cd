#include "app/update_log.h"

#include <memory>
#include <mutex>

namespace larkspire::app::UpdateLog {

namespace {

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

// Held through a shared_ptr so that a line being written keeps its sink alive
// while another thread replaces it.
std::shared_ptr<const Sink>& currentSink() {
    static std::shared_ptr<const Sink> current =
        std::make_shared<const Sink>([](std::string_view) {});
    return current;
}

std::shared_ptr<const Sink> snapshot() {
    std::lock_guard lock(sinkMutex());
    return currentSink();
}

}  // namespace

Sink sink() {
    return *snapshot();
}

void setSink(Sink sink) {
    auto next =
        std::make_shared<const Sink>(sink ? std::move(sink) : Sink([](std::string_view) {}));
    std::lock_guard lock(sinkMutex());
    currentSink() = std::move(next);
}

void log(std::string_view line) {
    const auto current = snapshot();
    std::string text(kTag);
    text += line;
    (*current)(text);
}

}  // namespace larkspire::app::UpdateLog
