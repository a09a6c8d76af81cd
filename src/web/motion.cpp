/*
 * Turns elapsed seconds into what the splash draws: bar position, opacity, scale and hint text.
 * The animated values reduce the time to a fraction of its duration, which a CubicBezier maps to
 * eased progress between a start and an end value. No state is kept between calls, so equal inputs
 * give equal results.
 */
#include "web/motion.h"

#include <algorithm>
#include <cmath>

namespace larkspire::web {

// With end points at 0 and 1, each axis expands to ((a·s + b)·s + c)·s. For easeOut, x1 = 0 and x2
// = 0.58 give cx 0, bx 1.74 and ax -0.74.
CubicBezier::CubicBezier(double x1, double y1, double x2, double y2) {
    cx_ = 3 * x1;
    bx_ = 3 * (x2 - x1) - cx_;
    ax_ = 1 - cx_ - bx_;
    cy_ = 3 * y1;
    by_ = 3 * (y2 - y1) - cy_;
    ay_ = 1 - cy_ - by_;
}

double CubicBezier::sampleX(double s) const {
    return ((ax_ * s + bx_) * s + cx_) * s;
}

double CubicBezier::sampleY(double s) const {
    return ((ay_ * s + by_) * s + cy_) * s;
}

double CubicBezier::slopeX(double s) const {
    return (3 * ax_ * s + 2 * bx_) * s + cx_;
}

double CubicBezier::value(double t) const {
    if (t <= 0)
        return 0;
    if (t >= 1)
        return 1;
    constexpr double epsilon = 1e-7;
    // Newton's method first; it converges fast where the slope is not flat.
    double s = t;
    for (int i = 0; i < 8; ++i) {
        const double error = sampleX(s) - t;
        if (std::fabs(error) < epsilon)
            return sampleY(s);
        const double slope = slopeX(s);
        // Dividing by a near-zero slope would throw s far outside 0…1, so bisection takes over.
        if (std::fabs(slope) < 1e-6)
            break;
        s -= error / slope;
    }
    // Bisection: x(s) grows monotonically for x1, x2 in 0…1.
    double low = 0, high = 1;
    s = t;
    for (int i = 0; i < 60; ++i) {
        const double x = sampleX(s);
        if (std::fabs(x - t) < epsilon)
            break;
        if (x < t)
            low = s;
        else
            high = s;
        s = (low + high) / 2;
    }
    return sampleY(s);
}

double Glide::centreAt(double trackWidth, double elapsed) {
    // On a track 100 wide the centre runs from -19 to 119; at 1.35 s the phase is 0 again and the
    // bar restarts out of view on the left.
    const double phase = std::fmod(std::max(elapsed, 0.0), kPeriod) / kPeriod;
    const double progress = CubicBezier::glide().value(phase);
    const double from = startCentre(trackWidth);
    return from + (endCentre(trackWidth) - from) * progress;
}

Entrance entranceAt(double elapsed) {
    const double progress = CubicBezier::easeOut().value(elapsed / kEntranceSeconds);
    return {progress, kEntranceScaleFrom + (1 - kEntranceScaleFrom) * progress};
}

double fadeOpacity(double elapsed, double duration) {
    if (duration <= 0)
        return 0;
    return 1 - CubicBezier::easeInOut().value(elapsed / duration);
}

std::optional<std::string> slowHint(double elapsed) {
    if (elapsed > 40)
        return std::string(kVerySlowHint);
    if (elapsed > 10)
        return std::string(kSlowHint);
    return std::nullopt;
}

}  // namespace larkspire::web
