// Timing of the splash, without a display: cubic-bezier easing curves, the
// progress bar's glide, the fades, and the slow-start hints.
#pragma once

#include <optional>
#include <string>

namespace larkspire::web {

// A CSS-style timing curve through (0,0), (x1,y1), (x2,y2), (1,1), x1 and x2
// in 0…1. value(t) solves the curve's x for t and answers its y.
class CubicBezier {
  public:
    CubicBezier(double x1, double y1, double x2, double y2);
    double value(double t) const;

    static CubicBezier easeOut() { return {0, 0, 0.58, 1}; }
    static CubicBezier easeInOut() { return {0.42, 0, 0.58, 1}; }
    static CubicBezier glide() { return {0.45, 0.05, 0.55, 0.95}; }

  private:
    double sampleX(double s) const;
    double sampleY(double s) const;
    double slopeX(double s) const;
    double ax_, bx_, cx_, ay_, by_, cy_;
};

// The gradient bar that glides across the progress track, over and over.
struct Glide {
    static constexpr double kBarFraction = 0.38;
    static constexpr double kPeriod = 1.35;  // seconds per pass

    static double barWidth(double trackWidth) { return kBarFraction * trackWidth; }
    static double startCentre(double trackWidth) { return -barWidth(trackWidth) / 2; }
    static double endCentre(double trackWidth) { return trackWidth + barWidth(trackWidth) / 2; }
    // The bar's centre `elapsed` seconds after the glide (re)started.
    static double centreAt(double trackWidth, double elapsed);
};

// The splash's entrance and fade.
inline constexpr double kEntranceSeconds = 0.55;
inline constexpr double kEntranceScaleFrom = 0.94;
inline constexpr double kSplashFadeSeconds = 0.45;
struct Entrance {
    double opacity = 1;
    double scale = 1;
};
Entrance entranceAt(double elapsed);
// Opacity of a fade that started `elapsed` seconds ago and lasts `duration`.
double fadeOpacity(double elapsed, double duration);

// The hint that replaces a status shown `elapsed` seconds ago with slow hints
// on; nothing up to 10 s inclusive.
std::optional<std::string> slowHint(double elapsed);
inline constexpr const char* kSlowHint = "首次启动需要多一点时间…";
inline constexpr const char* kVerySlowHint = "仍在启动，请稍候…";

}  // namespace larkspire::web
