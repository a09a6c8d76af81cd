// HTTP GET to the backend on 127.0.0.1 through libcurl: proxies off (CURLOPT_PROXY
// "", CURLOPT_NOPROXY "*"), no cookies, no cache, no redirects, a per-request
// time-out. Requests run off the main thread, several at once; the answer is
// posted back to the main queue. For update transfers see the update code.
#pragma once

#include <chrono>
#include <functional>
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

}  // namespace larkspire::platform
