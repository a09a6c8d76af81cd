// The launcher entry and the icon theme that the build writes for the bundle,
// what the bundle carries of them, and the per-user install.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/app_icons.h"
#include "core/core_test_support.h"
#include "platform/child_process.h"

namespace larkspire::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::testing::readText, core::testing::TempDir;

const fs::path kBuild = LARKSPIRE_BUILD_DIR;
const fs::path kShare = kBuild / "share";
const fs::path kResources = kBuild / "Larkspire.app" / "Contents" / "Resources";
const fs::path kDesktopFile = kShare / "applications" / "com.quendal.larkspire.desktop";
const std::vector<int> kSizes = {16, 22, 24, 32, 48, 64, 128, 256, 512};

struct RunResult {
    int status = -1;
    std::string output;
};

// A tool run to its end, its standard output and error together.
RunResult run(const std::string& executable,
              const std::vector<std::string>& arguments,
              const fs::path& scratch) {
    const fs::path out = scratch / "tool-output.txt";
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    platform::SpawnOptions options;
    options.executable = executable;
    options.arguments = arguments;
    options.environment = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    options.out = platform::Stdio::from(fd);
    options.err = platform::Stdio::from(fd);
    auto child = platform::ChildProcess::spawn(std::move(options));
    ::close(fd);
    if (!child.ok())
        return {-1, child.error().message};
    const auto status = child.value()->waitFor(120s);
    return {status && !status->signalled ? status->code : -1, readText(out)};
}

// The value of a key of the [Desktop Entry] group.
std::string entryValue(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    }
    return {};
}

TEST(DesktopEntry, ValidatesAndStartsTheBundle) {
    ASSERT_TRUE(fs::is_regular_file(kDesktopFile)) << kDesktopFile;
    TempDir scratch;
    const RunResult validated =
        run("/usr/bin/desktop-file-validate", {kDesktopFile.string()}, scratch.path());
    EXPECT_EQ(validated.status, 0) << validated.output;
    EXPECT_EQ(validated.output, "") << "warnings and hints count too";

    const std::string text = readText(kDesktopFile);
    EXPECT_EQ(entryValue(text, "Type"), "Application");
    EXPECT_EQ(entryValue(text, "Name"), "Larkspire");
    EXPECT_EQ(entryValue(text, "Icon"), kAppIconName);
    // The window class GTK gives the windows (the program name) ties them to
    // the entry.
    EXPECT_EQ(entryValue(text, "StartupWMClass"), "Larkspire");
    const fs::path executable = kBuild / "Larkspire.app" / "Contents" / "MacOS" / "Larkspire";
    EXPECT_EQ(entryValue(text, "Exec"), "\"" + executable.string() + "\"");
    EXPECT_EQ(entryValue(text, "TryExec"), executable.string());
    EXPECT_EQ(::access(executable.c_str(), X_OK), 0) << executable;
}

// Every rendered size exists at its size, in the build's theme and in the
// bundle's, from the brand's mark.
TEST(DesktopIcons, RenderedAtTheUsualSizesInTheBuildAndTheBundle) {
    for (const fs::path& theme : {kShare / "icons" / "hicolor", kResources / "icons" / "hicolor"}) {
        for (int size : kSizes) {
            const std::string dir = std::to_string(size) + "x" + std::to_string(size);
            const fs::path png = theme / dir / "apps" / (std::string(kAppIconName) + ".png");
            SCOPED_TRACE(png.string());
            GError* error = nullptr;
            GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), &error);
            ASSERT_NE(image, nullptr) << (error ? error->message : "no image");
            EXPECT_EQ(gdk_pixbuf_get_width(image), size);
            EXPECT_EQ(gdk_pixbuf_get_height(image), size);
            EXPECT_TRUE(gdk_pixbuf_get_has_alpha(image));
            // The corner of the rounded tile stays clear; its middle is drawn.
            const guchar* pixels = gdk_pixbuf_read_pixels(image);
            const int stride = gdk_pixbuf_get_rowstride(image);
            EXPECT_EQ(pixels[3], 0);
            EXPECT_EQ(pixels[(size / 2) * stride + (size / 2) * 4 + 3], 255);
            g_object_unref(image);
        }
        const fs::path scalable =
            theme / "scalable" / "apps" / (std::string(kAppIconName) + ".svg");
        EXPECT_EQ(readText(scalable), readText(LARKSPIRE_SOURCE_DIR "/resources/LarkspireMark.svg"))
            << scalable;
        const fs::path symbolic =
            theme / "symbolic" / "apps" / (std::string(kStatusIconName) + ".svg");
        EXPECT_EQ(readText(symbolic),
                  readText(LARKSPIRE_SOURCE_DIR "/resources/StatusTemplate.svg"))
            << symbolic;
    }
    // Found without the theme's index as well, by a lookup in the folder itself.
    EXPECT_TRUE(fs::is_regular_file(kResources / "icons" / (std::string(kAppIconName) + ".svg")));
    EXPECT_TRUE(
        fs::is_regular_file(kResources / "icons" / (std::string(kStatusIconName) + ".svg")));
}

// `cmake --install` puts the entry and the icons where a user's launcher finds
// them under the prefix (~/.local by default).
TEST(DesktopInstall, PutsTheEntryAndIconsUnderThePrefix) {
    TempDir prefix;
    const RunResult installed = run("/usr/bin/cmake",
                                    {"--install", kBuild.string(), "--component", "desktop",
                                     "--prefix", prefix.path().string()},
                                    prefix.path());
    ASSERT_EQ(installed.status, 0) << installed.output;
    const fs::path entry = prefix / "share/applications/com.quendal.larkspire.desktop";
    EXPECT_EQ(readText(entry), readText(kDesktopFile));
    for (int size : kSizes) {
        const std::string dir = std::to_string(size) + "x" + std::to_string(size);
        EXPECT_TRUE(fs::is_regular_file(prefix.path() / "share/icons/hicolor" / dir / "apps" /
                                        (std::string(kAppIconName) + ".png")))
            << dir;
    }
    EXPECT_TRUE(fs::is_regular_file(prefix.path() / "share/icons/hicolor/scalable/apps" /
                                    (std::string(kAppIconName) + ".svg")));
    EXPECT_TRUE(fs::is_regular_file(prefix.path() / "share/icons/hicolor/symbolic/apps" /
                                    (std::string(kStatusIconName) + ".svg")));
}

}  // namespace
}  // namespace larkspire::app
