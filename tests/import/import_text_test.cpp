/*
 * Compares the Chinese text that ImportText builds with the exact strings expected, from the
 * welcome dialog and the progress line to the finished and recovery messages. Several dialog tests
 * start from one shared report, sampleReport(), and change single fields between calls to see
 * which sentence appears or goes. Sizes, the progress line and the disk message also run under a
 * comma locale because they print decimals, and that fixture puts the process-wide locale back
 * afterwards. The count and category formats are tested on their own first, since the same wording
 * turns up inside the longer dialogs.
 */
#include "import/import_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <string>

// glibc keeps the search list it builds from LOCPATH (which points at the
// locale built for these tests) for the life of the process; LeakSanitizer
// would report it at exit.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer matches the name against the functions in the allocation stack, so a leak that
    // does not pass through this one is still reported.
    return "leak:__argz_add_sep\n";
}  // NOLINT

namespace larkspire::import {
namespace {

using ImportText::Dialog;

// Returned by value, so a test can alter its copy without touching the others. Several expected
// strings below are worked out from these numbers; a change here has to be carried into them.
ImportReport sampleReport() {
    ImportReport r;
    r.source = {"/home/u/larkspire", "~/larkspire", "~/larkspire/var", "run.sh"};
    // The first string of a pair is a key that the blocked dialog leaves out; the second is the
    // sentence it shows.
    r.reasons = {{"pid", "终端版正在运行（进程 42）"}, {"port", "端口 8000 有程序在监听"}};
    r.howToStop = {"在运行 ./run.sh 的终端里按 Ctrl-C", "等它退出"};
    // The last member, the target's saved secrets, starts unset. Replace fills it in later to
    // bring out the sentence about kept keys.
    r.target = {"/home/u/.local/share/Larkspire", true, {{"自选", 2}, {"报告", 0}}, std::nullopt};
    r.settings = {"A", "B"};
    r.secrets = {{"OPENAI_API_KEY", "模型（OpenAI）"},
                 {"DEEPSEEK_API_KEY", "模型（DeepSeek）"},
                 {"BARK_KEY", "推送"}};
    // 3 MB and 1 MB here add up to the 4 MB that the review dialog states for files and database
    // together.
    r.files = {12, 3 * 1048576, 0, 1048576};
    // The first number is the free space (1.0 GB) and the second the space needed (1.5 GB), as the
    // DiskFull text shows.
    r.disk = {1073741824, 1610612736, false, false};
    // The zero is deliberate input for the formatting: an empty category has to vanish from the
    // summary, leaving "自选 3 · 对话 12".
    r.counts = {{"自选", 3}, {"报告", 0}, {"对话", 12}};
    r.warnings = {"有 2 个文件读不了"};
    return r;
}

// Run every text twice: in the C locale and, where one can be had, in a
// locale whose decimal separator is a comma. The digits must not change.
class ImportTextLocales : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        const char* name = GetParam();
        // setlocale returns null when the locale is not installed and leaves the current one in
        // place. The test is then skipped, because running it would only repeat the C case.
        if (std::string(name) != "C" && !std::setlocale(LC_ALL, name)) {
            GTEST_SKIP() << "locale " << name
                         << " is not available (built by the test target with localedef; "
                         << "LOCPATH points at it)";
        }
        if (std::string(name) != "C") {
            // A locale that loads but uses a point would let the tests pass without proving
            // anything, so this is a fatal check and the test body does not run after it fails.
            ASSERT_STREQ(std::localeconv()->decimal_point, ",")
                << "the locale should use a decimal comma";
        }
    }
    // The locale belongs to the whole process, so without this reset a German run would leak into
    // the tests after it. It also runs after a skip.
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_P(ImportTextLocales, SizeBoundaries) {
    // The values sit on both sides of each change of wording. Negative sizes count as zero, and 1
    // to 1048575 bytes read as less than 1 MB. From there whole megabytes are rounded: 1572863 is
    // just under 1.5 MB and gives 1, 1572865 gives 2. The unit is chosen before rounding, so
    // 1073741823 stays "1024 MB". In gigabytes 1.05 falls between 1127428915 and 1127428916, which
    // give 1.0 and 1.1.
    const std::pair<std::int64_t, const char*> cases[] = {
        {INT64_MIN, "0 MB"},
        {-5, "0 MB"},
        {0, "0 MB"},
        {1, "不到 1 MB"},
        {1048575, "不到 1 MB"},
        {1048576, "1 MB"},
        {1572863, "1 MB"},
        {1572865, "2 MB"},
        {1073741823, "1024 MB"},
        {1073741824, "1.0 GB"},
        {1610612736, "1.5 GB"},
        {1127428915, "1.0 GB"},
        {1127428916, "1.1 GB"},
        {INT64_MAX, "8589934592.0 GB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(ImportText::size(bytes), text) << bytes;
}

TEST_P(ImportTextLocales, ProgressLine) {
    // A phase event replaces the line, so the old text passed as second argument disappears.
    EXPECT_EQ(ImportText::progress(ImportEvent::phase("正在复制文件"), "旧的"), "正在复制文件");
    // A progress event keeps the phase text as its prefix and appends the numbers: 1610612736 /
    // 1073741824 = 1.5.
    EXPECT_EQ(ImportText::progress(ImportEvent::progress(1610612736, 1073741824 * 3LL, 5, 120),
                                   "正在复制文件"),
              "正在复制文件 1.5 GB / 3.0 GB（5/120 个文件）");
    // Before any phase the line starts with a single space.
    EXPECT_EQ(ImportText::progress(ImportEvent::progress(0, 0, 0, 0), ""),
              " 0 MB / 0 MB（0/0 个文件）");
}

TEST_P(ImportTextLocales, DiskFull) {
    EXPECT_EQ(ImportText::diskFull(sampleReport()),
              "磁盘空间不足：导入约需 1.5 GB，可用空间只有 1.0 "
              "GB。请清理磁盘后再导入，原来的数据没有改动。");
}

INSTANTIATE_TEST_SUITE_P(Locales, ImportTextLocales, ::testing::Values("C", "de_DE.UTF-8"));

TEST(ImportTextFormat, Counts) {
    // Zero and negative counts are both dropped. With nothing left the fallback sentence is used,
    // which the second argument can replace, as the next check shows.
    EXPECT_EQ(ImportText::counts({{"自选", 0}, {"报告", -1}}), "没有自选、报告、对话等记录");
    EXPECT_EQ(ImportText::counts({}, "有设置"), "有设置");
    EXPECT_EQ(ImportText::counts({{"自选", 3}, {"报告", 0}, {"对话", 12}}), "自选 3 · 对话 12");
}

TEST(ImportTextFormat, Categories) {
    // The category is the label up to the full-width parenthesis, so "A（x）" and "A（y）" fall
    // together as "A ×2". A category met once carries no multiplier.
    EXPECT_EQ(ImportText::categories(
                  std::vector<ImportSecret>{{"a", "A（x）"}, {"b", "A（y）"}, {"c", "B"}}),
              "A ×2、B");
    EXPECT_EQ(ImportText::categories(std::vector<ImportSecret>{}), "");
    // Categories keep the order in which they first appear, not alphabetical order or order by
    // count. B comes first and collects the third and fourth entries, giving ×3.
    EXPECT_EQ(ImportText::categories(
                  std::vector<ImportSecret>{{"a", "B"}, {"b", "A"}, {"c", "B（z）"}, {"d", "B"}}),
              "B ×3、A");
    // A half-width parenthesis does not cut the key.
    EXPECT_EQ(ImportText::categories(std::vector<std::string>{"X(1)", "X(2)", "OpenAI"}),
              "X(1)、X(2)、OpenAI");
}

TEST(ImportTextDialogs, WelcomeChoosePick) {
    EXPECT_EQ(ImportText::welcome(),
              (Dialog{"欢迎使用 Larkspire 桌面版",
                      "用过终端版 Larkspire（./run.sh "
                      "启动的那个）吗？可以把它的自选股、报告、对话、卖方观点、自动任务和设置"
                      "导入进来。\n\n只复制，不会改动终端版原来的数据。以后也可以从菜单「文件 → "
                      "导入终端版数据…」导入。"}));
    // Two blank candidates are enough, because the message uses their number and none of their
    // fields.
    EXPECT_EQ(ImportText::choose({ImportCandidate{}, ImportCandidate{}}),
              "找到 2 个终端版 Larkspire "
              "的文件夹。选一个导入，或者选择其他文件夹（终端版通常解压在「下载」或「文稿」里）。");
    EXPECT_EQ(ImportText::pickMessage(),
              "选择终端版 Larkspire 的文件夹（里面有 run.sh），或者它的数据文件夹 var");
}

TEST(ImportTextDialogs, CandidateLines) {
    // The last two members are optional and start unset: where the data lies, and whether that
    // place is protected.
    ImportCandidate c{"/p",        "~/Downloads/larkspire", "3 天前", 5 * 1048576, std::nullopt,
                      std::nullopt};
    EXPECT_EQ(ImportText::candidate(c),
              "~/Downloads/larkspire\u3000· 最近使用 3 天前 · 数据库 5 MB");
    // Known to be unprotected reads the same as not known: only true changes the line.
    c.isProtected = false;
    EXPECT_EQ(ImportText::candidate(c),
              "~/Downloads/larkspire\u3000· 最近使用 3 天前 · 数据库 5 MB");
    // For a protected place the last use and database size give way to the location and a note
    // about the permission prompt. With no location to show, "其他位置" stands in for it.
    c.isProtected = true;
    EXPECT_EQ(ImportText::candidate(c),
              "~/Downloads/larkspire\u3000· 数据在 其他位置（导入时系统可能会询问权限）");
    c.dataShown = "~/Documents/var";
    EXPECT_EQ(ImportText::candidate(c),
              "~/Downloads/larkspire\u3000· 数据在 ~/Documents/var（导入时系统可能会询问权限）");
}

TEST(ImportTextDialogs, Review) {
    ImportReport r = sampleReport();
    const std::string tail =
        "\n\n只复制，终端版原来的数据不会改动。导入后，自动任务和自动抓取会先暂停，等你确认终端版已"
        "经停用后再恢复。";
    EXPECT_EQ(ImportText::review(r),
              (Dialog{"导入终端版数据",
                      "来自：~/larkspire\n\n自选 3 · 对话 12\n文件 12 个，连同数据库共 4 MB\n"
                      "设置 2 项写进高级配置（A、B）\n有 2 个文件读不了" +
                          tail}));
    // A data folder inside the source's var folder gets no note; any other does.
    r.source.dataShown = "~/larkspire/var/data";
    // Only the first line is compared, up to its line break, because a note about the data folder
    // would stand before that break.
    EXPECT_EQ(ImportText::review(r).body.substr(0, std::string("来自：~/larkspire\n").size()),
              "来自：~/larkspire\n");
    r.source.dataShown = "~/elsewhere/var";
    // Four is the most names listed in full. With six, further down, the first four are followed
    // by "等" while the count still says 6.
    r.settings = {"A", "B", "C", "D"};
    r.warnings = {};
    r.counts = {};
    EXPECT_EQ(ImportText::review(r).body,
              "来自：~/larkspire（数据文件夹 ~/elsewhere/var）\n\n没有自选、报告、对话等记录\n"
              "文件 12 个，连同数据库共 4 MB\n设置 4 项写进高级配置（A、B、C、D）" +
                  tail);
    r.settings = {"A", "B", "C", "D", "E"};
    r.settings.emplace_back("F");
    EXPECT_NE(ImportText::review(r).body.find("设置 6 项写进高级配置（A、B、C、D 等）\n"),
              std::string::npos);
    r.settings.clear();
    // Searching the whole body works because neither the empty-counts sentence nor the closing
    // paragraph contains this word.
    EXPECT_EQ(ImportText::review(r).body.find("设置"), std::string::npos);
}

TEST(ImportTextDialogs, Blocked) {
    // Reasons become bullets in their given order, and the steps for stopping are numbered from 1.
    EXPECT_EQ(ImportText::blocked(sampleReport()),
              (Dialog{"请先退出终端版 Larkspire",
                      "· 终端版正在运行（进程 42）\n· 端口 8000 "
                      "有程序在监听\n\n两个版本同时开着、又用同一份数据或同一个知识星球账号，"
                      "数据会互相覆盖，抓取会超出每天的请求上限。\n\n1. 在运行 ./run.sh 的终端里按 "
                      "Ctrl-C\n2. 等它退出"}));
}

TEST(ImportTextDialogs, Replace) {
    ImportReport r = sampleReport();
    // Shared by both expected bodies. The backup name uses the last folder of the target path, so
    // the path with a trailing slash set below must still give "Larkspire".
    const std::string middle =
        "）。\n\n替换后，现在的数据会整个改名保留为「Larkspire.before-import-"
        "日期时间」，就在同一个文件夹旁边，不会删除。"
        "暂时不能把两边的数据合并。\n\n";
    EXPECT_EQ(ImportText::replace(r),
              (Dialog{"替换桌面版现有的数据？", "桌面版里已经有数据（自选 2" + middle +
                                                    "高级配置保留，并合并进终端版的设置。"}));
    // A target whose counts are all zero still holds something to replace, so the text falls back
    // to "有设置" rather than an empty bracket.
    r.target.counts = {{"自选", 0}};
    r.target.secrets = std::vector<std::string>{"OpenAI", "OpenAI", "Bark"};
    r.target.path = "/data/Larkspire/";
    EXPECT_EQ(
        ImportText::replace(r).body,
        "桌面版里已经有数据（有设置" + middle +
            "桌面版已保存的密钥（OpenAI ×2、Bark）会留用；高级配置保留，并合并进终端版的设置。");
    // An empty list must read like an unset one; otherwise the dialog would promise to keep keys
    // and name none.
    r.target.secrets = std::vector<std::string>{};
    EXPECT_EQ(ImportText::replace(r).body.find("密钥"), std::string::npos);
}

TEST(ImportTextDialogs, SecretsNamesNeverValues) {
    EXPECT_EQ(
        ImportText::secrets(sampleReport()),
        (Dialog{
            "要一并导入 3 项密钥吗？",
            "终端版里保存了 3 项密钥（模型 ×2、推送）：\n· 模型（OpenAI）：OPENAI_API_KEY\n· "
            "模型（DeepSeek）："
            "DEEPSEEK_API_KEY\n· "
            "推送：BARK_KEY\n\n这里只列名称，不显示内容。默认不导入：之后可以在左下角的模型选择、"
            "消息推送和知识库与集成里重新填写。"}));
}

TEST(ImportTextDialogs, FinishedLines) {
    const std::string notBoth =
        "请不要同时运行终端版和桌面版：两边用同一个知识星球账号抓取，会超出每天的请求上限，推送也会"
        "重复。";
    // Members are filled by position, so reordering ImportRecord would shift these values. Only
    // the source and one count are set, which gives the shortest message: the import line and the
    // closing warning.
    ImportRecord rec{"~/larkspire", {{"自选", 3}}, {},           false,       {}, {},
                     std::nullopt,  false,         std::nullopt, std::nullopt};
    EXPECT_EQ(ImportText::finished(rec),
              (Dialog{"导入完成", "已从 ~/larkspire 导入：自选 3\n" + notBoth}));

    struct Case {
        const char* name;
        bool imported;
        std::vector<ImportSecret> secrets;
        // Unset means no list of kept keys was recorded. An empty list is a separate input, and
        // the cases require it to add no sentence either.
        std::optional<std::vector<std::string>> kept;
        std::optional<bool> keptModel;
        const char* line;  // nullptr: no secrets line
    };
    const std::vector<ImportSecret> two{{"A_KEY", "模型（A）"}, {"B_KEY", "推送"}};
    // Imported keys take precedence, with kept ones added as a second clause. Without an import, a
    // filled kept list decides the sentence, and keptModel only adds the words about the model
    // choice. In "not imported" keptModel is true but has no effect, because there is no kept
    // list.
    const Case cases[] = {
        {"imported", true, two, std::nullopt, std::nullopt, "密钥已一并导入（模型、推送）。"},
        {"imported, others kept", true, two, std::vector<std::string>{"X"}, std::nullopt,
         "密钥已一并导入（模型、推送）；桌面版原有的其他密钥也保留。"},
        {"imported, empty kept list", true, two, std::vector<std::string>{}, std::nullopt,
         "密钥已一并导入（模型、推送）。"},
        {"kept with model", false, two, std::vector<std::string>{"模型（X）", "推送"}, true,
         "终端版的密钥没有导入；桌面版原有的密钥（模型、推送）和模型选择继续使用。"},
        {"kept without model",
         false,
         {},
         std::vector<std::string>{"推送"},
         false,
         "终端版的密钥没有导入；桌面版原有的密钥（推送）继续使用。"},
        {"not imported", false, two, std::nullopt, true,
         "密钥没有导入：请在左下角的模型选择里重新接入模型。"},
        {"no secrets at all", false, {}, std::vector<std::string>{}, std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        // Starting from a fresh copy keeps one case's keys out of the next.
        ImportRecord r = rec;
        r.secretsImported = c.imported;
        r.secrets = c.secrets;
        r.keptSecrets = c.kept;
        r.keptModel = c.keptModel;
        const std::string expected = "已从 ~/larkspire 导入：自选 3\n" +
                                     (c.line ? std::string(c.line) + "\n" : std::string()) +
                                     notBoth;
        EXPECT_EQ(ImportText::finished(r).body, expected) << c.name;
    }

    // Sets the optional parts together to fix their order: counts, number of settings, warnings,
    // backup, pause notice, closing warning.
    ImportRecord all = rec;
    all.counts = {};
    all.settings = {"A", "B", "C"};
    all.warnings = {"w1", "w2"};
    all.backup = "~/.local/share/Larkspire.before-import-20240501-100000";
    all.paused = true;
    EXPECT_EQ(
        ImportText::finished(all).body,
        "已从 ~/larkspire 导入：没有自选、报告、对话等记录\n设置 3 项已写进高级配置。\nw1\nw2\n"
        "导入前桌面版的数据保留在 "
        "~/.local/share/Larkspire.before-import-20240501-100000，不会自动删除。\n"
        "自动任务和自动抓取已暂停（紧急停止）。确认终端版已经退出、不再使用后，到「自动任务」页点「"
        "解除紧急停止」。\n" +
            notBoth);
}

TEST(ImportTextDialogs, RecoveryMessages) {
    const std::string recovered =
        "上次导入终端版数据时 Larkspire "
        "中途退出，导入没有完成。已经恢复到导入前的数据，可以从「文件 → 导入终端版数据…」"
        "重新导入。";
    const std::string kept = "\n\n没完成的那份导入数据保留在 ~/.x，确认不需要后可以删除。";
    // The optional path only appends a paragraph about the unfinished copy; the text before it
    // stays the same.
    EXPECT_EQ(ImportText::recovered(std::nullopt), recovered);
    EXPECT_EQ(ImportText::recovered("~/.x"), recovered + kept);
    // Here nothing was switched back, so the message has to name where the earlier data lies and
    // how to restore it by hand.
    const std::string beside =
        "上次导入终端版数据时 Larkspire "
        "中途退出，导入没有完成。之后数据文件夹里又有了新的数据，所以没有自动换回，两份都"
        "原样保留：\n\n导入前的数据在 ~/b。需要换回的话，先退出 "
        "Larkspire，把现在的「Larkspire」文件夹改名，再把它改回"
        "「Larkspire」。";
    EXPECT_EQ(ImportText::recoveredBesideNewData("~/b", std::nullopt), beside);
    EXPECT_EQ(ImportText::recoveredBesideNewData("~/b", "~/.x"), beside + kept);
}

}  // namespace
}  // namespace larkspire::import
