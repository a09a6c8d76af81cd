// A stand-in for the application's entry: like the real one it ignores SIGPIPE
// and hands its arguments to the update-helper mode before anything else. Used
// by the entry tests, also copied into bundles as their main executable.
#include <signal.h>

#include <cstdio>

#include "update_helper/update_helper.h"

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (auto status = larkspire::update_helper::UpdateHelper::runIfRequested(argc, argv))
        return *status;
    std::puts("not helper mode");
    return 99;
}
