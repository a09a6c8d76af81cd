// The yardstick of the start-up benchmark: the least a WebKitGTK 4.1 window
// must do to show the stand-in backend's page. It starts the backend, builds
// one window with one web view, asks for health until the backend is ready,
// stores the token cookie and loads the page. It writes "startup: backend
// ready" and "startup: page load finished" to standard error, the lines
// Larkspire writes under LARKSPIRE_STARTUP_TRACE.
//
//   startup-bare-window BACKEND_DIR DATA_DIR
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/child_process.h"
#include "platform/json.h"
#include "platform/loopback_http.h"
#include "platform/main_queue.h"
#include "platform/random.h"
#include "platform/unique_fd.h"

namespace {

namespace fs = std::filesystem;
namespace platform = larkspire::platform;
using namespace std::chrono_literals;

// A retry this short keeps the yardstick's wait for the backend near the
// backend's own start-up time.
constexpr auto kHealthRetry = 10ms;

// Asks the kernel for an unused loopback port. The zeroed address leaves sin_port at 0, which
// tells bind to pick a port, and getsockname then writes the chosen one back into address. Returns
// 0 if any of the three calls fails.
int freePort() {
    platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!socket.valid() ||
        ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    // The port is in network byte order: bytes 0x9C 0x40 come back as 40000.
    return ntohs(address.sin_port);
}

// The benchmark in startup_bench.cpp times a milestone by when its line arrives and matches the
// "startup: " prefix and the event text exactly, so a change of wording here must be made there
// too.
void trace(const char* event) {
    std::fprintf(stderr, "startup: %s\n", event);
    std::fflush(stderr);
}

// State shared by main and the callbacks. The callbacks hold a plain pointer to it, so it must
// stay at one address for as long as the main loop runs; main keeps it on its own stack across
// gtk_main.
struct Bare {
    // One secret used three ways: written to the backend's standard input, sent as the bearer
    // token of the health request and stored as the page's cookie.
    std::string token = platform::randomHex(32);
    int port = 0;
    std::string baseURL;
    std::unique_ptr<platform::ChildProcess> backend;
    WebKitWebView* view = nullptr;
    bool finished = false;

    // Sends one health request and returns at once. The next one is posted only from the answer's
    // callback, so requests never overlap, and the polling stops for good once load() is called.
    void pollHealth() {
        platform::HttpRequest request;
        request.url = baseURL + "api/health";
        request.headers.emplace_back("Authorization", "Bearer " + token);
        request.timeout = 2000ms;
        platform::httpGetAsync(std::move(request), [this](const platform::HttpResponse& answer) {
            auto body = platform::parseJson(answer.body);
            // A body that is not JSON, or is JSON but not an object, leaves ok null and counts as
            // not ready yet.
            const platform::Json* ok =
                body && body->is_object() ? platform::jsonMember(*body, "ok") : nullptr;
            // Ready takes both status 200 and a body whose "ok" is true; {"ok": false} with status
            // 200 leads to another try 10 ms later.
            if (answer.status == 200 && ok && platform::jsonBool(*ok) == true) {
                trace("backend ready");
                load();
                return;
            }
            platform::postDelayed(kHealthRetry, [this] { pollHealth(); });
        });
    }

    // Storing the cookie is asynchronous, so the page is requested from the completion callback.
    // Loading straight after the call could send the first request without the token.
    void load() {
        // A maximum age of -1 makes this a session cookie.
        SoupCookie* cookie =
            soup_cookie_new("larkspire_token", token.c_str(), "127.0.0.1", "/", -1);
        soup_cookie_set_http_only(cookie, TRUE);
        soup_cookie_set_same_site_policy(cookie, SOUP_SAME_SITE_POLICY_STRICT);
        WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(
            webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view)));
        webkit_cookie_manager_add_cookie(
            cookies, cookie, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* self = static_cast<Bare*>(data);
                webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result,
                                                        nullptr);
                // The outcome of adding the cookie is not examined; the page is loaded either way.
                webkit_web_view_load_uri(self->view, self->baseURL.c_str());
            },
            this);
        // The call above does not take ownership of the cookie, so it is freed here without
        // waiting for the callback.
        soup_cookie_free(cookie);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s BACKEND_DIR DATA_DIR\n", argv[0]);
        return 2;
    }
    const fs::path backendDir = argv[1];
    const fs::path dataDir = argv[2];
    gtk_init(&argc, &argv);
    // Done before the first health poll, whose retries go through postDelayed.
    platform::MainQueue::bindToCurrentThread();

    Bare bare;
    bare.port = freePort();
    bare.baseURL = "http://127.0.0.1:" + std::to_string(bare.port) + "/";
    platform::SpawnOptions spawn;
    spawn.executable = "/usr/bin/python3";
    // For Python, -s leaves the user's site-packages off the import path and -B stops it writing
    // .pyc files.
    spawn.arguments = {"-s", "-B", (backendDir / "desktop" / "boot.py").string()};
    spawn.environment = {"HOME=" + dataDir.string(),
                         "PATH=/usr/bin:/bin",
                         "LANG=C.UTF-8",
                         "LARKSPIRE_HOST=127.0.0.1",
                         "LARKSPIRE_PORT=" + std::to_string(bare.port),
                         "LARKSPIRE_DATA_DIR=" + dataDir.string(),
                         "PYTHONPATH=" + (backendDir / "app").string(),
                         "PYTHONDONTWRITEBYTECODE=1",
                         "PYTHONUNBUFFERED=1"};
    spawn.workingDirectory = dataDir.string();
    // The pipe carries the token, which keeps it out of the arguments and the environment.
    spawn.in = platform::Stdio::pipe();
    auto child = platform::ChildProcess::spawn(std::move(spawn));
    if (!child) {
        std::fprintf(stderr, "cannot start the backend: %s\n", child.error().message.c_str());
        return 1;
    }
    bare.backend = std::move(child.value());
    trace("backend launched");
    // The backend lives while its standard input stays open, so it ends with us.
    const std::string line = bare.token + "\n";
    // A short write counts as failure too, because the backend would then hold a different token
    // from the one sent with the requests.
    if (::write(bare.backend->stdinPipe().get(), line.data(), line.size()) !=
        static_cast<ssize_t>(line.size()))
        return 1;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    bare.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bare.view));
    // Connected before polling begins, so the first load cannot finish unseen. The finished flag
    // limits the trace to that first load; later loads in the same view print nothing.
    g_signal_connect(bare.view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         auto* self = static_cast<Bare*>(data);
                         if (event == WEBKIT_LOAD_FINISHED && !self->finished) {
                             self->finished = true;
                             trace("page load finished");
                         }
                     }),
                     &bare);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    // Polling starts after the window is shown, so the window and web view are set up while the
    // backend is still starting.
    bare.pollHealth();
    gtk_main();
    return 0;
}
