// Installs the crash handler, then dies the way argv[1] says:
//   crash_test_program PROGRAM segv|abort|fpe|overflow|exit [ignored arguments…]
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <cstdlib>

#include "platform/crash_handler.h"

namespace {

// Deep enough to overflow any stack; the limit only keeps the compiler from
// seeing an endless recursion.
__attribute__((noinline)) int recurse(long depth, long limit) {
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    if (depth == limit)
        return pad[0];
    return recurse(depth + 1, limit) + pad[0];
}

}  // namespace

// Read through a volatile so the compiler cannot see the null pointer coming.
int* volatile gNowhere = nullptr;

// Not instrumented: the sanitizers would report the store themselves.
__attribute__((noinline, visibility("default"), no_sanitize("address", "undefined"))) void
crashTestFaultingFunction() {
    *gNowhere = 1;
}

// In the sanitizer build AddressSanitizer would take these signals itself; the
// handler under test must see them.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizer's own hook name
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:"
           "allow_user_segv_handler=1:use_sigaltstack=0";
}

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    larkspire::platform::installCrashHandler(argv[1]);
    const char* how = argv[2];
    if (strcmp(how, "segv") == 0)
        crashTestFaultingFunction();
    if (strcmp(how, "abort") == 0)
        std::abort();
    if (strcmp(how, "fpe") == 0)
        raise(SIGFPE);
    if (strcmp(how, "overflow") == 0)
        return recurse(0, argc > 100 ? 1 : -1);
    return 0;
}
