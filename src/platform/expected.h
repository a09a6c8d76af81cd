// A value or the error that kept it from being made. The platform layer reports
// system failures this way; subsystems keep their own typed errors (BackendError,
// UpdateError, …) and translate at their edge.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace larkspire::platform {

struct Error {
    int code = 0;         // errno where the failure came from the system, else 0
    std::string message;  // the system's description, or a short English text

    static Error fromErrno(int err);  // message = strerror-style text of err
};

// A value or the typed error that kept it from being made. The constructors
// are implicit on purpose: `return value;` and `return error;` both read as
// the result they are.
template <class T, class E>
class Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& error() const { return std::get<1>(state_); }

  private:
    std::variant<T, E> state_;
};

// Success without a value, or the error.
template <class E>
class Result<void, E> {
  public:
    Result() = default;
    Result(E error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const E& error() const { return error_; }

  private:
    E error_{};
    bool failed_ = false;
};

// The platform layer's results carry the system's error.
template <class T>
using Expected = Result<T, Error>;

}  // namespace larkspire::platform
