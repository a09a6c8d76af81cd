/*
 * Pins the texts that go into the diagnostics export, mostly word for word, so a change of wording
 * in Diagnostics needs the same change here. Files are written to temporary folders, the time is
 * fixed at kNow and the machine is a FakeSystemFacts, which keeps the results the same wherever
 * the tests run. Option names, log tails and crash reports are checked from real files; the
 * summary is built from a Context, and the backend answers from an Answers map that passes through
 * a Redactor.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "diagnostics/diagnostics.h"
#include "diagnostics/diagnostics_test_support.h"
#include "diagnostics/text_util.h"
#include "platform/child_process.h"

namespace larkspire::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::FakeSystemFacts;
using testing::TempDir;
using testing::writeFile;
using Clock = std::chrono::system_clock;

// 2025-03-14 09:30:05 UTC.
const Clock::time_point kNow = Clock::from_time_t(1741944605);

// ---- option names --------------------------------------------------------

TEST(ConfigKeys, ListsNamesOnlyFirstOccurrenceFirst) {
    // Two names remain from seven lines. The second A is a duplicate, B is commented out, 1X
    // starts with a digit, D-E holds a hyphen and F has no equals sign.
    TempDir dir;
    writeFile(dir / "larkspire.env", "export A=1\nA=2\n# B=3\nb_c = 4\n1X=5\nD-E=6\nF\n");
    EXPECT_EQ(Diagnostics::configKeys(dir.path()),
              "高级配置 larkspire.env 里生效的选项：2 项（只有名称，不含值）\n  A\n  b_c\n");
}

// Each value ends at a different line break: CR, CRLF, vertical tab, form feed, and the Unicode
// breaks U+0085, U+2028 and U+2029. If one of them were missed, the option after it would vanish
// into the value before. "exportX" is a name of its own because no blank follows "export", and M's
// name ends at the first equals sign, not at the one inside the quotes. A to H, K, exportX and M
// make 11.
TEST(ConfigKeys, SplitsAtEveryNewlineKindAndNeverShowsValues) {
    TempDir dir;
    writeFile(dir / "larkspire.env",
              "A=SECRET1\rB=SECRET2\r\nC=SECRET3\vD=SECRET4\fE=SECRET5\u0085F=SECRET6\u2028G=7"
              "\u2029H=8\n\n\t  export   K = v  \nexportX=1\n  #L=1\nM\t=\t\"quoted=value\"\n");
    const std::string text = Diagnostics::configKeys(dir.path());
    EXPECT_EQ(text,
              "高级配置 larkspire.env 里生效的选项：11 项（只有名称，不含值）\n"
              "  A\n  B\n  C\n  D\n  E\n  F\n  G\n  H\n  K\n  exportX\n  M\n");
    EXPECT_EQ(text.find("SECRET"), std::string::npos);
}

TEST(ConfigKeys, MissingFileSaysDefaultsApply) {
    TempDir dir;
    EXPECT_EQ(Diagnostics::configKeys(dir.path()),
              "高级配置 larkspire.env：不存在（全部用默认值）\n");
}

// ---- log tails -----------------------------------------------------------

class LogTail : public ::testing::Test {
  protected:
    TempDir dir;
    // The expected notes below spell this limit as 4 MB, so changing logTailBytes changes them
    // too.
    const std::uint64_t limit = Diagnostics::logTailBytes;
};

TEST_F(LogTail, FileOfExactlyTheLimitIsCopiedWhole) {
    std::string bytes(limit, 'x');
    // The line feed makes a wrong cut visible: if a file of exactly the limit were treated as too
    // large, its first 101 bytes would be missing.
    bytes[100] = '\n';
    writeFile(dir / "backend.log", bytes);
    EXPECT_EQ(Diagnostics::tail(dir / "backend.log", limit), bytes);
}

TEST_F(LogTail, LargerFileStartsWithTheNoteAfterTheFirstLineFeed) {
    // 19 bytes, then limit - 20, then 5 make limit + 4. The last limit bytes therefore start
    // inside the first line, at "ped first line", and the rest of that broken line has to go as
    // well.
    std::string bytes = "dropped first line\n" + std::string(limit - 20, 'k') + "\nlast";
    ASSERT_GT(bytes.size(), limit);
    writeFile(dir / "backend.log", bytes);
    const std::string kept = bytes.substr(bytes.size() - limit);
    const std::string expected = "（只保留最后 4 MB）\n" + kept.substr(kept.find('\n') + 1);
    EXPECT_EQ(Diagnostics::tail(dir / "backend.log", limit), expected);
}

TEST_F(LogTail, OneByteOverTheLimitCutsAfterTheFirstLineFeed) {
    // The tail starts at the line feed itself, so that one byte is dropped and limit - 1 bytes
    // remain.
    std::string bytes = "a\n" + std::string(limit - 1, 'b');
    ASSERT_EQ(bytes.size(), limit + 1);
    writeFile(dir / "backend.log", bytes);
    EXPECT_EQ(Diagnostics::tail(dir / "backend.log", limit),
              "（只保留最后 4 MB）\n" + std::string(limit - 1, 'b'));
}

// With no line feed there is no line start to cut to. Dropping up to one would lose the whole
// tail, so all limit bytes stay, although they begin in mid-line.
TEST_F(LogTail, TailWithoutLineFeedKeepsAllItsBytes) {
    writeFile(dir / "backend.log", std::string(limit + 10, 'z'));
    EXPECT_EQ(Diagnostics::tail(dir / "backend.log", limit),
              "（只保留最后 4 MB）\n" + std::string(limit, 'z'));
}

TEST_F(LogTail, CutThroughACharacterBecomesReplacementCharacters) {
    // "数" is three bytes; a limit of 7 starts at the last byte of the first.
    writeFile(dir / "update.log", "数数数");
    // The text has nine bytes, so the tail begins at offset 2 and its one stray byte becomes one
    // replacement character. The note's figure follows the limit passed in, in whole megabytes, so
    // 7 bytes read as 0.
    EXPECT_EQ(Diagnostics::tail(dir / "update.log", 7), "（只保留最后 0 MB）\n\uFFFD数数");
}

// An empty log and a missing one must stay distinguishable: the first gives an empty string, the
// second no value at all.
TEST_F(LogTail, EmptyAndMissingFiles) {
    writeFile(dir / "empty.log", "");
    EXPECT_EQ(Diagnostics::tail(dir / "empty.log", limit), "");
    EXPECT_EQ(Diagnostics::tail(dir / "missing.log", limit), std::nullopt);
}

// ---- crash reports -------------------------------------------------------

class CrashReports : public ::testing::Test {
  protected:
    TempDir dir;
    const std::string marker = "Larkspire.app/Contents/MacOS/Larkspire";

    fs::path report(const std::string& name, std::chrono::seconds age, const std::string& text) {
        fs::path file = dir / name;
        writeFile(file, text);
        // The age is set after the write, because writing would renew the file's modification
        // time.
        testing::setAge(file, kNow, age);
        return file;
    }

    std::vector<std::string> chosenNames() {
        std::vector<std::string> names;
        for (const fs::path& file : Diagnostics::crashReports(dir.path(), kNow))
            names.push_back(file.filename().string());
        return names;
    }
};

// The count is signed, so -days(2) puts a report two days after kNow.
constexpr std::chrono::seconds days(long n) {
    return std::chrono::seconds(n * 86400);
}

// A Larkspire report is taken by its name alone. The python3 and parchex reports need the marker
// in their first 65536 bytes, and a report with an unrelated name is left out even with the
// marker. The extension is matched by case, and hidden files, folders and links are skipped.
// Exactly 30 days is too old, one second less is not, and a time in the future counts as newest.
TEST_F(CrashReports, ChoosesByNameExtensionAgeAndContent) {
    report("Larkspire-2025-03-13-101010.crash", days(1), "no marker needed");
    report("python3-20d.ips", days(20), "header\n" + marker + "\n");
    // The marker starts at byte 65536, just past the part that is searched, so this report is not
    // chosen.
    report("python3-late.ips", days(2), std::string(65536, 'x') + marker);
    // The marker is 38 bytes long and starts at 65498, so it ends exactly at the edge of the
    // searched part and still counts.
    report("python3-edge.ips", days(3), std::string(65536 - marker.size(), 'x') + marker);
    report("parchex-2025-03-10-000000.crash", days(4), "Path: /opt/" + marker);
    report("scrivex-no-marker.ips", days(5), "Path: /usr/bin/scrivex");
    report("Larkspire-upper.IPS", days(1), "");
    report("Larkspire-notes.txt", days(1), "");
    report("Other-2025.crash", days(1), marker);
    report(".Larkspire-hidden.crash", days(1), "");
    report("Larkspire-30d.crash", days(30), "");
    report("Larkspire-30d-less-1s.crash", days(30) - std::chrono::seconds(1), "");
    report("Larkspire-future.ips", -days(2), "");
    fs::create_directory(dir / "Larkspire-folder.crash");
    // The link's target is chosen under its own name; following the link would put the same report
    // in twice.
    fs::create_symlink(dir / "python3-20d.ips", dir / "Larkspire-link.crash");

    EXPECT_EQ(chosenNames(),
              (std::vector<std::string>{"Larkspire-future.ips", "Larkspire-2025-03-13-101010.crash",
                                        "python3-edge.ips", "parchex-2025-03-10-000000.crash",
                                        "python3-20d.ips", "Larkspire-30d-less-1s.crash"}));
}

TEST_F(CrashReports, KeepsTheTenNewestInAStableOrder) {
    // Ages run from 0 to 11 days. With the extra report below there are 13 candidates, so the
    // three oldest, 109 to 111, fall out.
    for (int i = 0; i < 12; ++i)
        report("Larkspire-" + std::to_string(100 + i) + ".crash", days(i), "");
    // This ties with Larkspire-103 at three days. The name decides between equal ages, so 050
    // comes first whatever order the folder is read in.
    report("Larkspire-050-same-age.crash", days(3), "");
    EXPECT_EQ(chosenNames(),
              (std::vector<std::string>{"Larkspire-100.crash", "Larkspire-101.crash",
                                        "Larkspire-102.crash", "Larkspire-050-same-age.crash",
                                        "Larkspire-103.crash", "Larkspire-104.crash",
                                        "Larkspire-105.crash", "Larkspire-106.crash",
                                        "Larkspire-107.crash", "Larkspire-108.crash"}));
}

// A system that has never written a crash report may not have the folder, so that is an empty
// result and not an error.
TEST_F(CrashReports, MissingFolderGivesNothing) {
    EXPECT_TRUE(Diagnostics::crashReports(dir / "none", kNow).empty());
}

// ---- README --------------------------------------------------------------

TEST(Readme, IsTheFixedTextWithLogsAndCount) {
    // Just the log names and the number of crash reports vary. The rest is a promise to the user
    // about what the archive holds and hides, so it is compared in full.
    EXPECT_EQ(
        Diagnostics::readme({"backend.log", "update.log"}, 10),
        "Larkspire 诊断信息\n"
        "==================\n"
        "\n"
        "这个压缩包是「帮助 → 导出诊断信息…」生成的，用来帮你排查 Larkspire "
        "的问题。需要时把它发给发行方。\n"
        "\n"
        "里面有：\n"
        "  summary.txt      版本、构建号、系统版本、机型、后台服务状态、磁盘可用空间\n"
        "  backend.json     导出时后台服务的健康检查结果，以及有问题的模块\n"
        "  config-keys.txt  高级配置 larkspire.env 里设置了哪些选项（只有名称，没有值）\n"
        "  logs/            后台日志：backend.log、update.log，每份最多最后 4 MB\n"
        "  crash/           最近 30 天 Larkspire 的崩溃报告：10 份\n"
        "\n"
        "没有：\n"
        "  你的数据库、研究资料、工作区文件，以及 larkspire.env 里的任何值。\n"
        "\n"
        "已经隐藏：\n"
        "  API Key、访问令牌、密码、Cookie、推送地址、邮箱，写成 <已隐藏>；\n"
        "  你的用户名和个人文件夹路径写成 <用户> 和 ~，这台电脑的局域网名称写成 <本机>.local。\n"
        "\n"
        "日志本来就不写：自选股和分组、模拟盘的账户和成交、预警条件、任务名称和指令、对话和资料的标"
        "题、\n"
        "网址里的查询内容（只写参数名）。\n"
        "日志里仍可能有：股票代码、出错的文件名和网址、报错文字。发送前可以先打开看一看。\n");
}

// An empty list of logs must not leave a gap in the sentence; a placeholder in brackets takes its
// place.
TEST(Readme, WithoutLogsSaysSo) {
    const std::string text = Diagnostics::readme({}, 0);
    EXPECT_NE(text.find("  logs/            后台日志：（没有日志），每份最多最后 4 MB\n"),
              std::string::npos);
    EXPECT_NE(text.find("崩溃报告：0 份\n"), std::string::npos);
}

// ---- names and times -----------------------------------------------------

TEST(Names, BaseNameUsesTheTimeZone) {
    EXPECT_EQ(Diagnostics::baseName(kNow, "UTC"), "Larkspire-诊断信息-20250314-093005");
    EXPECT_EQ(Diagnostics::baseName(kNow, "Asia/Shanghai"), "Larkspire-诊断信息-20250314-173005");
}

TEST(Names, TildePath) {
    const fs::path home = "/home/demo";
    EXPECT_EQ(tildePath("/home/demo/Downloads", home), "~/Downloads");
    EXPECT_EQ(tildePath("/home/demo/", home), "~");
    // A bare prefix test would turn this into "~2/x"; the match has to end at a folder boundary.
    EXPECT_EQ(tildePath("/home/demo2/x", home), "/home/demo2/x");
    EXPECT_EQ(tildePath("/srv/x", home), "/srv/x");
}

// ---- summary -------------------------------------------------------------

class Summary : public ::testing::Test {
  protected:
    TempDir dir;
    std::shared_ptr<FakeSystemFacts> facts = std::make_shared<FakeSystemFacts>();
    Diagnostics::Context context;

    void SetUp() override {
        context.dataDir = dir / "data";
        context.logDir = dir / "logs";
        context.now = kNow;
        context.app = {"1.2.3", "45", "/opt/Larkspire.app"};
        context.system = facts;
        context.appLines = {{"运行位置", "正常"}, {"数据目录来源", "默认"}};
        // Just the data folder has to exist, as the tests put databases in it. The log folder is
        // printed as a path and stays uncreated.
        fs::create_directories(context.dataDir);
    }
};

TEST_F(Summary, FullSummaryLinesInOrder) {
    // 1572864 is 1.5 × 1048576, so the figures called MB are counted in units of 1024 × 1024.
    writeFile(context.dataDir / "larkspire.db", std::string(1572864, '\0'));  // 1.5 MiB
    writeFile(context.dataDir / "harness.db", "");
    // 3725 seconds are 1 hour, 2 minutes and 5 seconds. From an hour on the seconds are dropped,
    // which gives the "1 小时 2 分" below.
    context.backend = {true, 4242, 8765, kNow - std::chrono::seconds(3725), true, "t"};
    Diagnostics::Answers answers;
    answers["api/health"] = {200, 12, std::nullopt, ""};
    // Status 0 means that no HTTP answer came, so the line shows the error text in place of a
    // status and a time.
    answers["api/modules"] = {0, 5003, std::nullopt, "5 秒内没有回应"};
    EXPECT_EQ(Diagnostics::summary(context, answers),
              "Larkspire 诊断信息\n"
              "导出时间：2025-03-14 17:30:05 +0800（Asia/Shanghai）\n"
              "\n"
              "[应用]\n"
              "版本：1.2.3（构建 45）\n"
              "位置：/opt/Larkspire.app\n"
              "数据目录：" +
                  context.dataDir.string() +
                  "\n"
                  "日志目录：" +
                  context.logDir.string() +
                  "\n"
                  "运行位置：正常\n"
                  "数据目录来源：默认\n"
                  "\n"
                  "[系统]\n"
                  "系统：Debian GNU/Linux 12 (bookworm) 12.8.0 · 内核 6.1.0-18-amd64 · x86_64\n"
                  "机型：LENOVO ThinkPad X1 · Intel(R) Core(TM) i7-1165G7 CPU @ 2.80GHz · 8 核 · "
                  "内存 16 GB\n"
                  "语言与地区：zh-CN, en-US, fr · zh_CN\n"
                  "数据所在磁盘可用空间：100.3 GB\n"
                  "数据库大小：larkspire.db 1.5 MB · harness.db 0.0 MB\n"
                  "\n"
                  "[后台服务]\n"
                  "状态：运行中（PID 4242 · 127.0.0.1:8765 · 已运行 1 小时 2 分）\n"
                  "防 App Nap：已开启\n"
                  "健康检查（导出时）：HTTP 200，12 ms\n"
                  "模块接口：没有回应（5 秒内没有回应）\n");
}

// Unknown facts disappear in two ways. Model and processor leave a question mark, while the core
// count, memory, release, build number and the whole disk space line are left out. The line feeds
// around the searched texts make sure that whole lines match, with no empty separators left
// behind.
TEST_F(Summary, UnknownFactsAndStoppedBackend) {
    context.app.build = "";
    facts->model.reset();
    facts->processor.reset();
    facts->processors.reset();
    facts->memory.reset();
    facts->available.reset();
    facts->release.reset();
    facts->languages = {};
    context.backend = {};
    const std::string text = Diagnostics::summary(context, {});
    EXPECT_NE(text.find("\n版本：1.2.3\n"), std::string::npos);
    EXPECT_NE(text.find("\n系统：Debian GNU/Linux 12 (bookworm) · 内核"), std::string::npos);
    EXPECT_NE(text.find("\n机型：? · ?\n"), std::string::npos);
    EXPECT_NE(text.find("\n语言与地区：（未设置） · zh_CN\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("可用空间"), std::string::npos);
    EXPECT_NE(text.find("\n数据库大小：（还没有数据库）\n"), std::string::npos);
    // With no answers given, the health and module lines are missing too, so the App Nap line has
    // to be the last.
    EXPECT_TRUE(text.ends_with("[后台服务]\n状态：未运行\n防 App Nap：未开启\n")) << text;
}

// GTK sets the locale from the environment; a comma-decimal one must not change
// the figures. The locale is generated for this test alone.
TEST_F(Summary, FiguresKeepTheirPointUnderACommaLocale) {
    TempDir locales;
    platform::SpawnOptions options;
    options.executable = "/usr/bin/localedef";
    // Given a path as the output name, localedef writes the locale into that folder, so nothing is
    // installed on the system.
    options.arguments = {"-i", "de_DE", "-f", "UTF-8", (locales / "de_DE.UTF-8").string()};
    options.environment = {"PATH=/usr/bin:/bin"};
    auto child = platform::ChildProcess::spawn(std::move(options));
    if (!child.ok())
        GTEST_SKIP() << "localedef cannot be started (package libc-bin)";
    const auto status = (*child)->waitFor(std::chrono::minutes(2));
    ::setenv("LOCPATH", locales.path().c_str(), 1);
    // LOCPATH makes glibc look in the temporary folder. It is needed just for this call and is
    // removed right after it.
    const char* set = std::setlocale(LC_ALL, "de_DE.UTF-8");
    ::unsetenv("LOCPATH");
    // A machine without the locale sources can't run this check, so it skips instead of failing.
    if (!status || !set)
        GTEST_SKIP() << "de_DE.UTF-8 could not be generated (package locales)";
    char sample[16];
    // This proves that the comma is in force while summary runs. Without it, a locale that did
    // nothing would let the test pass for the wrong reason.
    std::snprintf(sample, sizeof sample, "%.1f", 1.5);
    const std::string commaSample = sample;

    writeFile(context.dataDir / "larkspire.db", std::string(1572864, '\0'));  // 1.5 MiB
    const std::string text = Diagnostics::summary(context, {});
    // The locale belongs to the whole process. It is put back before the first assertion, because
    // a failed ASSERT returns at once and would leave the comma to the tests that follow.
    std::setlocale(LC_ALL, "C");
    ASSERT_EQ(commaSample, "1,5") << "the generated locale is not in force";
    EXPECT_NE(text.find("\n数据所在磁盘可用空间：100.3 GB\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n数据库大小：larkspire.db 1.5 MB\n"), std::string::npos) << text;
}

// A backend that is still starting may have neither a process id nor a start time. The id shows as
// a question mark, and the uptime is left out with its separator.
TEST_F(Summary, RunningButNotReadyHasNoUptime) {
    context.backend = {true, std::nullopt, 8765, std::nullopt, false, "t"};
    const std::string text = Diagnostics::summary(context, {});
    EXPECT_NE(text.find("\n状态：运行中（PID ? · 127.0.0.1:8765）\n"), std::string::npos) << text;
}

// Below an hour the text has minutes and seconds, from 3600 on hours and minutes. Hours don't roll
// over into days: 90061 is 25 hours, 1 minute and 1 second.
TEST(Uptime, Texts) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 分 0 秒"},      {59, "0 分 59 秒"},    {61, "1 分 1 秒"},
        {3599, "59 分 59 秒"}, {3600, "1 小时 0 分"}, {90061, "25 小时 1 分"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(Diagnostics::uptimeText(seconds), text);
}

// ---- backend answers -----------------------------------------------------

Redactor answerRedactor() {
    // The tests below build the same 64-character token and use /home/demo in their bodies, so
    // these values have to change together.
    return Redactor(std::string(64, 'f'), "/home/demo", "demo", "", "");
}

TEST(BackendAnswers, NoAnswersGiveTheNoteExactly) {
    EXPECT_EQ(Diagnostics::backendAnswersText({}, answerRedactor()),
              "{\"note\": \"导出时后台没有运行\"}\n");
}

TEST(BackendAnswers, HealthWithStatusBodyAndRedaction) {
    Diagnostics::Answers answers;
    // The fields are status, milliseconds, parsed body and error. The token sits inside a longer
    // string, so the test also shows that the words around it are kept.
    answers["api/health"] = {
        401, 7,
        platform::Json::parse(R"({"detail":"bad token )" + std::string(64, 'f') +
                              R"(","by":"ops@example.com","url":"a/b"})"),
        ""};
    const std::string text = Diagnostics::backendAnswersText(answers, answerRedactor());
    ASSERT_TRUE(text.ends_with("}\n"));
    EXPECT_NE(text.find("\n  \"health\": {"), std::string::npos) << text;
    // The slash must appear as it is, not escaped as "\/".
    EXPECT_NE(text.find("a/b"), std::string::npos);
    const auto parsed = platform::parseJson(text);
    ASSERT_TRUE(parsed);
    const platform::Json& health = (*parsed)["health"];
    EXPECT_EQ(health["status"], 401);
    EXPECT_EQ(health["ms"], 7);
    EXPECT_EQ(health["error"], "");
    EXPECT_EQ(health["body"]["detail"], "bad token <访问令牌>");
    EXPECT_EQ(health["body"]["by"], "<邮箱>");
    // An endpoint that was not asked has no member at all, rather than an empty one.
    EXPECT_FALSE(parsed->contains("modules"));
}

// The whole text is redacted after it is written as JSON, so a replacement can
// cut an escape ("\u0001" followed by a key-like run) or swallow its backslash
// (a home folder followed by "\""). The file must still be JSON, then redacted
// value by value: the token hidden, the home folder's user too, other values
// kept, and a member named "key" still hidden.
TEST(BackendAnswers, RedactionNextToAnEscapeKeepsTheTextJson) {
    const std::string token(64, 'f');
    const std::string run(60, 'E');
    for (const std::string& before :
         {std::string("\n"), std::string("\t"), std::string("\\"), std::string("\""),
          std::string(1, '\1'), std::string(1, '\x1f')}) {
        SCOPED_TRACE(platform::dumpJson(before));
        Diagnostics::Answers answers;
        answers["api/health"] = {500, 2,
                                 platform::Json{{"detail", "failed:" + before + run},
                                                {"path", "\x02/home/demo" + before + "errors"},
                                                {"line", "a\tb"},
                                                {"key", "sk-123"}},
                                 ""};
        answers["api/modules"] = {0, 0, std::nullopt, "refused" + before + token};
        const std::string text = Diagnostics::backendAnswersText(answers, answerRedactor());
        const auto parsed = platform::parseJson(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(text.find(token), std::string::npos) << text;
        EXPECT_EQ(text.find("demo"), std::string::npos) << text;
        const platform::Json& body = (*parsed)["health"]["body"];
        EXPECT_EQ(body["line"], "a\tb");
        EXPECT_EQ(body["key"], "<已隐藏>");
        // A value that its own redaction cuts is hidden whole.
        const std::string detail = body["detail"].get<std::string>();
        EXPECT_TRUE(detail.starts_with("failed:") || detail == "<已隐藏>") << text;
    }
}

// An item is a problem unless ready is the boolean true and errors is missing or empty. So a, b
// and c pass, while g fails because its "true" is a string. All 8 items are counted and 5 are
// listed. In the list, a missing enabled or ready becomes null, missing errors become {} and a
// missing key becomes an empty string.
TEST(BackendAnswers, ModulesProblems) {
    Diagnostics::Answers answers;
    answers["api/modules"] = {200, 3, platform::Json::parse(R"({"items": [
        {"key": "a", "ready": true, "errors": []},
        {"key": "b", "ready": true},
        {"key": "c", "ready": true, "errors": {}},
        {"key": "d", "ready": false, "enabled": true},
        {"key": "e"},
        {"key": "f", "ready": true, "errors": {"x": "boom"}},
        {},
        {"key": "g", "ready": "true"}
    ]})"),
                              ""};
    const auto parsed =
        platform::parseJson(Diagnostics::backendAnswersText(answers, answerRedactor()));
    ASSERT_TRUE(parsed);
    // The text is redacted as a whole, and a member named "key" reads as a
    // secret's name: its value is hidden unless it is empty.
    const platform::Json expected = platform::Json::parse(R"({"modules": {
        "status": 200, "ms": 3, "error": "", "count": 8, "problems": [
            {"key": "<已隐藏>", "enabled": true, "ready": false, "errors": {}},
            {"key": "<已隐藏>", "enabled": null, "ready": null, "errors": {}},
            {"key": "<已隐藏>", "enabled": null, "ready": true, "errors": {"x": "boom"}},
            {"key": "", "enabled": null, "ready": null, "errors": {}},
            {"key": "<已隐藏>", "enabled": null, "ready": "true", "errors": {}}]}})");
    EXPECT_EQ(*parsed, expected);
}

// One item that is not an object spoils the whole list, as in [{}, 3]. Both members are then left
// out, since a count of 0 would read as a backend without modules.
TEST(BackendAnswers, ModulesWithoutAListOfObjectsHaveNoCount) {
    for (const char* body : {R"({"modules": []})", R"({"items": [1, 2]})", R"({"items": [{}, 3]})",
                             R"([{"items": []}])"}) {
        Diagnostics::Answers answers;
        answers["api/modules"] = {200, 1, platform::Json::parse(body), ""};
        const auto parsed =
            platform::parseJson(Diagnostics::backendAnswersText(answers, answerRedactor()));
        ASSERT_TRUE(parsed) << body;
        EXPECT_FALSE((*parsed)["modules"].contains("count")) << body;
        EXPECT_FALSE((*parsed)["modules"].contains("problems")) << body;
    }
}

TEST(BackendAnswers, AnswerFromResponses) {
    platform::HttpResponse timedOut;
    timedOut.transportError = "Timeout was reached";
    timedOut.timedOut = true;
    const auto a = Diagnostics::answerFrom(timedOut, 5001);
    EXPECT_EQ(a.status, 0);
    // A timeout gets a fixed text of its own in place of the transport's message; other failures,
    // like the refused connection below, keep theirs.
    EXPECT_EQ(a.error, "5 秒内没有回应");
    EXPECT_FALSE(a.json);

    platform::HttpResponse refused;
    refused.transportError = "Couldn't connect to server";
    EXPECT_EQ(Diagnostics::answerFrom(refused, 1).error, "Couldn't connect to server");

    platform::HttpResponse scalar;
    scalar.status = 200;
    scalar.hasBody = true;
    scalar.body = "42";
    // 42 is valid JSON, but a bare value is not kept as a body. Text that fails to parse ends the
    // same way, with no body instead of an exception.
    EXPECT_FALSE(Diagnostics::answerFrom(scalar, 1).json);
    scalar.body = "not json";
    EXPECT_FALSE(Diagnostics::answerFrom(scalar, 1).json);
    scalar.body = R"([1])";
    const auto array = Diagnostics::answerFrom(scalar, 1);
    EXPECT_EQ(array.status, 200);
    // An answer that came through leaves the error empty, which tells it apart from the transport
    // failures above.
    EXPECT_EQ(array.error, "");
    ASSERT_TRUE(array.json);
    EXPECT_TRUE(array.json->is_array());
}

}  // namespace
}  // namespace larkspire::diagnostics
