#include "core/local_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>

#include "platform/unique_fd.h"

namespace larkspire::core {
namespace {

constexpr int kEphemeralTries = 20;

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

platform::UniqueFd tcpSocket() {
    return platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

bool isReservedOrAvoided(int port, const std::set<int>& avoidPorts) {
    return kReservedPorts.contains(port) || avoidPorts.contains(port);
}

}  // namespace

bool portIsFree(int port) {
    if (port < 0 || port > 65535)
        return false;
    sockaddr_in address = loopback(port);
    if (platform::UniqueFd probe = tcpSocket()) {
        if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
            0) {
            return false;  // something listens there
        }
    }
    platform::UniqueFd binder = tcpSocket();
    if (!binder)
        return false;
    int on = 1;
    ::setsockopt(binder.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return ::bind(binder.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::optional<int> boundEphemeralPort() {
    platform::UniqueFd socket = tcpSocket();
    if (!socket)
        return std::nullopt;
    sockaddr_in address = loopback(0);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::nullopt;
    }
    socklen_t length = sizeof address;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::nullopt;
    }
    return ntohs(address.sin_port);
}

std::optional<int> ephemeralPort() {
    auto port = boundEphemeralPort();
    if (!port || *port == 0 || !portIsFree(*port))
        return std::nullopt;
    return port;
}

int parseStoredPort(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\n\r\v\f";
    auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return 0;
    text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
    if (text.starts_with('+')) {  // from_chars takes "-" itself, but not "+"
        text.remove_prefix(1);
        if (text.empty() || text.front() == '-' || text.front() == '+')
            return 0;
    }
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return 0;
    return value;
}

int choosePort(std::optional<std::string_view> storedPortText, const std::set<int>& avoidPorts) {
    if (storedPortText) {
        int stored = parseStoredPort(*storedPortText);
        if (stored >= 1024 && stored <= 65535 && !isReservedOrAvoided(stored, avoidPorts) &&
            portIsFree(stored)) {
            return stored;
        }
    }
    for (int attempt = 0; attempt < kEphemeralTries; ++attempt) {
        auto port = boundEphemeralPort();
        if (port && *port != 0 && portIsFree(*port) && !isReservedOrAvoided(*port, avoidPorts)) {
            return *port;
        }
    }
    return 0;
}

}  // namespace larkspire::core
