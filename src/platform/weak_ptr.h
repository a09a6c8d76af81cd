// Owner-weak callbacks: the one mechanism for "a callback that holds its owner
// weakly and does nothing once the owner is gone".
//
// An owner keeps a WeakPtrFactory<Owner> as its LAST member (so it is destroyed
// first and invalidates its pointers before the other members go). Anything that
// calls back later — timers, HTTP completions, child-exit watches, dialog
// answers, closures handed to other components — captures a WeakPtr<Owner>, or
// is wrapped with bindWeak(), and checks it on the main thread before use:
//
//     backend_.onLaunched = bindWeak(weakFactory_.weakPtr(), [](AppDelegate& self, int pid) {
//         self.backendLaunched(pid);
//     });
//
// WeakPtr may be copied and destroyed on any thread, but dereferenced only on the
// thread that owns the object (the main thread for every owner in this program),
// like Chromium's base::WeakPtr.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace larkspire::platform {

namespace detail {
struct WeakFlag {
    std::atomic<bool> alive{true};
};
}  // namespace detail

template <class T>
class WeakPtr {
  public:
    WeakPtr() = default;

    T* get() const {
        return (flag_ && flag_->alive.load(std::memory_order_acquire)) ? ptr_ : nullptr;
    }
    explicit operator bool() const { return get() != nullptr; }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }

  private:
    template <class U>
    friend class WeakPtrFactory;
    WeakPtr(std::shared_ptr<detail::WeakFlag> flag, T* ptr) : flag_(std::move(flag)), ptr_(ptr) {}

    std::shared_ptr<detail::WeakFlag> flag_;
    T* ptr_ = nullptr;
};

template <class T>
class WeakPtrFactory {
  public:
    explicit WeakPtrFactory(T* owner) : owner_(owner) {}
    WeakPtrFactory(const WeakPtrFactory&) = delete;
    WeakPtrFactory& operator=(const WeakPtrFactory&) = delete;
    ~WeakPtrFactory() { flag_->alive.store(false, std::memory_order_release); }

    WeakPtr<T> weakPtr() const { return WeakPtr<T>(flag_, owner_); }

    // Drops every outstanding pointer; new ones handed out afterwards are valid.
    void invalidate() {
        flag_->alive.store(false, std::memory_order_release);
        flag_ = std::make_shared<detail::WeakFlag>();
    }

  private:
    T* owner_;
    std::shared_ptr<detail::WeakFlag> flag_ = std::make_shared<detail::WeakFlag>();
};

// Wraps fn(Owner&, args…) into a callable that does nothing once the owner is gone.
template <class T, class F>
auto bindWeak(WeakPtr<T> weak, F fn) {
    return [weak = std::move(weak), fn = std::move(fn)](auto&&... args) {
        if (T* self = weak.get())
            fn(*self, std::forward<decltype(args)>(args)...);
    };
}

}  // namespace larkspire::platform
