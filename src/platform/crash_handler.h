// The fatal-signal handler of Larkspire and parchex: on SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT and SIGTRAP it writes, async-signal-safe,
// $XDG_STATE_HOME/Larkspire/DiagnosticReports/<program>-<yyyy-MM-dd-HHmmss>.crash
// (signal, backtrace, executable path; never the environment or the arguments),
// then lets the signal end the process as it would have.
#pragma once

#include <filesystem>
#include <string>

namespace larkspire::platform {

// The folder the reports go into.
std::filesystem::path crashReportsDirectory();

// Installs the handler; program names the report files ("Larkspire", "parchex").
void installCrashHandler(const std::string& program);

}  // namespace larkspire::platform
