#include "platform/loopback_http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>

#include "platform/main_queue.h"
#include "platform/unique_fd.h"

namespace larkspire::platform {

namespace {

constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

// Several request threads may arrive here together; call_once holds the later ones until the
// set-up has finished, so none creates a handle too early.
void initializeCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
    std::string* body;
    bool overflow = false;
};

size_t appendBody(char* data, size_t size, size_t count, void* context) {
    auto* sink = static_cast<BodySink*>(context);
    size_t bytes = size * count;
    // Tested before the append, so the body cannot pass the limit: exactly 67,108,864 bytes are
    // accepted, one more ends the transfer.
    if (sink->body->size() + bytes > kMaxBodyBytes) {
        sink->overflow = true;
        return 0;  // makes curl stop with CURLE_WRITE_ERROR
    }
    sink->body->append(data, bytes);
    return bytes;
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

HttpResponse httpGet(const HttpRequest& request) {
    initializeCurlOnce();
    HttpResponse response;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        response.transportError = "cannot create an HTTP transfer";
        return response;
    }
    CURL* handle = curl.get();
    char errorText[CURL_ERROR_SIZE] = {};
    BodySink sink{&response.body};

    curl_slist* headerList = nullptr;
    for (const auto& [name, value] : request.headers) {
        std::string line;
        line.append(name).append(": ").append(value);
        curl_slist* appended = curl_slist_append(headerList, line.c_str());
        if (!appended) {
            curl_slist_free_all(headerList);
            response.transportError = "out of memory";
            return response;
        }
        headerList = appended;
    }
    std::unique_ptr<curl_slist, SlistDeleter> headers(headerList);

    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
    // Never through a proxy, whatever the environment says: the backend is local.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // Signals are not safe with many threads; time-outs do not need them.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    // No cookie engine (CURLOPT_COOKIEFILE stays unset) and nothing is cached.

    CURLcode result = curl_easy_perform(handle);
    if (result != CURLE_OK) {
        response.body.clear();
        response.timedOut = result == CURLE_OPERATION_TIMEDOUT;
        if (sink.overflow) {
            response.transportError = "response larger than 64 MiB";
        } else {
            response.transportError = errorText[0] ? errorText : curl_easy_strerror(result);
        }
        return response;
    }
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    // curl takes a status line such as "HTTP/2222…" at its word; a status of
    // more (or fewer) than three digits is no HTTP answer.
    if (response.status < 100 || response.status > 999) {
        response.transportError =
            "the answer's status line is not HTTP (status " + std::to_string(response.status) + ")";
        response.status = 0;
        response.body.clear();
        return response;
    }
    response.hasBody = true;
    return response;
}

namespace {

// Runs work on a detached thread of its own, then completion with its result
// on the main queue. The thread's state in the TLS library (curl's error
// queue) is released before the completion is posted, not at thread exit: the
// process may end as soon as the completion has run, with the thread still
// exiting.
template <typename Result>
void runOnWorker(std::function<Result()> work, std::function<void(Result)> completion) {
    std::thread([work = std::move(work), completion = std::move(completion)]() mutable {
        Result result = work();
        OPENSSL_thread_stop();
        MainQueue::post([completion = std::move(completion), result = std::move(result)]() mutable {
            if (completion)
                completion(std::move(result));
        });
    }).detach();
}

}  // namespace

void httpGetAsync(HttpRequest request, std::function<void(HttpResponse)> completion) {
    runOnWorker<HttpResponse>([request = std::move(request)] { return httpGet(request); },
                              std::move(completion));
}

HttpPollEnd runHttpPoll(const HttpPoll& poll, const HttpPollHooks& hooks) {
    auto cancelled = [&] { return poll.cancelled && poll.cancelled->load(); };
    for (;;) {
        if (cancelled())
            return HttpPollEnd::cancelled;
        if (hooks.accepts(poll.port) || hooks.now() >= poll.deadline)
            break;
        hooks.sleep(poll.acceptRetry);
    }
    for (;;) {
        if (cancelled())
            return HttpPollEnd::cancelled;
        const HttpResponse response = hooks.get(poll.request);
        if (poll.satisfied && poll.satisfied(response))
            return HttpPollEnd::satisfied;
        if (hooks.now() > poll.deadline)
            return HttpPollEnd::timedOut;
        hooks.sleep(poll.interval);
    }
}

void runHttpPollAsync(HttpPoll poll, std::function<void(HttpPollEnd)> completion) {
    runOnWorker<HttpPollEnd>(
        [poll = std::move(poll)] {
            return runHttpPoll(
                poll,
                {portAccepts, httpGet, [] { return std::chrono::steady_clock::now(); },
                 [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }});
        },
        std::move(completion));
}

bool portAccepts(int port) {
    if (port < 1 || port > 65535)
        return false;
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid())
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // On loopback a connect is answered at once: accepted, or refused while
    // nothing listens.
    return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
           0;
}

}  // namespace larkspire::platform
