/*
 * Serves canned replies over real sockets, with one accepting thread and one thread per
 * connection. The constructor listens before it starts the acceptor; each accepted socket goes to
 * serve, which reads the request head, records it, waits out the reply's delay and answers. mutex_
 * guards requests_ and clients_, while routes_ is read without it because nothing changes it once
 * the threads run.
 */
#include "diagnostics/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace larkspire::diagnostics::testing {

LoopbackServer::LoopbackServer(std::map<std::string, Reply> routes) : routes_(std::move(routes)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so getsockname below has to read the real one back
    // for port().
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0)
        throw std::runtime_error("bind");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
    stopping_ = true;
    stopped_.notify_all();
    // Once the acceptor has ended, clients_ can no longer grow, so the swap below catches every
    // client thread.
    acceptor_.join();
    std::vector<std::thread> clients;
    {
        std::lock_guard lock(mutex_);
        // The threads are joined outside the lock because serve needs mutex_ to finish.
        clients.swap(clients_);
    }
    for (std::thread& client : clients)
        client.join();
    ::close(listener_);
}

std::vector<LoopbackServer::Request> LoopbackServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackServer::acceptLoop() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        // The 20 ms timeout brings the loop back to stopping_ even when nobody connects.
        if (::poll(&waiting, 1, 20) <= 0)
            continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        std::lock_guard lock(mutex_);
        clients_.emplace_back([this, client] { serve(client); });
    }
}

void LoopbackServer::serve(int client) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        head.append(buffer, static_cast<std::size_t>(got));
    }
    Request request;
    const std::size_t firstSpace = head.find(' ');
    const std::size_t secondSpace = head.find(' ', firstSpace + 1);
    if (firstSpace != std::string::npos && secondSpace != std::string::npos)
        request.path = head.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    const std::size_t auth = head.find("\r\nAuthorization: ");
    if (auth != std::string::npos) {
        // 17 is the length of the searched text: two bytes of line end, then fifteen for the name,
        // colon and space.
        const std::size_t start = auth + 17;
        request.authorization = head.substr(start, head.find("\r\n", start) - start);
    }
    Reply reply{404, "{\"detail\": \"not found\"}", {}};
    if (auto it = routes_.find(request.path); it != routes_.end())
        reply = it->second;
    {
        std::unique_lock lock(mutex_);
        // The request is recorded before the delay, so a test can see one whose answer is still
        // held back.
        requests_.push_back(request);
        // Waiting releases mutex_, so other connections can be recorded meanwhile.
        stopped_.wait_for(lock, reply.delay, [this] { return stopping_.load(); });
    }
    const std::string response = "HTTP/1.1 " + std::to_string(reply.status) +
                                 " Reply\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(reply.body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + reply.body;
    ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
    ::close(client);
}

}  // namespace larkspire::diagnostics::testing
