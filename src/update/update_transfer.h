// The update code's only network client. Two operations, fetch (into memory:
// the feed) and download (into a file: a disk image), each with a byte limit
// enforced wherever a size becomes known: the announced length of the final
// response, the bytes received, the bytes written and the finished file. The
// HTTP status is reported, not judged.
//
// The network itself is a TransferTransport (libcurl in the application, a fake
// in tests); every transport event and every completion runs on the
// transport's one thread, so the bookkeeping here needs no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "update/result.h"

namespace larkspire::update {

struct TransferRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers = {};
    // Longest wait for the connection and between two received bytes; the
    // transport's default when unset.
    std::optional<std::chrono::milliseconds> idleTimeout = std::nullopt;
};

struct TransferResponse {
    std::string data;                           // fetch: the body
    std::optional<std::filesystem::path> file;  // download: the file at its destination
    std::optional<std::string> url;             // final address after redirects
    long status = 0;                            // 0 when the answer was not HTTP

    bool operator==(const TransferResponse&) const = default;
};

// Text of a transfer whose server sent it on to an address that is not https.
inline constexpr std::string_view kInsecureRedirectText = "被转到了不是 https 的地址";

struct TransferFailure {
    // insecureRedirect: a redirect to another scheme was refused, so the answer
    // never came; told apart from a first address that is not https.
    enum class Kind { tooLarge, failed, insecureRedirect };
    Kind kind = Kind::failed;
    std::int64_t size = 0;  // tooLarge: the size figure that went over
    std::string text;       // failed and insecureRedirect: for the user

    static TransferFailure tooLarge(std::int64_t size) { return {Kind::tooLarge, size, {}}; }
    static TransferFailure failed(std::string text) { return {Kind::failed, 0, std::move(text)}; }
    static TransferFailure insecureRedirect() {
        return {Kind::insecureRedirect, 0, std::string(kInsecureRedirectText)};
    }
    bool operator==(const TransferFailure&) const = default;
};

using TransferResult = Result<TransferResponse, TransferFailure>;

// Text of a transfer that could not reach any network.
inline constexpr std::string_view kNotConnectedText = "没有连接到互联网";

class TransferTransport {
  public:
    enum class Kind { fetch, download };

    struct Head {  // the final response, never a redirect hop
        long status = 0;
        std::int64_t expectedLength = -1;  // -1 when not announced
    };
    struct End {
        std::optional<std::string> error;  // the transfer failed, with a text for the user
        bool notConnected = false;         // ... because this computer has no network
        bool insecureRedirect = false;     // ... because a redirect left https
        std::optional<std::string> url;    // final address of the response, when there was one
        long status = 0;
    };
    // Returning false from a handler cancels the transfer.
    struct Handlers {
        std::function<bool(const Head&)> onResponse;
        std::function<bool(std::string_view chunk)> onData;                           // fetch
        std::function<bool(std::int64_t written, std::int64_t expected)> onProgress;  // download
        // download: the body is complete in a temporary file that exists during
        // the call and is removed by the transport afterwards.
        std::function<void(const std::filesystem::path& temporary)> onFinished;
        std::function<void(const End&)> onComplete;  // exactly once, last
    };

    virtual ~TransferTransport() = default;
    // Returns at once, from any thread.
    virtual void start(Kind kind, TransferRequest request, Handlers handlers) = 0;
};

class UpdateTransfer {
  public:
    using Done = std::function<void(TransferResult)>;

    explicit UpdateTransfer(std::shared_ptr<TransferTransport> transport);

    // done runs exactly once, on the transport's thread.
    void fetch(TransferRequest request, std::int64_t limit, Done done);
    void download(TransferRequest request,
                  std::filesystem::path destination,
                  std::int64_t limit,
                  Done done);

  private:
    std::shared_ptr<TransferTransport> transport_;
};

}  // namespace larkspire::update
