// Zoom steps, window geometry, page addresses, retry classification and the
// defaults store.
#include "web/main_window_logic.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "web/defaults_store.h"
#include "web/website_data.h"

namespace larkspire::web {
namespace {

// The expected values imply steps of 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5 and 1.75 inside a wider
// allowed range of 0.5 to 3.0. Beyond the end steps, zooming further out of that ladder keeps the
// current value, while zooming back lands on its nearest end: 3.0 zooms out to 1.75.
TEST(PageZoom, StepsAndClamp) {
    // A value very close to a step counts as that step: 0.8005 zooms out to 0.75, where a plain
    // search for the next smaller step would stop at 0.8.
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
    // A stored zoom outside the range is dropped, not pulled to the bound: 3.5 gives no value,
    // although clampZoom turns 4 into 3.0.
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
    // The minimum of 1180x680 shrinks to a smaller screen. The initial size is the visible area
    // less 40 each way, capped at 1440x900 and raised to the minimum: 1280x760 gives 1240x720,
    // while 1100x650 would give 1060x610 and is raised to 1100x650. A zero area keeps the normal
    // minimum, and an unknown screen gets the full 1440x900.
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
    // An empty route is treated like an absent one in both directions: appURL adds no '#', and
    // routeOf gives no value for a bare '#'.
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
    // Domain and code decide together: code 0 gives different failures in two domains, and the
    // soup domain retries 0 but not 2. An expected nullopt means no retry, so a cancelled load is
    // not started again.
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
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and pattern names
    // the real folder afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path file =
        std::filesystem::path(pattern) / "Larkspire" / "defaults.json";
    {
        // The inner scope destroys this store before the file is examined, so the later checks see
        // what reached the disk.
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
    // A null result would be dereferenced on the next line, so the test has to stop here.
    ASSERT_NE(again.value(kFrameKey), nullptr);
    EXPECT_EQ((*again.value(kFrameKey))["width"], 1300);

    // A damaged file starts empty and is replaced on the next change.
    std::ofstream(file, std::ios::trunc) << "{not json";
    DefaultsStore damaged(file);
    EXPECT_EQ(damaged.doubleValue(kZoomKey), std::nullopt);
    damaged.setDouble(kZoomKey, 0.9);
    // A fresh store reads the file while damaged is still alive, so setDouble must have written
    // the change before returning.
    EXPECT_EQ(DefaultsStore(file).doubleValue(kZoomKey), std::optional<double>(0.9));
    std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace larkspire::web

namespace larkspire::web {
namespace {

// The one move of the website data from its former place, from every state a
// launch can leave behind (cut short before, between or after its steps):
// the store is found whole at exactly one place, and nothing is overwritten.
TEST(WebsiteDataMove, MovesOnceFromEveryStateALaunchCanLeave) {
    using Kind = WebsiteDataMove::Kind;
    struct Case {
        const char* what;
        bool formerStore;    // the old folder with its cookies
        bool currentParent;  // the new folder's parent already made
        bool currentStore;   // a store at the new place already
        Kind kind;
        const char* cookiesAt;  // "current", "former" or "" (none)
    };
    // In the second row the new parent exists without a store, so the move must judge by the store
    // itself: taking the parent for a finished move would leave the cookies behind. In the last
    // row the store at the new place wins.
    const Case cases[] = {
        {"first launch of this version", true, false, false, Kind::moved, "current"},
        {"cut short after making the parent", true, true, false, Kind::moved, "current"},
        {"moved by an earlier launch", false, true, true, Kind::nothingToMove, "current"},
        {"a fresh account", false, false, false, Kind::nothingToMove, ""},
        {"both places hold a store", true, true, true, Kind::keptNewer, "current"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // mkdtemp overwrites this buffer, so each pass needs a new one, which also gives each case
        // its own root.
        char pattern[] = "/tmp/larkspire-webdata-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        const std::filesystem::path root = pattern;
        const auto former = root / "share/Larkspire/webkit/abc";
        const auto current = root / "state/Larkspire/webkit/abc";
        if (c.formerStore) {
            std::filesystem::create_directories(former);
            std::ofstream(former / "cookies.sqlite") << "former";
        }
        if (c.currentParent)
            std::filesystem::create_directories(current.parent_path());
        if (c.currentStore) {
            std::filesystem::create_directories(current);
            std::ofstream(current / "cookies.sqlite") << "current";
        }
        const WebsiteDataMove move = moveFormerWebsiteData(former, current);
        EXPECT_EQ(move.kind, c.kind) << move.error;
        const std::string where = c.cookiesAt;
        if (where.empty()) {
            EXPECT_FALSE(std::filesystem::exists(current));
        } else {
            std::ifstream in(current / "cookies.sqlite");
            const std::string content{std::istreambuf_iterator<char>(in), {}};
            // The text tells where the file was written. A store already at the new place must
            // keep its own text, and otherwise the text from the former place must have arrived.
            EXPECT_EQ(content, c.currentStore ? "current" : "former");
        }
        // Moved means gone from the former place; kept means left alone.
        EXPECT_EQ(std::filesystem::exists(former), c.kind == Kind::keptNewer);
        // A second launch finds nothing more to do.
        EXPECT_NE(moveFormerWebsiteData(former, current).kind, Kind::moved);
        std::filesystem::remove_all(root);
    }
}

TEST(WebsiteDataMove, LeavesALinkOrAFileAtTheFormerPlaceAlone) {
    char pattern[] = "/tmp/larkspire-webdata-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    std::filesystem::create_directories(root / "elsewhere");
    // The link points to a real folder, so a check that follows links would take it for a store.
    // The move has to look at the entry itself.
    std::filesystem::create_directory_symlink(root / "elsewhere", root / "former-link");
    std::ofstream(root / "former-file") << "x";
    for (const char* name : {"former-link", "former-file"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(moveFormerWebsiteData(root / name, root / "current").kind,
                  WebsiteDataMove::Kind::nothingToMove);
        EXPECT_FALSE(std::filesystem::exists(root / "current"));
    }
    std::filesystem::remove_all(root);
}

TEST(WebsiteDataMove, TheStoreLivesUnderTheStateFolderOutsideTheDataDirectory) {
    const char* saved[] = {g_getenv("XDG_STATE_HOME"), g_getenv("XDG_DATA_HOME")};
    // The values are copied before setenv runs, because a pointer from g_getenv may become invalid
    // once the variable changes. Unset is kept as an empty string.
    const std::string keep[] = {saved[0] ? saved[0] : "", saved[1] ? saved[1] : ""};
    ::setenv("XDG_STATE_HOME", "/tmp/lk-state", 1);
    ::setenv("XDG_DATA_HOME", "/tmp/lk-share", 1);
    const std::filesystem::path dataDir = "/tmp/lk-share/Larkspire";
    const auto current = websiteDataDirFor(dataDir);
    const auto former = formerWebsiteDataDirFor(dataDir);
    EXPECT_EQ(current.parent_path(), "/tmp/lk-state/Larkspire/webkit");
    EXPECT_EQ(former.parent_path(), "/tmp/lk-share/Larkspire/webkit");
    // The folder name depends on the data directory: one directory gives the same name at both
    // places, and another directory gives a different name.
    EXPECT_EQ(current.filename(), former.filename());
    EXPECT_EQ(current.filename().string().size(), 32u);
    EXPECT_NE(websiteDataDirFor("/tmp/other").filename(), current.filename());
    // lexically_relative works on the text alone, so no folder has to exist. The result here
    // begins with ../../lk-state, and rfind at position 0 tests just the start.
    const std::string relative = current.lexically_relative(dataDir).string();
    EXPECT_EQ(relative.rfind("..", 0), 0u) << "not inside the data directory: " << current;
    // The checks above use EXPECT, which continues after a failure, so a failed check does not
    // leave the changed environment to later tests.
    for (int i = 0; i < 2; ++i) {
        if (keep[i].empty())
            ::unsetenv(i == 0 ? "XDG_STATE_HOME" : "XDG_DATA_HOME");
        else
            ::setenv(i == 0 ? "XDG_STATE_HOME" : "XDG_DATA_HOME", keep[i].c_str(), 1);
    }
}

}  // namespace
}  // namespace larkspire::web
