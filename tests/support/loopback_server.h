// A tiny HTTP server on 127.0.0.1 for tests: one thread, one connection at a
// time, answers each request with what the test's handler returns and records
// the requests it saw.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace larkspire::testing {

class LoopbackServer {
  public:
    struct Request {
        std::string head;  // request line and headers as received
        // Finds a whole line, case included, since a line end is required on both sides: "Range:
        // bytes=5-" is not found in a head with "Range: bytes=5-9". The request line has no line
        // end before it and so does not match.
        bool hasHeader(const std::string& line) const {
            return head.find("\r\n" + line + "\r\n") != std::string::npos;
        }
        bool hasHeaderNamed(const std::string& name) const;
    };
    // The full raw answer ("HTTP/1.1 200 OK\r\n…"); empty: keep the connection
    // open without answering until the server stops.
    using Handler = std::function<std::string(const Request&)>;

    // The address keeps port 0, so the kernel picks a free port, which getsockname reads back. The
    // thread starts last, when the socket already listens and port_ is set.
    explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listenFd_, 16) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        socklen_t length = sizeof address;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    // The flag must be set before the join, as it is what ends the thread's waits. The listening
    // socket is closed after the join because the thread polls it until then.
    ~LoopbackServer() {
        stopping_ = true;
        thread_.join();
        ::close(listenFd_);
    }

    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Returns a copy made under the lock, because the server thread may append meanwhile.
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Each line in extraHeaders must bring its own "\r\n", since the blank line that ends the head
    // follows directly. answer(404, "no") gives "HTTP/1.1 404 X" with a Content-Length of 2.
    static std::string answer(int status,
                              const std::string& body,
                              const std::string& extraHeaders = "") {
        return "HTTP/1.1 " + std::to_string(status) +
               " X\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
    }

  private:
    // Polls for 20 ms at a time so that a stop is noticed soon even when no data comes. False
    // means that the server is stopping.
    bool waitReadable(int fd) {
        while (!stopping_) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 20) > 0)
                return true;
        }
        return false;
    }

    void serve() {
        while (waitReadable(listenFd_)) {
            int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            Request request;
            char buffer[4096];
            // Reads up to the blank line that ends the head. Body bytes stay in head if they came
            // with the same read; later ones are not waited for. A client that closes early is
            // still recorded with what it sent.
            while (request.head.find("\r\n\r\n") == std::string::npos && waitReadable(client)) {
                ssize_t got = ::read(client, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                request.head.append(buffer, static_cast<size_t>(got));
            }
            {
                // The lock is released before the handler runs, so a handler may call requests()
                // and finds the current request there.
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            std::string reply = handler_(request);
            if (reply.empty()) {
                // Hold the connection until the client gives up or the server stops.
                while (waitReadable(client) && ::read(client, buffer, sizeof buffer) > 0) {
                }
            } else {
                ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::close(client);
        }
    }

    Handler handler_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::thread thread_;
};

// Compares in lower case, as header names ignore case. The line end and the colon bound the name,
// so "content" does not match "Content-Length:".
inline bool LoopbackServer::Request::hasHeaderNamed(const std::string& name) const {
    std::string lower;
    for (char c : head)
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    std::string wanted = "\r\n";
    for (char c : name)
        wanted.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return lower.find(wanted + ":") != std::string::npos;
}

}  // namespace larkspire::testing
