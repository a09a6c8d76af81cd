// parchex works one page at a time on one thread. The OpenMP runtime that
// tesseract is built with reads its thread limit once, when it loads, so the
// limit has to be in the environment before the program starts.
#pragma once

namespace larkspire::parchex {

// When OMP_THREAD_LIMIT is not "1", starts this executable again in place with
// the same arguments and OMP_THREAD_LIMIT=1; returns only when it is already
// set (or when starting again failed, and the run goes on as it is).
void ensureSingleThread(char** argv);

}  // namespace larkspire::parchex
