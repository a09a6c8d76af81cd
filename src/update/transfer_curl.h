// The libcurl transport of the update transfers. One thread, named
// "com.quendal.larkspire.update-transfer", owns a multi handle and runs every
// transfer and every callback. Requests and redirects are https only, TLS
// peers are always verified (against the system's CA bundle unless a test CA
// file is given), the idle time-out covers the connection and every gap between
// received bytes, and the total time-out bounds the whole transfer.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "update/update_transfer.h"

namespace larkspire::update {

// "Larkspire/<version> (Linux)"; without an argument, of the running version.
std::string updateUserAgent(const std::string& fullVersion);
std::string updateUserAgent();

// True when some interface other than loopback is up with an address.
bool hasNetworkInterface();

class CurlTransport final : public TransferTransport {
  public:
    struct Options {
        std::string userAgent;
        std::chrono::milliseconds idleTimeout{30000};
        std::chrono::milliseconds totalTimeout{3600 * 1000};
        // A CA bundle to trust instead of the system's; tests only.
        std::optional<std::filesystem::path> caFile;
        // Where downloads are written until they are moved into place; the
        // private temporary folder when unset.
        std::optional<std::filesystem::path> temporaryFolder;
        // Asked after a failure to resolve or connect; hasNetworkInterface by default.
        std::function<bool()> isConnected;
    };

    // The application's settings: its User-Agent, 30 s idle, 3600 s in all.
    static Options standardOptions();

    explicit CurlTransport(Options options);
    // Transfers still in flight complete as failed, then the thread ends. Not to
    // be called on the transfer thread (from inside a completion).
    ~CurlTransport() override;

    void start(Kind kind, TransferRequest request, Handlers handlers) override;

    static constexpr const char* kThreadLabel = "com.quendal.larkspire.update-transfer";

  private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
};

}  // namespace larkspire::update
