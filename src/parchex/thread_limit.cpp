#include "parchex/thread_limit.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstring>

namespace larkspire::parchex {

void ensureSingleThread(char** argv) {
    const char* limit = getenv("OMP_THREAD_LIMIT");
    if (limit && std::strcmp(limit, "1") == 0) {
        return;
    }
    if (setenv("OMP_THREAD_LIMIT", "1", 1) != 0) {
        return;
    }
    // /proc/self/exe is this very file even when argv[0] is a bare name or the
    // file was moved; on failure the run goes on with the default limit.
    execv("/proc/self/exe", argv);
}

}  // namespace larkspire::parchex
