// Zoom steps, window geometry, page addresses, retry classification and the
// defaults store.
#include "web/main_window_logic.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "web/defaults_store.h"

namespace larkspire::web {
namespace {

TEST(PageZoom, StepsAndClamp) {
    const std::vector<std::tuple<double, double, double>> cases = {
        // current, zoom in, zoom out
        {1.0, 1.1, 0.9},  {1.75, 1.75, 1.5},   {0.75, 0.8, 0.75}, {0.5, 0.75, 0.5},
        {0.8, 0.9, 0.75}, {0.8005, 0.9, 0.75}, {3.0, 3.0, 1.75},  {1.3, 1.5, 1.25},
    };
    for (const auto& [current, in, out] : cases) {
        EXPECT_DOUBLE_EQ(zoomIn(current), in) << current;
        EXPECT_DOUBLE_EQ(zoomOut(current), out) << current;
    }
    EXPECT_DOUBLE_EQ(clampZoom(0.2), 0.5);
    EXPECT_DOUBLE_EQ(clampZoom(4), 3.0);
    EXPECT_DOUBLE_EQ(clampZoom(1.3), 1.3);
    EXPECT_EQ(storedZoom(3.5), std::nullopt);
    EXPECT_EQ(storedZoom(0.49), std::nullopt);
    EXPECT_EQ(storedZoom(3.0), std::optional<double>(3.0));
    EXPECT_EQ(storedZoom(std::nullopt), std::nullopt);
}

TEST(WindowGeometry, FitsTheScreen) {
    struct Case {
        std::optional<Size> visible;
        Size minimum;
        Size initial;
    };
    const std::vector<Case> cases = {
        {Size{1280, 760}, {1180, 680}, {1240, 720}},  {Size{1100, 650}, {1100, 650}, {1100, 650}},
        {Size{2560, 1440}, {1180, 680}, {1440, 900}}, {Size{0, 0}, {1180, 680}, {1180, 680}},
        {std::nullopt, {1180, 680}, {1440, 900}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fittedMinSize(c.visible), c.minimum);
        EXPECT_EQ(initialSize(c.visible), c.initial);
    }
}

TEST(PageAddress, RouteAsFragmentAndBack) {
    EXPECT_EQ(appURL("http://127.0.0.1:5000/", std::optional<std::string>("/settings")),
              "http://127.0.0.1:5000/#/settings");
    EXPECT_EQ(appURL("http://127.0.0.1:5000/", std::optional<std::string>("")),
              "http://127.0.0.1:5000/");
    EXPECT_EQ(appURL("http://127.0.0.1:5000/", std::nullopt), "http://127.0.0.1:5000/");
    EXPECT_EQ(routeOf("http://127.0.0.1:5000/#/settings"), std::optional<std::string>("/settings"));
    EXPECT_EQ(routeOf("http://127.0.0.1:5000/#"), std::nullopt);
    EXPECT_EQ(routeOf("http://127.0.0.1:5000/"), std::nullopt);
}

TEST(LoadFailures, OnlyNetworkFailuresRetry) {
    struct Case {
        const char* domain;
        int code;
        std::optional<NetworkFailure> expected;
    };
    const std::vector<Case> cases = {
        {"g-io-error-quark", 39, NetworkFailure::cannotConnect},
        {"g-io-error-quark", 44, NetworkFailure::connectionLost},
        {"g-io-error-quark", 34, NetworkFailure::connectionLost},
        {"g-io-error-quark", 24, NetworkFailure::timedOut},
        {"g-resolver-error-quark", 0, NetworkFailure::cannotFindHost},
        {"soup-session-error-quark", 0, NetworkFailure::badServerResponse},
        {"g-io-error-quark", 19, std::nullopt},     // cancelled
        {"WebKitNetworkError", 302, std::nullopt},  // cancelled
        {"WebKitPolicyError", 102, std::nullopt},   // interrupted by a policy change (downloads)
        {"WebKitDownloadError", 400, std::nullopt},
        {"soup-session-error-quark", 2, std::nullopt},  // too many redirects
    };
    for (const auto& c : cases)
        EXPECT_EQ(retryableFailure(c.domain, c.code), c.expected) << c.domain << c.code;
}

TEST(DefaultsStore, KeepsValuesInAPrivateFile) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "larkspire-defaults-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path file =
        std::filesystem::path(pattern) / "Larkspire" / "defaults.json";
    {
        DefaultsStore store(file);
        EXPECT_EQ(store.doubleValue(kZoomKey), std::nullopt);
        store.setDouble(kZoomKey, 1.25);
        store.setValue(kFrameKey,
                       platform::Json{{"x", 1}, {"y", 2}, {"width", 1300}, {"height", 800}});
    }
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    DefaultsStore again(file);
    EXPECT_EQ(again.doubleValue(kZoomKey), std::optional<double>(1.25));
    ASSERT_NE(again.value(kFrameKey), nullptr);
    EXPECT_EQ((*again.value(kFrameKey))["width"], 1300);

    // A damaged file starts empty and is replaced on the next change.
    std::ofstream(file, std::ios::trunc) << "{not json";
    DefaultsStore damaged(file);
    EXPECT_EQ(damaged.doubleValue(kZoomKey), std::nullopt);
    damaged.setDouble(kZoomKey, 0.9);
    EXPECT_EQ(DefaultsStore(file).doubleValue(kZoomKey), std::optional<double>(0.9));
    std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace larkspire::web
