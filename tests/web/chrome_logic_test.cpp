// The title-bar chrome's geometry, the splash's timing, the injected scripts'
// values and the web-process module folder check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/json.h"
#include "web/chrome_geometry.h"
#include "web/desktop_scripts.h"
#include "web/motion.h"
#include "web/web_extension_folder.h"

namespace larkspire::web {
namespace {

Regions report(std::vector<Rect> drag,
               std::vector<Rect> holes,
               double row = 0,
               double mainLeft = 0,
               double topbarBottom = 0) {
    return {std::move(drag), std::move(holes), row, mainLeft, topbarBottom};
}

// Rectangles are half-open: the left and top edges belong to them, the right and bottom ones do
// not. The drag area 0..200 by 0..58 therefore takes (0, 0) but neither x = 200 nor y = 58, and
// the hole 97..123 gives x = 123 back to dragging.
TEST(DragRegionTest, HolesAndEdgesDecideWhatDrags) {
    DragRegionModel model;
    EXPECT_FALSE(model.isDragPoint(10, 10, 1, false));  // nothing before a report
    model.update(report({{0, 0, 200, 58}}, {{97, 7, 26, 26}}));
    struct Case {
        double x, y;
        bool drag;
    };
    const Case cases[] = {
        {0, 0, true},     {199.9, 57.9, true}, {200, 10, false},
        {10, 58, false},  {100, 10, false},  // in a hole
        {96.9, 10, true}, {123, 10, true},     {-1, 10, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(model.isDragPoint(c.x, c.y, 1, false), c.drag) << c.x << "," << c.y;
    EXPECT_FALSE(model.isDragPoint(10, 10, 1, true)) << "nothing drags in full screen";

    model.update(report({}, {{0, 0, 500, 500}}));
    EXPECT_FALSE(model.isDragPoint(10, 10, 1, false)) << "holes alone never drag";
}

TEST(DragRegionTest, ScalesByTheZoom) {
    DragRegionModel model;
    model.update(report({{0, 0, 200, 58}}, {{10, 10, 20, 20}}));
    EXPECT_EQ(model.dragRects(1.25, false), (std::vector<Rect>{{0, 0, 250, 72.5}}));
    EXPECT_EQ(model.holeRects(1.25), (std::vector<Rect>{{12.5, 12.5, 25, 25}}));
    EXPECT_TRUE(model.dragRects(1.25, true).empty());
    EXPECT_EQ(model.holeRects(1.25).size(), 1u) << "holes stay in full screen";
    // Points are in window units after the zoom: (249, 72) lies outside the reported 200 by 58 but
    // inside the scaled 250 by 72.5.
    EXPECT_TRUE(model.isDragPoint(249, 72, 1.25, false));
}

// A value out of range is not moved to the nearest bound but replaced by the default. The row is
// accepted from 24 to 96, so 20 and 97 both give 58; the sidebar edge is kept at 599 and turns to
// 0 at 600, the top bar's is kept at 299 and turns to 0 at 300.
TEST(DragRegionTest, FirstRowAndFindAnchorAreClamped) {
    struct Case {
        double row, mainLeft, topbarBottom;
        double expectRow, expectLeft, expectTop;
    };
    const Case cases[] = {
        {20, 600, 300, 58, 0, 0}, {97, -1, -1, 58, 0, 0}, {24, 599, 299, 24, 599, 299},
        {96, 0, 0, 96, 0, 0},     {0, 0, 0, 58, 0, 0},    {60.5, 220, 58, 60.5, 220, 58},
    };
    for (const Case& c : cases) {
        DragRegionModel model;
        model.update(report({}, {}, c.row, c.mainLeft, c.topbarBottom));
        EXPECT_EQ(model.firstRowHeight(), c.expectRow) << c.row;
        EXPECT_EQ(model.anchorLeft(), c.expectLeft) << c.mainLeft;
        EXPECT_EQ(model.anchorTop(), c.expectTop) << c.topbarBottom;
    }
}

TEST(DragRegionTest, SaysWhatChanged) {
    DragRegionModel model;
    // 58, 0 and 0 are the values the model starts with, so this first report counts as no change.
    // Further down, a new drag rectangle alone sets neither flag.
    auto change = model.update(report({}, {}, 58, 0, 0));
    EXPECT_FALSE(change.firstRow);
    EXPECT_FALSE(change.findAnchor);
    change = model.update(report({}, {}, 64, 220, 64));
    EXPECT_TRUE(change.firstRow);
    EXPECT_TRUE(change.findAnchor);
    change = model.update(report({{0, 0, 1, 1}}, {}, 64, 220, 64));
    EXPECT_FALSE(change.firstRow);
    EXPECT_FALSE(change.findAnchor);
}

TEST(TitleButtonsTest, CentredInTheZoomedFirstRow) {
    const TitleButtonsLayout at1 = layoutTitleButtons(58, 1.0, 12);
    EXPECT_EQ(at1.rowHeight, 58);
    EXPECT_EQ(at1.y, 23);
    const TitleButtonsLayout zoomed = layoutTitleButtons(58, 1.25, 12);
    EXPECT_EQ(zoomed.rowHeight, 73);  // 72.5 rounded away from zero
    EXPECT_EQ(zoomed.y, 31);          // (73 - 12) / 2 = 30.5
    EXPECT_EQ(zoomed.x, (std::array<double, 3>{20, 40, 60})) << "x never scales";
    // Each button covers 12 units from its x and from y = 31, far edges excluded: 71.9 is inside
    // 60..72, 34 falls in the gap between 32 and 40, and y = 43 is already below.
    EXPECT_EQ(zoomed.hit(20, 31), 0);
    EXPECT_EQ(zoomed.hit(45, 35), 1);
    EXPECT_EQ(zoomed.hit(71.9, 42.9), 2);
    EXPECT_EQ(zoomed.hit(34, 35), -1);
    EXPECT_EQ(zoomed.hit(45, 43), -1);
}

TEST(FindBarFrameTest, SitsUnderTheTopBarRightOfTheSidebar) {
    DragRegionModel model;
    // No report: under the first row at the left edge.
    EXPECT_EQ(findBarFrame(model, 1, 1440, 900, 40), (Rect{0, 58, 1440, 40}));
    model.update(report({}, {}, 58, 220, 64));
    // The arguments after the zoom are the window's width and height and the bar's height. The bar
    // runs from the anchor to the right edge, 1440 - 220 = 1220. Zoom 1.25 moves the anchor to 275
    // and 80 and leaves 1165, while the bar's own 40 stays.
    EXPECT_EQ(findBarFrame(model, 1, 1440, 900, 40), (Rect{220, 64, 1220, 40}));
    EXPECT_EQ(findBarFrame(model, 1.25, 1440, 900, 40), (Rect{275, 80, 1165, 40}));
    EXPECT_EQ(findBarFrame(model, 1, 200, 900, 40).width, 0) << "never negative";
    // Turns a rectangle measured from the bottom into one measured from the top: 900 - 100 - 20 =
    // 780.
    EXPECT_EQ(toTopLeft({10, 100, 50, 20}, 900), (Rect{10, 780, 50, 20}));
}

TEST(TitlebarActionTest, FollowsTheDesktopSetting) {
    EXPECT_EQ(titlebarDoubleClickAction("minimize"), TitlebarAction::minimize);
    EXPECT_EQ(titlebarDoubleClickAction("none"), TitlebarAction::none);
    for (const char* other : {"toggle-maximize", "toggle-maximize-vertically", "lower", "menu", ""})
        EXPECT_EQ(titlebarDoubleClickAction(other), TitlebarAction::toggleMaximize) << other;
    // The axes are tested one by one with a strict comparison: (8, -8) is about 11.3 away on the
    // diagonal yet stays within the threshold, while -8.5 on one axis is enough.
    EXPECT_FALSE(beyondDragThreshold(8, -8, 8));
    EXPECT_TRUE(beyondDragThreshold(0, -8.5, 8));
    EXPECT_TRUE(beyondDragThreshold(9, 0, 8));
}

// ---- Timing -------------------------------------------------------------------------

TEST(CubicBezierTest, SolvesKnownCurves) {
    // Linear control points give the identity.
    const CubicBezier linear(0, 0, 1, 1);
    for (double t : {0.1, 0.37, 0.5, 0.9})
        EXPECT_NEAR(linear.value(t), t, 1e-6);
    // CSS ease-in-out is symmetric about its midpoint.
    const CubicBezier ease = CubicBezier::easeInOut();
    EXPECT_NEAR(ease.value(0.5), 0.5, 1e-6);
    for (double t : {0.1, 0.25, 0.4})
        EXPECT_NEAR(ease.value(t) + ease.value(1 - t), 1.0, 1e-6) << t;
    // Reference values of CSS ease-out (0, 0, 0.58, 1).
    EXPECT_NEAR(CubicBezier::easeOut().value(0.5), 0.6854, 1e-3);
    EXPECT_EQ(ease.value(-1), 0);
    EXPECT_EQ(ease.value(2), 1);
    // Monotonic.
    const CubicBezier glide = CubicBezier::glide();
    double previous = 0;
    for (int i = 1; i <= 100; ++i) {
        const double v = glide.value(i / 100.0);
        EXPECT_GE(v, previous - 1e-9) << i;
        previous = v;
    }
}

TEST(GlideTest, BarEntersAndLeavesTheTrackFully) {
    // The bar is 0.38 of the track: 188 * 0.38 = 71.44. Its centre starts half a bar before the
    // track, at -35.72, and ends half a bar past it, at 188 + 35.72 = 223.72, so the bar is off
    // the track at both ends.
    EXPECT_NEAR(Glide::barWidth(188), 71.44, 1e-9);
    EXPECT_NEAR(Glide::startCentre(188), -35.72, 1e-9);
    EXPECT_NEAR(Glide::endCentre(188), 223.72, 1e-9);
    EXPECT_NEAR(Glide::centreAt(188, 0), -35.72, 1e-9);
    EXPECT_NEAR(Glide::centreAt(188, 1.35 / 2), 94, 1e-6);  // symmetric curve: halfway
    // The motion repeats with a period of 1.35 seconds, so 0.1 into the second round is the same
    // place as 0.1 into the first.
    EXPECT_NEAR(Glide::centreAt(188, 1.35 + 0.1), Glide::centreAt(188, 0.1), 1e-9);
    EXPECT_LT(Glide::centreAt(188, 0.2), 94 - 30) << "slow start";
}

TEST(SplashTimingTest, HintsEntranceAndFade) {
    // Both limits are exclusive: at exactly 10 seconds there is no hint yet, and at exactly 40 it
    // is still the first one.
    EXPECT_EQ(slowHint(10), std::nullopt);
    EXPECT_EQ(slowHint(10.001), kSlowHint);
    EXPECT_EQ(slowHint(40), kSlowHint);
    EXPECT_EQ(slowHint(40.5), kVerySlowHint);
    EXPECT_EQ(entranceAt(0).opacity, 0);
    EXPECT_NEAR(entranceAt(0).scale, 0.94, 1e-12);
    EXPECT_EQ(entranceAt(0.55).opacity, 1);
    EXPECT_EQ(entranceAt(0.55).scale, 1);
    EXPECT_EQ(fadeOpacity(0, 0.45), 1);
    EXPECT_NEAR(fadeOpacity(0.225, 0.45), 0.5, 1e-6);
    EXPECT_EQ(fadeOpacity(0.45, 0.45), 0);
    // A fade of no length counts as finished at once, where dividing the elapsed time by it would
    // give 0 / 0.
    EXPECT_EQ(fadeOpacity(0, 0), 0);
}

// ---- Scripts ------------------------------------------------------------------------

TEST(DesktopScriptsTest, StringLiteralsKeepTheirValue) {
    for (const std::string& text :
         {std::string("plain"), std::string("a \"quote\" and a \\ backslash"),
          std::string("</script><script>alert(1)</script>"), std::string("line\nbreak\ttab"),
          std::string("数据文件夹 ~/.local/share/Larkspire"), std::string("\x01\x1f", 2)}) {
        const std::string literal = DesktopScripts::jsString(text);
        ASSERT_GE(literal.size(), 2u);
        EXPECT_EQ(literal.front(), '"');
        EXPECT_EQ(literal.back(), '"');
        EXPECT_EQ(literal.find('\n'), std::string::npos) << "one line";
        const auto parsed = platform::parseJson(literal);
        ASSERT_TRUE(parsed) << literal;
        EXPECT_EQ(parsed->get<std::string>(), text);
    }
    EXPECT_EQ(DesktopScripts::jsString("\xff\xfe"), "\"\"") << "invalid UTF-8";
}

TEST(DesktopScriptsTest, VibrancyAndPathsReachTheScript) {
    DesktopScripts::Paths paths{"~/数据", "~/数据/larkspire.env", "larkspire.env", "~/log's"};
    const std::string plain = DesktopScripts::desktopStyle("1.2\"3", "7", false, paths);
    EXPECT_NE(plain.find("\"vibrant\":false"), std::string::npos);
    EXPECT_NE(plain.find(DesktopScripts::jsString("1.2\"3")), std::string::npos);
    EXPECT_NE(plain.find(DesktopScripts::jsString("~/log's")), std::string::npos);
    EXPECT_NE(plain.find("\"sidebarStrip\":38"), std::string::npos);
    const std::string vibrant = DesktopScripts::desktopStyle("1", "7", true, paths);
    EXPECT_NE(vibrant.find("\"vibrant\":true"), std::string::npos);
    EXPECT_NE(vibrant.find("classList.add('desk-vibrant')"), std::string::npos);
    EXPECT_NE(DesktopScripts::styleSheet().find("padding-top: var(--larkspire-sidebar-strip);"),
              std::string::npos);
    EXPECT_NE(DesktopScripts::showRoute("#/help'); alert('x")
                  .find(DesktopScripts::jsString("#/help'); alert('x")),
              std::string::npos);
}

// ---- Module folder --------------------------------------------------------------

class ModuleFolderTest : public ::testing::Test {
  protected:
    // The name carries the process id and the test's name, so tests running side by side do not
    // share a folder, and leftovers under the same name go first. The modes are set by hand
    // because the umask would otherwise decide them.
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("larkspire-webext-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "modules");
        ::chmod((root_ / "modules").c_str(), 0755);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // its mode is set. Three letters are enough: the accepting test passes without a real
        // library.
        std::ofstream(root_ / "modules" / "larkspire-desktop.so") << "ELF";
        ::chmod((root_ / "modules" / "larkspire-desktop.so").c_str(), 0644);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    // No value means the folder is accepted; a string means something is wrong with it, so
    // EXPECT_TRUE(problem()) expects a refusal.
    std::optional<std::string> problem() {
        return webExtensionFolderProblem(root_ / "modules", "larkspire-desktop.so");
    }
    std::filesystem::path root_;
};

TEST_F(ModuleFolderTest, AcceptsAFolderWithOnlyTheModule) {
    EXPECT_EQ(problem(), std::nullopt);
}

TEST_F(ModuleFolderTest, RefusesOtherFilesWritableFoldersAndMissingModules) {
    // The first three steps each break one thing and undo it before the next, so a refusal has a
    // single cause.
    std::ofstream(root_ / "modules" / "other.so") << "ELF";
    EXPECT_TRUE(problem());
    std::filesystem::remove(root_ / "modules" / "other.so");

    ::chmod((root_ / "modules").c_str(), 0777);
    EXPECT_TRUE(problem());
    ::chmod((root_ / "modules").c_str(), 0755);

    ::chmod((root_ / "modules" / "larkspire-desktop.so").c_str(), 0666);
    EXPECT_TRUE(problem());
    ::chmod((root_ / "modules" / "larkspire-desktop.so").c_str(), 0644);

    std::filesystem::remove(root_ / "modules" / "larkspire-desktop.so");
    std::filesystem::create_symlink("/bin/true", root_ / "modules" / "larkspire-desktop.so");
    EXPECT_TRUE(problem()) << "a link is not a plain file";
    std::filesystem::remove(root_ / "modules" / "larkspire-desktop.so");
    EXPECT_TRUE(problem()) << "empty folder";

    EXPECT_TRUE(webExtensionFolderProblem(root_ / "missing", "larkspire-desktop.so"));
}

}  // namespace
}  // namespace larkspire::web
