// The application on GTK: builds the real services around the delegate and
// runs the main loop until the shell ends the process.
#pragma once

namespace larkspire::app {

struct LaunchOptions;

// Does not return normally: the process ends through AppShell::terminate().
int runApplication(const LaunchOptions& options);

}  // namespace larkspire::app
