#include "platform/main_queue.h"

#include <glib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace larkspire::platform {

namespace {

// The FIFO behind MainQueue::post. One GSource on the default main context is
// made ready whenever the deque is not empty; each dispatch runs one task, so
// timers and other sources interleave fairly and order is strictly preserved.
// The source may recurse: a task that runs a nested loop (a modal dialog,
// runUntil) still sees later tasks run inside that loop.
struct QueueState {
    std::mutex mutex;
    std::deque<Task> tasks;
    GSource* source = nullptr;
};

// Never destroyed: threads may still post while static destructors run.
QueueState& queueState() {
    static QueueState* state = new QueueState;
    return *state;
}

gboolean dispatchOne(GSource* source, GSourceFunc, gpointer) {
    QueueState& state = queueState();
    Task task;
    {
        std::lock_guard lock(state.mutex);
        if (state.tasks.empty()) {
            g_source_set_ready_time(source, -1);
            return G_SOURCE_CONTINUE;
        }
        task = std::move(state.tasks.front());
        state.tasks.pop_front();
        g_source_set_ready_time(source, state.tasks.empty() ? -1 : 0);
    }
    if (task)
        task();
    return G_SOURCE_CONTINUE;
}

GSourceFuncs queueSourceFuncs = {nullptr, nullptr, dispatchOne, nullptr, nullptr, nullptr};

// Called with state.mutex held.
GSource* queueSource(QueueState& state) {
    if (!state.source) {
        state.source = g_source_new(&queueSourceFuncs, sizeof(GSource));
        g_source_set_name(state.source, "larkspire main queue");
        g_source_set_priority(state.source, G_PRIORITY_DEFAULT);
        g_source_set_can_recurse(state.source, TRUE);
        g_source_set_ready_time(state.source, -1);
        g_source_attach(state.source, g_main_context_default());
    }
    return state.source;
}

std::atomic<pid_t> boundThread{0};

pid_t currentThreadId() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

}  // namespace

void MainQueue::bindToCurrentThread() {
    boundThread.store(currentThreadId());
    std::lock_guard lock(queueState().mutex);
    queueSource(queueState());
}

bool MainQueue::isMainThread() {
    pid_t bound = boundThread.load();
    // Until a thread is bound, the process's initial thread is the main thread.
    return currentThreadId() == (bound != 0 ? bound : ::getpid());
}

void MainQueue::assertMainThread() {
    if (!isMainThread()) {
        std::fprintf(stderr, "larkspire: main-thread-only code called on thread %d\n",
                     static_cast<int>(currentThreadId()));
        std::abort();
    }
}

void MainQueue::post(Task task) {
    QueueState& state = queueState();
    std::lock_guard lock(state.mutex);
    state.tasks.push_back(std::move(task));
    // Safe from any thread: GLib wakes the context when the ready time changes.
    g_source_set_ready_time(queueSource(state), 0);
}

bool MainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    assertMainThread();
    GMainContext* context = g_main_context_default();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A short wake-up keeps done() polled even when it turns true from another
    // thread without anything being posted.
    GSource* tick = g_timeout_source_new(5);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, context);
    bool result = done();
    while (!result && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(context, TRUE);
        result = done();
    }
    g_source_destroy(tick);
    g_source_unref(tick);
    return result;
}

void MainQueue::runFor(std::chrono::milliseconds duration) {
    runUntil([] { return false; }, duration);
}

// --- Timer ---------------------------------------------------------------------

struct Timer::State {
    Timer* owner;
    Task task;
    bool repeating;
};

namespace {
guint clampedMilliseconds(std::chrono::milliseconds delay) {
    if (delay.count() <= 0)
        return 0;
    if (delay.count() > static_cast<long long>(G_MAXUINT))
        return G_MAXUINT;
    return static_cast<guint>(delay.count());
}
}  // namespace

Timer::~Timer() {
    stop();
}

void Timer::startOneShot(std::chrono::milliseconds delay, Task task) {
    start(delay, std::move(task), false);
}

void Timer::startRepeating(std::chrono::milliseconds interval, Task task) {
    start(interval, std::move(task), true);
}

void Timer::stop() {
    if (sourceId_ != 0) {
        // The state is freed by the source's destroy notify, possibly after a
        // dispatch that is running right now has returned.
        g_source_remove(sourceId_);
        sourceId_ = 0;
        state_ = nullptr;
    }
}

void Timer::start(std::chrono::milliseconds delay, Task task, bool repeating) {
    MainQueue::assertMainThread();
    stop();
    auto* state = new State{this, std::move(task), repeating};
    auto fire = [](gpointer data) -> gboolean {
        auto* state = static_cast<State*>(data);
        if (!state->repeating) {
            // Detach first: the task may destroy or restart its timer.
            state->owner->sourceId_ = 0;
            state->owner->state_ = nullptr;
            Task task = std::move(state->task);
            if (task)
                task();
            return G_SOURCE_REMOVE;
        }
        // The state outlives this call even when the task stops or destroys the
        // timer (GLib holds the callback data for the dispatch); the owner is
        // not touched afterwards.
        if (state->task)
            state->task();
        return G_SOURCE_CONTINUE;
    };
    GSource* source = g_timeout_source_new(clampedMilliseconds(delay));
    g_source_set_callback(source, fire, state,
                          [](gpointer data) { delete static_cast<State*>(data); });
    sourceId_ = g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    state_ = state;
}

void postDelayed(std::chrono::milliseconds delay, Task task) {
    GSource* source = g_timeout_source_new(clampedMilliseconds(delay));
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* task = static_cast<Task*>(data);
            if (*task)
                (*task)();
            return G_SOURCE_REMOVE;
        },
        new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

}  // namespace larkspire::platform
