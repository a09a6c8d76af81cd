// Fuzzes the loopback HTTP client with whatever a local server answers: the
// input is the server's whole answer, status line and headers included. The
// response is either a transport error or an HTTP answer, never both, and an
// error carries no body.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/loopback_http.h"

using namespace larkspire::platform;

namespace {

// Answers every connection on 127.0.0.1 with the current answer bytes, after
// reading the request's head, then closes it.
class AnswerServer {
  public:
    AnswerServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0 from the braces, so bind lets the kernel pick a free one; getsockname
        // then writes the chosen port back into the same struct.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::abort();
        }
        port_ = ntohs(address.sin_port);
        // The socket is already listening, so a client that connects before this thread reaches
        // accept4 simply waits in the backlog.
        std::thread([this] { serve(); }).detach();
    }

    int port() const { return port_; }

    // Called on the fuzzer's thread while serve reads the same string on its own, hence the mutex.
    // It has to come before the request that should receive this answer.
    void setAnswer(std::string answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }

  private:
    void serve() {
        for (;;) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            std::string request;
            char buffer[4096];
            // Ends at the blank line that closes the head, at 64 KiB, or when the peer stops
            // sending. Searching the whole text gathered so far finds a terminator that was split
            // between two reads.
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
                const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            std::string answer;
            {
                // Copied under the lock and sent without it, so a slow client cannot block
                // setAnswer.
                std::lock_guard lock(mutex_);
                answer = answer_;
            }
            std::size_t sent = 0;
            while (sent < answer.size()) {
                // send may take only part of the data, so the loop goes on from the offset
                // reached. MSG_NOSIGNAL turns a client that has hung up into an error here instead
                // of a SIGPIPE that would end the fuzzer.
                const ssize_t put =
                    ::send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (put <= 0)
                    break;
                sent += static_cast<std::size_t>(put);
            }
            ::shutdown(connection, SHUT_WR);
            ::close(connection);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::string answer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One server and one port serve all inputs of the process; only the answer changes between
    // runs.
    static AnswerServer server;
    server.setAnswer(std::string(reinterpret_cast<const char*>(data), size));
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/health";
    request.headers = {{"Authorization", "Bearer token"}};
    request.timeout = std::chrono::milliseconds(5000);
    const HttpResponse response = httpGet(request);
    // The two flags are equal when both or neither are set, so this one comparison demands exactly
    // one of them.
    if (response.transportError.has_value() == response.hasBody)
        std::abort();
    if (response.transportError && !response.body.empty())
        std::abort();
    // A time-out is one kind of transport error, so the flag may not stand alone.
    if (response.timedOut && !response.transportError)
        std::abort();
    if (response.hasBody && (response.status < 0 || response.status > 999))
        std::abort();
    return 0;
}
