#include "core/launch_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace larkspire::core {
namespace {

namespace fs = std::filesystem;

const LaunchOptions::Context kContext{"/home/ada", "/home/ada/.local/share",
                                      "/home/ada/.local/state", "/work/here"};
const fs::path kDefaultData = "/home/ada/.local/share/Larkspire";
const fs::path kDefaultLogs = "/home/ada/.local/state/Larkspire/logs";

struct ParseCase {
    const char* name;
    std::vector<std::string> args;  // after the program path
    fs::path dataDir;
    fs::path logDir;
    bool customDataDir;
    bool webInspector;
};

// Names the case in test listings instead of a byte dump.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << '"' << c.name << '"';
}

class LaunchOptionsParse : public testing::TestWithParam<ParseCase> {};

TEST_P(LaunchOptionsParse, Parses) {
    const ParseCase& c = GetParam();
    std::vector<std::string> args{"/opt/Larkspire.app/Contents/MacOS/Larkspire"};
    args.insert(args.end(), c.args.begin(), c.args.end());

    LaunchOptions options = LaunchOptions::parse(args, kContext);

    EXPECT_EQ(options.dataDir, c.dataDir);
    EXPECT_EQ(options.logDir, c.logDir);
    EXPECT_EQ(options.customDataDir, c.customDataDir);
    EXPECT_EQ(options.webInspector, c.webInspector);
    EXPECT_FALSE(options.uiRoute.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases,
    LaunchOptionsParse,
    testing::Values(
        ParseCase{"NoArguments", {}, kDefaultData, kDefaultLogs, false, false},
        ParseCase{"SeparateTildeValue",
                  {"--data-dir", "~/lab"},
                  "/home/ada/lab",
                  kDefaultLogs,
                  true,
                  false},
        ParseCase{"JoinedTildeValue",
                  {"--data-dir=~/lab"},
                  "/home/ada/lab",
                  kDefaultLogs,
                  true,
                  false},
        ParseCase{"BareTilde", {"--log-dir", "~"}, kDefaultData, "/home/ada", false, false},
        ParseCase{"TildeInsideIsLiteral",
                  {"--data-dir", "a/~/b"},
                  "/work/here/a/~/b",
                  kDefaultLogs,
                  true,
                  false},
        ParseCase{"JoinedEmptyValueKeepsDefaultButIsCustom",
                  {"--data-dir="},
                  kDefaultData,
                  kDefaultLogs,
                  true,
                  false},
        ParseCase{"SeparateEmptyValue",
                  {"--data-dir", ""},
                  kDefaultData,
                  kDefaultLogs,
                  true,
                  false},
        ParseCase{"ValueOptionLastHasNoValue",
                  {"--data-dir"},
                  kDefaultData,
                  kDefaultLogs,
                  false,
                  false},
        ParseCase{"ValueThatLooksLikeAFlag",
                  {"--data-dir", "--inspect"},
                  "/work/here/--inspect",
                  kDefaultLogs,
                  true,
                  false},
        ParseCase{"InspectFlag", {"--inspect"}, kDefaultData, kDefaultLogs, false, true},
        ParseCase{"InspectJoinedToAValueIsNoFlag",
                  {"--inspect=yes"},
                  kDefaultData,
                  kDefaultLogs,
                  false,
                  false},
        ParseCase{"InspectJoinedToEmpty", {"--inspect="}, kDefaultData, kDefaultLogs, false, false},
        ParseCase{"SecondLogDirWins",
                  {"--log-dir", "/a", "--log-dir=/b"},
                  kDefaultData,
                  "/b",
                  false,
                  false},
        ParseCase{"RelativeWithDotDot",
                  {"--data-dir", "../x/./y/../z"},
                  "/work/x/z",
                  kDefaultLogs,
                  true,
                  false},
        ParseCase{"TrailingSeparatorAndDotDot",
                  {"--log-dir", "/srv/logs/old/../"},
                  kDefaultData,
                  "/srv/logs",
                  false,
                  false},
        ParseCase{"ValueWithEquals", {"--data-dir=/d/a=b"}, "/d/a=b", kDefaultLogs, true, false},
        ParseCase{"PlainArgumentsIgnoredAnywhere",
                  {"stray", "--inspect", "-x", "--log-dir", "/l", "tail"},
                  kDefaultData,
                  "/l",
                  false,
                  true},
        ParseCase{"SingleDashOptionIsNotAnOption",
                  {"-data-dir", "/d"},
                  kDefaultData,
                  kDefaultLogs,
                  false,
                  false},
        ParseCase{"UnknownFlagsAndValuesIgnored",
                  {"--verbose", "--colour=red"},
                  kDefaultData,
                  kDefaultLogs,
                  false,
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LaunchOptionsParseTest, OnlyTheProgramPathOrNothingAtAllGiveDefaults) {
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"prog"}}) {
        LaunchOptions options = LaunchOptions::parse(args, kContext);
        EXPECT_EQ(options.dataDir, kDefaultData);
        EXPECT_EQ(options.logDir, kDefaultLogs);
        EXPECT_FALSE(options.customDataDir);
    }
}

TEST(LaunchOptionsParseTest, ProgramPathIsNeverReadAsAnOption) {
    LaunchOptions options = LaunchOptions::parse({"--inspect", "--data-dir", "/d"}, kContext);
    EXPECT_FALSE(options.webInspector);
    EXPECT_EQ(options.dataDir, "/d");
}

TEST(LaunchOptionsParseTest, SymbolicLinksAreNotResolved) {
    // The path is standardised lexically only: a link component stays as given.
    char pattern[] = "/tmp/larkspire-options-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    fs::path root = pattern;
    fs::create_directory(root / "real");
    fs::create_directory_symlink(root / "real", root / "link");
    LaunchOptions::Context context = kContext;
    context.workingDirectory = root;

    LaunchOptions options = LaunchOptions::parse({"prog", "--data-dir", "link/./data"}, context);

    EXPECT_EQ(options.dataDir, root / "link" / "data");
    fs::remove_all(root);
}

TEST(LaunchOptionsDefaultsTest, FollowXdgBaseFolders) {
    setenv("XDG_DATA_HOME", "/xdg/data", 1);
    setenv("XDG_STATE_HOME", "/xdg/state", 1);
    LaunchOptions options = LaunchOptions::parse({"prog"});
    EXPECT_EQ(options.dataDir, "/xdg/data/Larkspire");
    EXPECT_EQ(options.logDir, "/xdg/state/Larkspire/logs");
}

TEST(LaunchOptionsSharedTest, ParsesTheHandedArgumentsOnceFromAnyThread) {
    const char* argv[] = {"prog", "--data-dir", "/shared/data", "--inspect", nullptr};
    LaunchOptions::setProcessArguments(4, argv);

    const LaunchOptions* seen[4] = {};
    std::vector<std::thread> threads;
    for (auto& slot : seen)
        threads.emplace_back([&slot] { slot = &LaunchOptions::shared(); });
    for (auto& thread : threads)
        thread.join();

    for (const LaunchOptions* options : seen)
        EXPECT_EQ(options, seen[0]);
    EXPECT_EQ(seen[0]->dataDir, "/shared/data");
    EXPECT_TRUE(seen[0]->webInspector);

    const char* later[] = {"prog", "--data-dir", "/other", nullptr};
    LaunchOptions::setProcessArguments(3, later);
    EXPECT_EQ(LaunchOptions::shared().dataDir, "/shared/data");  // fixed for the process
}

}  // namespace
}  // namespace larkspire::core
