// The main window's rules that need no display: page zoom steps, window
// geometry, the page address with its route, and which failed loads retry.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace larkspire::web {

inline constexpr const char* kZoomKey = "LarkspirePageZoom";
inline constexpr const char* kFrameKey = "LarkspireMainWindow";
inline constexpr std::array<double, 8> kZoomSteps{0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75};

double clampZoom(double zoom);
// A stored zoom applies at launch only when it lies in 0.5 to 3.
std::optional<double> storedZoom(std::optional<double> value);
double zoomIn(double current);
double zoomOut(double current);

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};
inline constexpr Size kMinSize{1180, 680};
inline constexpr Size kDefaultSize{1440, 900};

// The minimum size on a screen whose usable area is `visible` (none: no screen).
Size fittedMinSize(std::optional<Size> visible);
// The first size of the window on that screen.
Size initialSize(std::optional<Size> visible);

// baseURL with the route as its fragment; the base itself for no or an empty route.
std::string appURL(const std::string& baseURL, const std::optional<std::string>& route);
// The fragment of a page address; nothing without one or when it is empty.
std::optional<std::string> routeOf(const std::string& uri);

// The network failures after which the main page is loaded again.
enum class NetworkFailure {
    cannotConnect,
    connectionLost,
    timedOut,
    cannotFindHost,
    badServerResponse
};
// Classifies a failed load by its GError domain name and code; nothing for
// everything that must not retry (cancellations, policy interrupts, …).
std::optional<NetworkFailure> retryableFailure(const std::string& domain, int code);

}  // namespace larkspire::web
