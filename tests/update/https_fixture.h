// A local HTTPS server for the transfer tests: a throw-away CA and server
// certificate for 127.0.0.1 made with openssl, and Debian's python3 serving
// tests/update/https_server.py. Everything lives in a private temporary folder
// and the server stops when this process ends.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "platform/child_process.h"
#include "test_support.h"
#include "update/update_transfer.h"

namespace larkspire::update::testing {

// The constructor does all the set-up and reports trouble through ok(), which a test must check
// before it uses the address or the port.
class HttpsServer {
  public:
    HttpsServer() {
        root_ = dir_.path() / "root";
        std::filesystem::create_directory(root_);
        const auto d = dir_.path();
        // Clients match an IP address against subjectAltName, not the common name. The temporary
        // stream closes at the end of this statement, so the text is on disk before openssl reads
        // it.
        std::ofstream(d / "san.cnf") << "subjectAltName=IP:127.0.0.1\n";
        // Makes the CA, then the server's key and request, then signs the request with the CA.
        // Each step reads files from an earlier one, and && stops at the first failure.
        ok_ =
            run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-days", "2", "-subj", "/CN=Larkspire Test CA", "-keyout",
                 (d / "ca.key").string(), "-out", (d / "ca.pem").string()}) &&
            run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-subj", "/CN=127.0.0.1", "-keyout", (d / "server.key").string(), "-out",
                 (d / "server.csr").string()}) &&
            run({"x509", "-req", "-in", (d / "server.csr").string(), "-CA", (d / "ca.pem").string(),
                 "-CAkey", (d / "ca.key").string(), "-CAcreateserial", "-days", "2", "-extfile",
                 (d / "san.cnf").string(), "-out", (d / "server.pem").string()});
        if (!ok_)
            return;

        platform::SpawnOptions options;
        options.executable = "/usr/bin/python3";
        // -s leaves out the user's own site packages, and -B keeps bytecode files out of the
        // source tree.
        options.arguments = {"-s",
                             "-B",
                             std::string(LARKSPIRE_SOURCE_DIR) + "/tests/update/https_server.py",
                             (d / "server.pem").string(),
                             (d / "server.key").string(),
                             root_.string(),
                             (d / "requests.log").string()};
        options.environment = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
        // The open stdin pipe is the server's lifeline: when this process ends, even by a crash,
        // the pipe closes and the server reads EOF. Stdout carries the port number back.
        options.in = platform::Stdio::pipe();
        options.out = platform::Stdio::pipe();
        auto child = platform::ChildProcess::spawn(std::move(options));
        if (!child) {
            ok_ = false;
            return;
        }
        // Must be set before readPort, which reads from this child's stdout.
        server_ = std::move(child.value());
        port_ = readPort();
        ok_ = port_ > 0;
    }

    // Asks first by closing stdin, and kills the server only if it is still running after five
    // seconds.
    ~HttpsServer() {
        if (server_) {
            server_->stdinPipe().reset();  // the server exits on EOF
            if (!server_->waitFor(std::chrono::seconds(5)))
                server_->signal(SIGKILL);
        }
    }

    bool ok() const { return ok_; }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    int port() const { return port_; }
    std::filesystem::path caFile() const { return dir_.path() / "ca.pem"; }
    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& folder() const { return dir_.path(); }

    // Reads the log afresh on each call. A log that does not exist yet gives an empty list.
    std::vector<std::string> requests() const {
        std::ifstream in(dir_.path() / "requests.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

  private:
    // True only if openssl starts, ends within 30 seconds, is not killed by a signal and exits
    // with 0.
    bool run(std::vector<std::string> args) {
        platform::SpawnOptions options;
        options.executable = "/usr/bin/openssl";
        options.arguments = std::move(args);
        // RANDFILE points into the temporary folder, so openssl leaves no seed file elsewhere.
        options.environment = {"PATH=/usr/bin:/bin", "RANDFILE=" + (dir_.path() / ".rnd").string()};
        auto child = platform::ChildProcess::spawn(std::move(options));
        if (!child)
            return false;
        const auto status = child.value()->waitFor(std::chrono::seconds(30));
        return status && !status->signalled && status->code == 0;
    }

    // Collects output until a newline, since a pipe may deliver the number in pieces: "431" and
    // "27\n" give 43127. A timeout, EOF, read error or text that is not a number gives 0, which
    // the constructor treats as failure.
    int readPort() {
        std::string line;
        const int fd = server_->stdoutPipe().get();
        while (line.find('\n') == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            // The ten seconds apply to each wait for data, not to the whole loop.
            if (::poll(&p, 1, 10000) <= 0)
                return 0;
            char buffer[64];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                return 0;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        return std::atoi(line.c_str());
    }

    // Declared first and so destroyed last, after the server that uses its files.
    TempDir dir_;
    std::filesystem::path root_;
    std::unique_ptr<platform::ChildProcess> server_;
    int port_ = 0;
    bool ok_ = false;
};

// Waits for one transfer's completion.
class Completion {
  public:
    // The returned function holds a pointer to this object, which must outlive the transfer.
    UpdateTransfer::Done callback() {
        return [this](TransferResult result) {
            ++calls_;
            // A second set_value would throw, so later calls are merely counted and a test can
            // detect them through calls().
            if (calls_ == 1)
                promise_.set_value(std::move(result));
        };
    }
    // Call it once per object, as a promise hands out its future a single time. On timeout it
    // returns a failure, so the test ends and does not hang.
    TransferResult wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto future = promise_.get_future();
        if (future.wait_for(limit) != std::future_status::ready)
            return TransferFailure::failed("test timed out");
        return future.get();
    }
    int calls() const { return calls_; }

  private:
    std::promise<TransferResult> promise_;
    // Atomic because the callback may run on a different thread from the one that reads the count.
    std::atomic<int> calls_{0};
};

}  // namespace larkspire::update::testing
