#include "import/import_runner.h"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "import/import_io.h"
#include "import/import_json.h"
#include "platform/main_queue.h"
#include "platform/serial_queue.h"
#include "platform/unicode.h"

namespace larkspire::import {

namespace {

constexpr const char* kLaunchMessage = "无法启动导入程序：";
constexpr const char* kTimeoutMessage = "导入程序长时间没有回应。";

// A line of nothing but tabs and space separators (category Zs, the
// ideographic space included) is no line at all. Line and paragraph
// separators are not spaces here.
bool isBlank(std::string_view line) {
    std::size_t offset = 0;
    while (offset < line.size()) {
        const char32_t scalar = platform::nextScalar(line, offset);
        if (scalar == U'\t')
            continue;
        if (scalar == 0x2028 || scalar == 0x2029)
            return false;
        if (platform::categoryGroup(scalar) != platform::CategoryGroup::Separator)
            return false;
    }
    return true;
}

// Every import child of this process, for the application's termination.
std::mutex registryMutex;
std::vector<std::weak_ptr<platform::ChildProcess>>& registry() {
    static auto* children = new std::vector<std::weak_ptr<platform::ChildProcess>>();
    return *children;
}

void registerChild(const std::shared_ptr<platform::ChildProcess>& child) {
    std::lock_guard lock(registryMutex);
    auto& children = registry();
    std::erase_if(children, [](const auto& weak) {
        auto strong = weak.lock();
        return !strong || !strong->isRunning();
    });
    children.push_back(child);
}

std::vector<std::shared_ptr<platform::ChildProcess>> runningChildren() {
    std::lock_guard lock(registryMutex);
    std::vector<std::shared_ptr<platform::ChildProcess>> out;
    for (const auto& weak : registry()) {
        if (auto strong = weak.lock(); strong && strong->isRunning())
            out.push_back(std::move(strong));
    }
    return out;
}

}  // namespace

// What one run owns: its child, its callbacks and the state of its output.
// Threads that read the pipes and wait for the end hold it; tasks on its read
// queue use it through a plain pointer, since the queue (its last member) is
// destroyed first and runs its remaining tasks while the rest still exists.
struct ImportRunner::Run {
    struct Callbacks {  // used on the main thread only
        EventHandler onEvent;
        Completion completion;
        platform::WeakPtr<ImportRunner> runner;
    };

    std::shared_ptr<platform::ChildProcess> child;
    std::shared_ptr<Callbacks> callbacks;
    std::chrono::milliseconds outputWait{};

    // Read queue only.
    std::string pending;
    std::string resultLine;
    platform::ExitStatus status;  // written before the end is decided

    std::mutex mutex;
    std::condition_variable outputEndedCondition;
    bool outputEnded = false;

    platform::SerialQueue queue{"larkspire.import.read"};

    // On the read queue: cuts the output into lines on bytes, so a character
    // split across reads is whole again before it is decoded.
    void split(std::string_view chunk, bool ended) {
        pending.append(chunk);
        std::size_t start = 0;
        for (std::size_t lf; (lf = pending.find('\n', start)) != std::string::npos;
             start = lf + 1) {
            handleLine(platform::sanitizeUtf8(std::string_view(pending).substr(start, lf - start)));
        }
        pending.erase(0, start);
        if (ended && !pending.empty()) {
            handleLine(platform::sanitizeUtf8(pending));
            pending.clear();
        }
    }

    void handleLine(std::string line) {
        if (isBlank(line))
            return;
        if (std::optional<ImportEvent> event = ImportJSON::event(line)) {
            platform::MainQueue::post([callbacks = callbacks, event = std::move(*event)] {
                if (callbacks->onEvent)
                    callbacks->onEvent(event);
            });
            return;
        }
        resultLine = std::move(line);
    }

    // On the read queue, once output has ended or the wait after the exit is
    // over: the last non-event line decides, whatever the exit status was.
    void decide() {
        ImportResult result =
            resultLine.empty()
                ? ImportResult::failure("crashed", "导入程序意外退出（退出码 " +
                                                       std::to_string(status.value()) +
                                                       "），原来的数据没有改动。")
                : ImportJSON::result(resultLine);
        platform::MainQueue::post(
            [callbacks = callbacks, child = child, result = std::move(result)]() mutable {
                if (ImportRunner* runner = callbacks->runner.get();
                    runner && runner->process_ == child) {
                    runner->process_.reset();
                }
                Completion completion = std::move(callbacks->completion);
                callbacks->completion = nullptr;
                if (completion)
                    completion(std::move(result));
            });
    }
};

ImportRunner::ImportRunner(std::filesystem::path python,
                           platform::Environment environment,
                           std::filesystem::path workDir)
    : python_(std::move(python)),
      environment_(std::move(environment)),
      workDir_(std::move(workDir)) {}

ImportRunner::~ImportRunner() = default;

bool ImportRunner::isRunning() const {
    return process_ && process_->isRunning();
}

void ImportRunner::run(std::vector<std::string> arguments,
                       EventHandler onEvent,
                       Completion completion) {
    // "-m" puts the working directory first on the module path: only a
    // private folder of ours may be it.
    if (auto checked = checkPrivateDirectory(workDir_); !checked) {
        completion(ImportResult::failure("launch", kLaunchMessage + checked.error().message));
        return;
    }
    platform::SpawnOptions options;
    options.executable = python_.string();
    options.arguments = {"-s", "-B", "-m", "larkspire.datamove"};
    options.arguments.insert(options.arguments.end(), std::make_move_iterator(arguments.begin()),
                             std::make_move_iterator(arguments.end()));
    options.environment = platform::environmentEntries(environment_);
    options.workingDirectory = workDir_.string();
    options.in = platform::Stdio::null();
    options.out = platform::Stdio::pipe();
    options.err = platform::Stdio::pipe();
    auto spawned = platform::ChildProcess::spawn(std::move(options));
    if (!spawned) {
        completion(ImportResult::failure("launch", kLaunchMessage + spawned.error().message));
        return;
    }

    std::shared_ptr<platform::ChildProcess> child(std::move(spawned.value()));
    process_ = child;
    registerChild(child);

    auto run = std::make_shared<Run>();
    run->child = child;
    run->callbacks = std::make_shared<Run::Callbacks>(
        Run::Callbacks{std::move(onEvent), std::move(completion), weakFactory_.weakPtr()});
    run->outputWait = outputWait_;

    std::thread([run, fd = std::move(child->stdoutPipe())] {
        auto splitOnQueue = [&run](std::string chunk, bool ended) {
            auto done = std::make_shared<std::promise<void>>();
            std::future<void> finished = done->get_future();
            run->queue.post([r = run.get(), chunk = std::move(chunk), ended, done] {
                r->split(chunk, ended);
                done->set_value();
            });
            finished.wait();  // chunks are split strictly in arrival order
        };
        readToEnd(fd, [&](std::string_view chunk) { splitOnQueue(std::string(chunk), false); });
        splitOnQueue(std::string(), true);
        {
            std::lock_guard lock(run->mutex);
            run->outputEnded = true;
        }
        run->outputEndedCondition.notify_all();
    }).detach();

    auto log = onLog ? std::make_shared<std::function<void(const std::string&)>>(onLog) : nullptr;
    std::thread([log, fd = std::move(child->stderrPipe())] {
        readToEnd(fd, [&](std::string_view chunk) {
            if (!log)
                return;  // still read, so the child never blocks on a full pipe
            platform::MainQueue::post([log, text = platform::sanitizeUtf8(chunk)] {
                // Each chunk is split by itself.
                std::size_t start = 0;
                while (start <= text.size()) {
                    std::size_t lf = text.find('\n', start);
                    if (lf == std::string::npos)
                        lf = text.size();
                    if (lf > start)
                        (*log)(text.substr(start, lf - start));
                    start = lf + 1;
                }
            });
        });
    }).detach();

    child->setOnExit([run](platform::ExitStatus status) {
        std::thread([run, status] {
            {
                std::unique_lock lock(run->mutex);
                run->outputEndedCondition.wait_for(lock, run->outputWait,
                                                   [&] { return run->outputEnded; });
            }
            run->queue.post([r = run.get(), status] {
                r->status = status;
                r->decide();
            });
        }).detach();
    });
}

ImportResult ImportRunner::runSync(std::vector<std::string> arguments,
                                   std::chrono::milliseconds timeout) {
    auto slot = std::make_shared<std::optional<ImportResult>>();
    run(std::move(arguments), nullptr, [slot](ImportResult result) { *slot = std::move(result); });
    if (*slot)
        return **slot;
    const std::shared_ptr<platform::ChildProcess> child = process_;
    if (timeout > std::chrono::milliseconds::zero()) {
        platform::MainQueue::runUntil([&] { return slot->has_value(); }, timeout);
    }
    if (*slot)
        return **slot;

    // A command left running could still be renaming the data directory when
    // the caller goes on to start the backend on it: end it for certain first.
    if (child && child->isRunning()) {
        child->signal(SIGTERM);
        platform::MainQueue::runUntil([&] { return !child->isRunning(); }, terminateGrace_);
        if (child->isRunning()) {
            child->signal(SIGKILL);
            child->waitFor(std::chrono::seconds(10));
        }
    }
    return ImportResult::failure("timeout", kTimeoutMessage);
}

void ImportRunner::cancel() {
    if (process_ && process_->isRunning())
        process_->signal(SIGTERM);
}

bool ImportRunner::anyRunning() {
    return !runningChildren().empty();
}

void ImportRunner::terminateAll() {
    for (const auto& child : runningChildren())
        child->signal(SIGTERM);
}

bool ImportRunner::waitForAll(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (const auto& child : runningChildren()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero() || !child->waitFor(left))
            return !anyRunning();
    }
    return !anyRunning();
}

}  // namespace larkspire::import
