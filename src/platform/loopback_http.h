// HTTP GET to the backend on 127.0.0.1 through libcurl: proxies off (CURLOPT_PROXY
// "", CURLOPT_NOPROXY "*"), no cookies, no cache, no redirects, a per-request
// time-out. Requests run off the main thread, several at once; the answer is
// posted back to the main queue. For update transfers see the update code.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace larkspire::platform {

struct HttpRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds timeout{3000};
};

struct HttpResponse {
    std::optional<std::string> transportError;  // set when no HTTP answer came
    bool timedOut = false;                      // the transport error was the time-out
    long status = 0;                            // HTTP status when one came
    std::string body;
    bool hasBody = false;  // an HTTP answer came (its body may still be empty)
};

// Blocking; any thread. Only http:// URLs; bodies above 64 MiB are a transport
// error.
HttpResponse httpGet(const HttpRequest& request);

// Runs the request on a thread of its own; then completion runs on the main
// queue with the response. Bind the completion weakly to its owner.
void httpGetAsync(HttpRequest request, std::function<void(HttpResponse)> completion);

// Asking a server on 127.0.0.1 again until an answer satisfies. The first
// request leaves once the port accepts connections (a plain connect, closed at
// once, every acceptRetry), so that a server that is still starting does not
// merely refuse it; each later one leaves `interval` after the previous answer.
// The deadline is judged only when an unsatisfying answer arrives; a wait for
// the port that reaches it sends the request anyway, to be refused. Cancelling
// stops the poll before its next request.
struct HttpPoll {
    HttpRequest request;
    int port = 0;                                        // the port of request.url
    std::function<bool(const HttpResponse&)> satisfied;  // runs on the poll's thread
    std::chrono::milliseconds interval{150};
    std::chrono::milliseconds acceptRetry{5};
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<const std::atomic<bool>> cancelled;  // may be null
};
enum class HttpPollEnd { satisfied, timedOut, cancelled };

// The poll with its connect attempt, transfer, clock and sleep passed in.
struct HttpPollHooks {
    std::function<bool(int port)> accepts;
    std::function<HttpResponse(const HttpRequest&)> get;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
};
HttpPollEnd runHttpPoll(const HttpPoll& poll, const HttpPollHooks& hooks);

// Runs the poll on a thread of its own with the real socket, clock and sleep,
// so that a busy main thread delays neither a request nor the next one; then
// completion runs on the main queue. Bind it weakly to its owner.
void runHttpPollAsync(HttpPoll poll, std::function<void(HttpPollEnd)> completion);

// A connection to the port on 127.0.0.1 is accepted now.
bool portAccepts(int port);

}  // namespace larkspire::platform
