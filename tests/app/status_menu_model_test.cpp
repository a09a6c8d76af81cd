/*
 * Checks the entry list and tooltip built for the status menu. Each StatusCase row drives one
 * parameterized run, which passes its state, label and running flag to statusMenuModel and
 * compares the whole returned vector, so an extra, missing or reordered entry fails. Two plain
 * tests cover the tooltip and the label's way from SingleInstance::dataDirLabel into the menu.
 */
#include "app/status_menu_model.h"

#include <gtest/gtest.h>

#include "app/single_instance.h"
#include "platform/paths.h"

namespace larkspire::app {
namespace {

using Kind = StatusMenuEntry::Kind;

struct StatusCase {
    const char* name;
    std::string state;
    std::optional<std::string> label;
    // In the table this changes only whether restart is enabled; open and quit stay enabled when
    // it is false.
    bool running;
    std::vector<StatusMenuEntry> expected;
};

const StatusCase kCases[] = {
    {"starting_default_dir",
     kInitialStateText,
     std::nullopt,
     false,
     {{Kind::stateLine, "Larkspire 正在启动…", false},
      {Kind::separator, "", false},
      {Kind::open, "打开 Larkspire", true},
      {Kind::restart, "重新启动后台服务", false},
      {Kind::separator, "", false},
      {Kind::quit, "退出 Larkspire", true}}},
    {"running_custom_dir",
     "Larkspire 运行中",
     "数据目录：~/Research",
     true,
     {{Kind::stateLine, "Larkspire 运行中", false},
      {Kind::dataDirLine, "数据目录：~/Research", false},
      {Kind::separator, "", false},
      {Kind::open, "打开 Larkspire", true},
      {Kind::restart, "重新启动后台服务", true},
      {Kind::separator, "", false},
      {Kind::quit, "退出 Larkspire", true}}},
    {"stopped_custom_dir",
     "Larkspire 后台已停止",
     "数据目录：/srv/larkspire",
     false,
     {{Kind::stateLine, "Larkspire 后台已停止", false},
      {Kind::dataDirLine, "数据目录：/srv/larkspire", false},
      {Kind::separator, "", false},
      {Kind::open, "打开 Larkspire", true},
      {Kind::restart, "重新启动后台服务", false},
      {Kind::separator, "", false},
      {Kind::quit, "退出 Larkspire", true}}},
};

class StatusMenuModelTest : public testing::TestWithParam<StatusCase> {};

TEST_P(StatusMenuModelTest, LinesFollowStateAndDataDirectory) {
    const StatusCase& c = GetParam();
    EXPECT_EQ(statusMenuModel(c.state, c.label, c.running), c.expected);
}

// The States/ prefix keeps these runs in a suite apart from the plain TESTs below, which use
// another fixture. gtest accepts only letters, digits and underscores in the generated names, and
// they must be unique.
INSTANTIATE_TEST_SUITE_P(States,
                         StatusMenuModelTest,
                         testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StatusMenuModelTest, TooltipCarriesTheLabelOnASecondLine) {
    EXPECT_EQ(statusTooltip(std::nullopt), "Larkspire");
    EXPECT_EQ(statusTooltip("数据目录：~/R"), "Larkspire\n数据目录：~/R");
}

TEST(StatusMenuModelTest, LabelComesFromTheCommandLineDataDirectoryOnly) {
    const std::filesystem::path home = platform::homeDirectory();
    EXPECT_FALSE(SingleInstance::dataDirLabel(home / "somewhere", false));
    const auto label = SingleInstance::dataDirLabel(home / "Research", true);
    ASSERT_TRUE(label);
    // A label adds an entry right after the state line, so index 1 is the data directory; without
    // a label it would be the separator.
    EXPECT_EQ(statusMenuModel("x", label, true)[1].title, "数据目录：~/Research");
}

}  // namespace
}  // namespace larkspire::app
