// Why the backend did not start, with the text the user sees.
#pragma once

#include <string>
#include <variant>

#include "platform/child_process.h"

namespace larkspire::core {

class BackendError {
  public:
    enum class Kind { Launch, Exited, Timeout };

    static BackendError launch(std::string text) {
        return BackendError(Kind::Launch, std::move(text), {});
    }
    static BackendError exited(platform::ExitStatus status) {
        return BackendError(Kind::Exited, {}, status);
    }
    static BackendError timeout() { return BackendError(Kind::Timeout, {}, {}); }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }               // Launch: what went wrong
    const platform::ExitStatus& status() const { return status_; }  // Exited: how it ended

    // "后台服务无法启动：…", "后台服务启动时意外退出（退出码 N）。" (or the signal
    // that ended it), "后台服务长时间没有响应。"
    std::string message() const;

    bool operator==(const BackendError&) const = default;

  private:
    BackendError(Kind kind, std::string text, platform::ExitStatus status)
        : kind_(kind), text_(std::move(text)), status_(status) {}
    Kind kind_;
    std::string text_;
    platform::ExitStatus status_;
};

// How a child ended, for log lines and alerts: "退出码 N", or
// "被信号 SIGKILL 结束，信号编号 9" for a child that a signal ended.
std::string exitStatusText(const platform::ExitStatus& status);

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

}  // namespace larkspire::core
