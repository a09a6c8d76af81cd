/*
 * Checks how the import program's output is read: each test hands literal JSON to ImportJSON and
 * compares the value that comes back. Event lines are read leniently, with odd values replaced by
 * defaults, while decode is strict and gives nothing when one field is wrong. A final line is
 * sorted into success or failure, and the detect and recover answers have readers of their own
 * that fall back to an empty list or to nothing. reportJson supplies one good report, which the
 * report tests damage in one place at a time.
 */
#include "import/import_json.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace larkspire::import {
namespace {

using Progress = ImportEvent::Progress;

// An expected value of nullopt means that the line is not an event.
struct EventCase {
    const char* line;
    std::optional<ImportEvent> expected;
};
// GoogleTest finds this function through the argument's namespace and prints the line for a
// failing case; without it the struct would be shown as raw bytes.
void PrintTo(const EventCase& c, std::ostream* os) {
    *os << c.line;
}

class EventLines : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventLines, ReadLenientlyByExactNames) {
    EXPECT_EQ(ImportJSON::event(GetParam().line), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    EventLines,
    ::testing::Values(
        EventCase{R"({"event":"phase","text":"正在复制数据库"})",
                  ImportEvent::phase("正在复制数据库")},
        EventCase{R"({"event":"phase"})", ImportEvent::phase("")},
        EventCase{R"({"event":"phase","text":12})", ImportEvent::phase("")},
        // An event is never the answer, even when it carries "ok".
        EventCase{R"({"event":"phase","text":"x","ok":true})", ImportEvent::phase("x")},
        EventCase{R"({"event":"progress","done":5})", ImportEvent::progress(5, 0, 0, 0)},
        EventCase{R"({"event":"progress","done":2.9,"total":"9","files":true,"files_total":false})",
                  ImportEvent::progress(2, 0, 1, 0)},
        EventCase{
            R"({"event":"progress","done":-2.9,"total":null,"files":[1],"files_total":{"a":1}})",
            ImportEvent::progress(-2, 0, 0, 0)},
        EventCase{
            R"({"event":"progress","done":1e300,"total":18446744073709551615,"files":3,"files_total":7})",
            ImportEvent::progress(INT64_MAX, INT64_MAX, 3, 7)},
        // Exact names only: no snake_case conversion for events.
        EventCase{R"({"event":"progress","done":1,"filesTotal":4})",
                  ImportEvent::progress(1, 0, 0, 0)},
        EventCase{R"(  {"event":"phase","text":"padded"}  )", ImportEvent::phase("padded")},
        EventCase{R"({"event":"Phase","text":"x"})", std::nullopt},
        EventCase{R"({"event":"done"})", std::nullopt},
        EventCase{R"({"event":1})", std::nullopt},
        EventCase{R"({"ok":true})", std::nullopt},
        EventCase{R"([{"event":"phase"}])", std::nullopt},
        EventCase{R"({"event":"phase"} x)", std::nullopt},
        EventCase{"not json", std::nullopt},
        EventCase{"", std::nullopt}));

// code and message are compared only when ok is false; the successful cases leave them empty.
struct ResultCase {
    const char* line;
    bool ok;
    const char* code;
    const char* message;
};
void PrintTo(const ResultCase& c, std::ostream* os) {
    *os << c.line;
}

class ResultLines : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ResultLines, DecideSuccessOrFailure) {
    const ResultCase& c = GetParam();
    ImportResult result = ImportJSON::result(c.line);
    // This must stop the test on a mismatch, because the next lines read data or failure according
    // to the expected outcome.
    ASSERT_EQ(result.ok(), c.ok);
    if (c.ok) {
        EXPECT_EQ(result.data(), c.line);  // the whole line, as read
    } else {
        EXPECT_EQ(result.failure(), (ImportFailure{c.code, c.message}));
    }
}

// Expected whenever the line holds no object with a boolean ok, whatever else is on it.
constexpr const char* kNoResult =
    "导入程序没有给出结果，原来的数据没有改动。请导出诊断信息联系我们。";

// Only a real boolean decides: "true", null and 1 all count as no result. With ok false, an error
// or message that is missing or has the wrong type is replaced by internal and the general failure
// text. The successful lines are kept as read, including the spaces and the carriage return of the
// second case.
INSTANTIATE_TEST_SUITE_P(
    Table,
    ResultLines,
    ::testing::Values(
        ResultCase{R"({"ok":true,"candidates":[]})", true, "", ""},
        ResultCase{" {\"ok\":true} \r", true, "", ""},
        ResultCase{R"({"ok":false})", false, "internal", "导入失败，原来的数据没有改动。"},
        ResultCase{R"({"ok":false,"error":"same_dir","message":"同一个文件夹"})", false, "same_dir",
                   "同一个文件夹"},
        ResultCase{R"({"ok":false,"error":7,"message":null})", false, "internal",
                   "导入失败，原来的数据没有改动。"},
        ResultCase{R"({"ok":"true"})", false, "internal", kNoResult},
        ResultCase{R"({"ok":null})", false, "internal", kNoResult},
        ResultCase{R"({"ok":1})", false, "internal", kNoResult},
        ResultCase{R"({"event":"done","ok":true,"x":1} trailing)", false, "internal", kNoResult},
        ResultCase{R"([{"ok":true}])", false, "internal", kNoResult},
        ResultCase{"Traceback (most recent call last):", false, "internal", kNoResult},
        ResultCase{R"({"message":"x"})", false, "internal", kNoResult}));

TEST(SnakeCase, ConvertsByTheDecoderRule) {
    // Underscores at either end are kept, and the part between them is split at the inner ones.
    // The first word becomes lower case and the others get one capital, so Files_TOTAL turns into
    // filesTotal. Empty words from doubled underscores vanish, as in db__bytes. A name without an
    // inner underscore is returned unchanged, capitals included.
    const std::pair<const char*, const char*> cases[] = {
        {"db_bytes", "dbBytes"},
        {"dbBytes", "dbBytes"},
        {"enough_without_cache", "enoughWithoutCache"},
        {"DB_BYTES", "dbBytes"},
        {"Files_TOTAL", "filesTotal"},
        {"db__bytes", "dbBytes"},
        {"_db_bytes", "_dbBytes"},
        {"db_bytes__", "dbBytes__"},
        {"__", "__"},
        {"", ""},
        {"_private", "_private"},
        {"Path", "Path"},  // no inner underscore: unchanged, so it fills nothing
        {"a_b_c", "aBC"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(ImportJSON::convertFromSnakeCase(in), out) << in;
}

// Has the four required members and neither optional one. The detect test uses it as its good
// candidate too.
constexpr const char* kCandidate =
    R"({"path":"/home/u/Downloads/larkspire","shown":"~/Downloads/larkspire","modified":"2024-05-01 10:00","db_bytes":2048})";

TEST(DecodeCandidate, OptionalsAbsentOrNullAreAbsent) {
    auto plain = ImportJSON::decode<ImportCandidate>(kCandidate);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, (ImportCandidate{"/home/u/Downloads/larkspire", "~/Downloads/larkspire",
                                       "2024-05-01 10:00", 2048, std::nullopt, std::nullopt}));
    // dbBytes is accepted as well as db_bytes, since a name without inner underscores passes
    // through the conversion unchanged. Members that the type does not know, here ok and extra,
    // are ignored.
    auto nulls = ImportJSON::decode<ImportCandidate>(
        R"({"path":"p","shown":"s","modified":"m","dbBytes":1,"data_shown":null,"protected":null,"ok":true,"extra":[1]})");
    ASSERT_TRUE(nulls);
    EXPECT_EQ(nulls->dataShown, std::nullopt);
    EXPECT_EQ(nulls->isProtected, std::nullopt);
    auto full = ImportJSON::decode<ImportCandidate>(
        R"({"path":"p","shown":"s","modified":"m","db_bytes":5.0,"data_shown":"~/Documents/var","protected":true})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->dbBytes, 5);  // an integral number written with ".0" is that integer
    EXPECT_EQ(full->dataShown, "~/Documents/var");
    EXPECT_EQ(full->isProtected, true);
}

TEST(DecodeCandidate, ExactTypesOrNothing) {
    // Unlike events, nothing is converted here: a fraction, a string, null or true in place of the
    // integer fails the whole candidate. 9223372036854775808 is one more than the largest 64-bit
    // signed integer, so it fails too. A wrong type in an optional member is not treated as
    // absent, and a second value after the object is refused.
    const char* bad[] = {
        R"({"path":"p","shown":"s","modified":"m","db_bytes":12.5})",
        R"({"path":"p","shown":"s","modified":"m","db_bytes":"12"})",
        R"({"path":"p","shown":"s","modified":"m","db_bytes":null})",
        R"({"path":"p","shown":"s","modified":"m","db_bytes":true})",
        R"({"path":"p","shown":"s","modified":"m","db_bytes":9223372036854775808})",
        R"({"path":"p","shown":"s","modified":"m"})",
        R"({"path":"p","shown":"s","modified":"m","db_bytes":1,"protected":1})",
        R"({"path":"p","shown":"s","modified":"m","db_bytes":1,"data_shown":5})",
        R"({"path":1,"shown":"s","modified":"m","db_bytes":1})",
        // Two spellings of one member: which one was meant is unknown.
        R"({"path":"p","shown":"s","modified":"m","db_bytes":1,"dbBytes":2})",
        R"([])",
        R"({"path":"p","shown":"s","modified":"m","db_bytes":1} {})",
    };
    for (const char* json : bad)
        EXPECT_EQ(ImportJSON::decode<ImportCandidate>(json), std::nullopt) << json;
    // The smallest 64-bit signed integer still fits and must not be caught by the range check.
    EXPECT_TRUE(ImportJSON::decode<ImportCandidate>(
        R"({"path":"p","shown":"s","modified":"m","db_bytes":-9223372036854775808})"));
}

// A complete inspect answer; each case below breaks it in one place.
std::string reportJson(const std::string& replaceFrom = "", const std::string& replaceTo = "") {
    std::string json =
        R"({"ok":true,"source":{"path":"/t","shown":"~/t","data_shown":"~/t/var","via":"run.sh"},)"
        R"("blocked":false,"reasons":[{"kind":"pid","text":"终端版正在运行"}],"how_to_stop":["关掉终端"],)"
        R"("target":{"path":"/d/Larkspire","has_data":true,"counts":[{"label":"自选","n":3}],"secrets":["OpenAI"]},)"
        R"("settings":["A=1"],"secrets":[{"name":"OPENAI_API_KEY","category":"模型（OpenAI）"}],)"
        R"("files":{"count":4,"bytes":100,"cache_bytes":50,"db_bytes":2000},)"
        R"("disk":{"free":1000000,"need":3000,"enough":true,"enough_without_cache":true},)"
        R"("counts":[{"label":"报告","n":2}],"warnings":["注意"]})";
    // Without arguments the answer comes back whole. Otherwise the first occurrence is replaced,
    // so a pattern has to be long enough to hit the intended member.
    if (!replaceFrom.empty()) {
        const std::size_t at = json.find(replaceFrom);
        // Reports a pattern that does not occur. The JSON would otherwise stay intact, and the
        // case would test something other than it says.
        EXPECT_NE(at, std::string::npos) << replaceFrom;
        if (at != std::string::npos)
            json.replace(at, replaceFrom.size(), replaceTo);
    }
    return json;
}

TEST(DecodeReport, WholeReportDecodesAtEveryDepth) {
    auto report = ImportJSON::decode<ImportReport>(reportJson());
    ASSERT_TRUE(report);
    // blocked is not set below, so its default has to equal the false in the JSON.
    ImportReport expected;
    expected.source = {"/t", "~/t", "~/t/var", "run.sh"};
    expected.reasons = {{"pid", "终端版正在运行"}};
    expected.howToStop = {"关掉终端"};
    // The vector is spelled out because this list is optional: an absent list and an empty one are
    // different values.
    expected.target = {"/d/Larkspire", true, {{"自选", 3}}, std::vector<std::string>{"OpenAI"}};
    expected.settings = {"A=1"};
    expected.secrets = {{"OPENAI_API_KEY", "模型（OpenAI）"}};
    // In the order count, bytes, cache_bytes, db_bytes.
    expected.files = {4, 100, 50, 2000};
    expected.disk = {1000000, 3000, true, true};
    expected.counts = {{"报告", 2}};
    expected.warnings = {"注意"};
    EXPECT_EQ(*report, expected);
}

TEST(DecodeReport, OneBadFieldAnywhereFailsTheWholeReport) {
    // Each pair is the text to find and what replaces it. The damage sits at different depths,
    // from a top-level object down to a list element, and each time nothing at all is decoded. The
    // pair with an empty replacement takes out disk together with the comma before it, so the rest
    // is still valid JSON and only the missing member can be the cause.
    const std::pair<const char*, const char*> breaks[] = {
        {R"({"kind":"pid","text":"终端版正在运行"})",
         R"({"kind":"pid"})"},                                     // one reason without text
        {R"("secrets":["OpenAI"])", R"("secrets":"OpenAI")"},      // wrong-typed optional
        {R"("secrets":["OpenAI"])", R"("secrets":["OpenAI",3])"},  // one bad list element
        {R"(,"disk":{"free":1000000,"need":3000,"enough":true,"enough_without_cache":true})", ""},
        {R"("enough_without_cache":true)", R"("enough_without_cache":1)"},
        {R"("has_data":true)", R"("has_data":"true")"},
        {R"("count":4)", R"("count":4.5)"},
        {R"("how_to_stop":["关掉终端"])", R"("how_to_stop":null)"},
        {R"("n":2)", R"("n":false)"},
        {R"("via":"run.sh")", R"("via":["run.sh"])"},
    };
    for (const auto& [from, to] : breaks) {
        EXPECT_EQ(ImportJSON::decode<ImportReport>(reportJson(from, to)), std::nullopt)
            << from << " -> " << to;
    }
    // ok on its own is enough for a successful result line, but not for a report.
    EXPECT_EQ(ImportJSON::decode<ImportReport>(R"({"ok":true})"), std::nullopt);
}

TEST(DecodeReport, TargetSecretsMayBeAbsentOrNull) {
    // Null is tried first, then a renamed key, which leaves secrets out and adds an unknown
    // member. The pattern includes "OpenAI" because the report also has a secrets list at the top
    // level, which is required to stay.
    for (const char* to : {R"("secrets":null)", R"("secretz":1)"}) {
        auto report = ImportJSON::decode<ImportReport>(reportJson(R"("secrets":["OpenAI"])", to));
        ASSERT_TRUE(report) << to;
        EXPECT_EQ(report->target.secrets, std::nullopt);
    }
}

TEST(DecodeRecord, OptionalsAndRequiredFields) {
    // The closing brace is left off, so each use can append members before ending the object.
    const std::string base =
        R"({"ok":true,"source":"~/t","counts":[{"label":"自选","n":1}],"settings":[],"secrets_imported":false,)"
        R"("secrets":[],"warnings":[],"paused":true)";
    auto minimal = ImportJSON::decode<ImportRecord>(base + "}");
    ASSERT_TRUE(minimal);
    // The three absent values are backup, kept_secrets and kept_model; the true among them is
    // paused.
    EXPECT_EQ(*minimal, (ImportRecord{"~/t",
                                      {{"自选", 1}},
                                      {},
                                      false,
                                      {},
                                      {},
                                      std::nullopt,
                                      true,
                                      std::nullopt,
                                      std::nullopt}));
    auto full = ImportJSON::decode<ImportRecord>(
        base + R"(,"backup":"~/x.before-import","kept_secrets":["A"],"kept_model":true})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->backup, "~/x.before-import");
    EXPECT_EQ(full->keptSecrets, std::vector<std::string>{"A"});
    EXPECT_EQ(full->keptModel, true);
    // A string for the optional kept_model fails the record, although leaving the member out would
    // not.
    EXPECT_FALSE(ImportJSON::decode<ImportRecord>(base + R"(,"kept_model":"yes"})"));
    // Everything but paused is present here, so paused is required.
    EXPECT_FALSE(ImportJSON::decode<ImportRecord>(
        R"({"source":"~/t","counts":[],"settings":[],"secrets_imported":false,"secrets":[],"warnings":[]})"));
}

TEST(DetectAnswer, OneBadCandidateEmptiesTheList) {
    // A std::string, so that the pieces of the answers can be joined with +.
    const std::string good = kCandidate;
    EXPECT_EQ(
        ImportJSON::candidates(R"({"ok":true,"candidates":[)" + good + "," + good + "]}").size(),
        2u);
    // Absent, of the wrong type, really empty, spoiled by one entry without shown, or not JSON:
    // the result is the same empty list, so a caller cannot tell these apart. The fourth case also
    // drops its good first candidate.
    const std::string cases[] = {
        R"({"ok":true})",
        R"({"ok":true,"candidates":{}})",
        R"({"ok":true,"candidates":[]})",
        R"({"ok":true,"candidates":[)" + good + R"(,{"path":"p","modified":"m","db_bytes":1}]})",
        "garbage",
    };
    for (const std::string& answer : cases)
        EXPECT_TRUE(ImportJSON::candidates(answer).empty()) << answer;
}

TEST(RecoverAnswer, ReadsFourMembers) {
    using Kind = ImportJSON::RecoverAnswer::Kind;
    struct Case {
        const char* answer;
        ImportJSON::RecoverAnswer expected;
    };
    // recovered has to be the boolean true; the string "true" gives nothing, and conflict without
    // it has no effect. With both true the kind is recoveredBesideNewData. The two paths are read
    // leniently: a missing backup_shown becomes empty text, and a kept_shown that is missing or,
    // like 3, not a string is absent without spoiling the answer.
    const Case cases[] = {
        {R"({"ok":true,"recovered":false})", {Kind::nothing, "", std::nullopt}},
        {R"({"ok":true,"recovered":false,"conflict":true})", {Kind::nothing, "", std::nullopt}},
        {R"({"ok":true,"recovered":"true"})", {Kind::nothing, "", std::nullopt}},
        {R"({"ok":true,"recovered":true})", {Kind::recovered, "", std::nullopt}},
        {R"({"ok":true,"recovered":true,"kept_shown":"~/.x"})", {Kind::recovered, "", "~/.x"}},
        {R"({"ok":true,"recovered":true,"conflict":true})",
         {Kind::recoveredBesideNewData, "", std::nullopt}},
        {R"({"ok":true,"recovered":true,"conflict":true,"backup_shown":"~/b","kept_shown":3})",
         {Kind::recoveredBesideNewData, "~/b", std::nullopt}},
        {"not json", {Kind::nothing, "", std::nullopt}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ImportJSON::recoverAnswer(c.answer), c.expected) << c.answer;
}

}  // namespace
}  // namespace larkspire::import
