/*
 * Holds the window's decisions as plain functions of their arguments, with no GTK or WebKit calls:
 * zoom limits and steps, window sizes, the route in an address, and which load failures deserve a
 * retry. An empty optional means that there is no usable answer and the caller falls back.
 */
#include "web/main_window_logic.h"

#include <algorithm>

namespace larkspire::web {

double clampZoom(double zoom) {
    return std::clamp(zoom, 0.5, 3.0);
}

// Rejects where clampZoom corrects: a stored 5.0 gives nothing, not 3.0. NaN fails both
// comparisons and is rejected too.
std::optional<double> storedZoom(std::optional<double> value) {
    if (value && *value >= 0.5 && *value <= 3.0)
        return value;
    return std::nullopt;
}

double zoomIn(double current) {
    for (double step : kZoomSteps) {
        // Relies on kZoomSteps ascending. The margin keeps a zoom that came back as 1.0999999 from
        // counting as below a step of 1.1; past the last step the zoom stays.
        if (step > current + 0.001)
            return step;
    }
    return current;
}

double zoomOut(double current) {
    for (auto it = kZoomSteps.rbegin(); it != kZoomSteps.rend(); ++it) {
        if (*it < current - 0.001)
            return *it;
    }
    return current;
}

Size fittedMinSize(std::optional<Size> visible) {
    // On a small screen the minimum shrinks to what is visible; an empty area is ignored.
    if (visible && visible->width > 0 && visible->height > 0) {
        return {std::min(visible->width, kMinSize.width),
                std::min(visible->height, kMinSize.height)};
    }
    return kMinSize;
}

Size initialSize(std::optional<Size> visible) {
    const Size minimum = fittedMinSize(visible);
    if (!visible)
        return {std::max(minimum.width, kDefaultSize.width),
                std::max(minimum.height, kDefaultSize.height)};
    // Leaves 40 pixels free: a visible width of 1000 allows 960, unless the default is smaller or
    // the minimum larger.
    return {std::max(minimum.width, std::min(visible->width - 40, kDefaultSize.width)),
            std::max(minimum.height, std::min(visible->height - 40, kDefaultSize.height))};
}

std::string appURL(const std::string& baseURL, const std::optional<std::string>& route) {
    if (!route || route->empty())
        return baseURL;
    // An old fragment is replaced: "base#/old" with "/new" gives "base#/new".
    std::string base = baseURL.substr(0, baseURL.find('#'));
    return base + "#" + *route;
}

std::optional<std::string> routeOf(const std::string& uri) {
    const auto hash = uri.find('#');
    // "base#/settings" gives "/settings"; a bare "#" at the end counts as no route.
    if (hash == std::string::npos || hash + 1 == uri.size())
        return std::nullopt;
    return uri.substr(hash + 1);
}

std::optional<NetworkFailure> retryableFailure(const std::string& domain, int code) {
    // GLib's GIOErrorEnum and GResolverError, libsoup 3's SoupSessionError:
    // what WebKitGTK passes on when the connection to the backend fails.
    if (domain == "g-io-error-quark") {
        switch (code) {
            case 39:  // G_IO_ERROR_CONNECTION_REFUSED
            case 36:  // G_IO_ERROR_NETWORK_UNREACHABLE
            case 37:  // G_IO_ERROR_HOST_UNREACHABLE
                return NetworkFailure::cannotConnect;
            case 44:  // G_IO_ERROR_CONNECTION_CLOSED (and BROKEN_PIPE)
            case 34:  // G_IO_ERROR_PARTIAL_INPUT: the answer ended early
                return NetworkFailure::connectionLost;
            case 24:  // G_IO_ERROR_TIMED_OUT
                return NetworkFailure::timedOut;
            default:
                return std::nullopt;
        }
    }
    if (domain == "g-resolver-error-quark") {
        if (code == 0 || code == 1)
            return NetworkFailure::cannotFindHost;  // NOT_FOUND, TEMPORARY_FAILURE
        return std::nullopt;
    }
    if (domain == "soup-session-error-quark") {
        if (code == 0 || code == 1)
            return NetworkFailure::badServerResponse;  // PARSING, ENCODING
        return std::nullopt;
    }
    // WebKit's own error domain, which carries cancellations, ends here and is not retried.
    return std::nullopt;
}

}  // namespace larkspire::web
