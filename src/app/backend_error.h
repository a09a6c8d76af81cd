// Why the backend did not start, with the text the user sees.
#pragma once

#include <string>
#include <variant>

namespace larkspire::app {

class BackendError {
  public:
    enum class Kind { Launch, Exited, Timeout };

    static BackendError launch(std::string text) {
        return BackendError(Kind::Launch, std::move(text), 0);
    }
    static BackendError exited(int status) { return BackendError(Kind::Exited, {}, status); }
    static BackendError timeout() { return BackendError(Kind::Timeout, {}, 0); }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }  // Launch: what went wrong
    int status() const { return status_; }             // Exited: the exit status

    // "后台服务无法启动：…", "后台服务启动时意外退出（退出码 N）。", "后台服务长时间没有响应。"
    std::string message() const;

    bool operator==(const BackendError&) const = default;

  private:
    BackendError(Kind kind, std::string text, int status)
        : kind_(kind), text_(std::move(text)), status_(status) {}
    Kind kind_;
    std::string text_;
    int status_;
};

// The answer to a start: the port of a ready backend, or why it did not start.
class BackendStartResult {
  public:
    BackendStartResult(int port) : value_(port) {}                        // NOLINT
    BackendStartResult(BackendError error) : value_(std::move(error)) {}  // NOLINT

    bool ok() const { return value_.index() == 0; }
    int port() const { return std::get<0>(value_); }
    const BackendError& error() const { return std::get<1>(value_); }

    bool operator==(const BackendStartResult&) const = default;

  private:
    std::variant<int, BackendError> value_;
};

}  // namespace larkspire::app
