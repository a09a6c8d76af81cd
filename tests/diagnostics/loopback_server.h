// A tiny HTTP server on 127.0.0.1 for the diagnostics tests: fixed answers per
// path, optional delays, and a record of the requests it saw.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace larkspire::diagnostics::testing {

class LoopbackServer {
  public:
    struct Reply {
        int status = 200;
        std::string body;
        std::chrono::milliseconds delay{0};
    };
    struct Request {
        std::string path;
        std::string authorization;
    };

    explicit LoopbackServer(std::map<std::string, Reply> routes);
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    ~LoopbackServer();

    int port() const { return port_; }
    std::vector<Request> requests() const;

  private:
    void acceptLoop();
    void serve(int client);

    std::map<std::string, Reply> routes_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    std::vector<Request> requests_;
    std::vector<std::thread> clients_;
    std::thread acceptor_;
};

}  // namespace larkspire::diagnostics::testing
