// Larkspire: the update-helper mode and the launch-time rollback check run
// first, without a display; then the application on GTK.
#include <gtk/gtk.h>

#include <csignal>
#include <string>
#include <vector>

#include "app/application.h"
#include "core/launch_options.h"
#include "core/version_strings.h"
#include "platform/crash_handler.h"
#include "platform/main_queue.h"
#include "update_controller/update_controller.h"
#include "update_helper/update_helper.h"
#include "update_helper/update_launch.h"

int main(int argc, char** argv) {
    using namespace larkspire;
    std::signal(SIGPIPE, SIG_IGN);
    platform::MainQueue::bindToCurrentThread();

    const std::vector<std::string> args(argv, argv + argc);
    if (const auto status = update_helper::UpdateHelper::runIfRequested(args))
        return *status;

    core::LaunchOptions::setProcessArguments(argc, argv);
    const core::LaunchOptions& options = core::LaunchOptions::shared();
    if (!update_helper::UpdateLaunch::early(
            options.dataDir, options.logDir, core::Brand::fullVersion(),
            update_controller::UpdateController::launchArgs(options))) {
        return 0;
    }

    platform::installCrashHandler("Larkspire");
    g_set_prgname("Larkspire");
    g_set_application_name("Larkspire");
    gtk_init(&argc, &argv);
    // The application's own windows use the light appearance. Setting the
    // preference reloads the whole theme, so only when it is not already so.
    GtkSettings* settings = gtk_settings_get_default();
    gboolean prefersDark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefersDark, nullptr);
    if (prefersDark)
        g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
    return app::runApplication(options);
}
