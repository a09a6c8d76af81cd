#include "core/app_shell.h"

#include <cstdio>

namespace larkspire::core {

AppShell::AppShell(std::function<void(int)> exitProcess) : exitProcess_(std::move(exitProcess)) {}

void AppShell::addBeforeExit(std::function<void()> task) {
    auto previous = std::move(beforeExit_);
    beforeExit_ = [previous = std::move(previous), task = std::move(task)] {
        if (previous)
            previous();
        task();
    };
}

void AppShell::terminate() {
    if (terminated_)
        return;
    if (!delegate_) {
        finish();
        return;
    }
    // A second request while the first waits is answered "later" by the
    // delegate and changes nothing here.
    const auto reply = delegate_->applicationShouldTerminate();
    if (reply == TerminationDelegate::Reply::now) {
        finish();
    } else {
        pending_ = true;
    }
}

void AppShell::replyToApplicationShouldTerminate(bool shouldTerminate) {
    if (!pending_)
        return;
    pending_ = false;
    if (shouldTerminate)
        finish();
}

void AppShell::finish() {
    if (terminated_)
        return;
    terminated_ = true;
    if (delegate_)
        delegate_->applicationWillTerminate();
    if (beforeExit_)
        beforeExit_();
    std::fflush(nullptr);
    exitProcess_(0);
}

}  // namespace larkspire::core
