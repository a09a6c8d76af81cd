/*
 * Pins down the JSON helpers: parseJson yields a value only for one strict document, the typed
 * readers give an empty optional instead of converting, jsonMember gives a pointer that is null
 * when there is no such member, and dumpJson writes text that parseJson can read back. Most tests
 * parse a literal first and then query the result, so the parse is asserted before the value is
 * dereferenced.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

namespace larkspire::platform {
namespace {

TEST(JsonTest, ParseAcceptsOnlyOneStrictDocument) {
    struct Case {
        const char* text;
        bool valid;
    };
    for (const Case& c : {
             Case{R"({"a": [1, 2.5, "x", true, null]})", true}, Case{"  \n 42 \t", true},
             Case{R"("\u00e9\ud83d\ude00")", true}, Case{"", false}, Case{"{} x", false},
             Case{"{}{}", false}, Case{"[1,]", false}, Case{"{\"a\":1,}", false},
             Case{"// c\n{}", false}, Case{"{/* c */}", false}, Case{"NaN", false},
             Case{"Infinity", false}, Case{"'single'", false}, Case{"01", false},
             Case{"\"\xff\"", false},       // invalid UTF-8
             Case{"\"\\ud800\"", false},    // lone surrogate
             Case{"\"tab\there\"", false},  // raw control character
         }) {
        EXPECT_EQ(parseJson(c.text).has_value(), c.valid) << c.text;
    }
}

TEST(JsonTest, NestingIsLimitedTo512Levels) {
    // For a depth of 2 this gives [[]], so the depth is the number of arrays open at once.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parseJson(nested(512)).has_value());
    EXPECT_FALSE(parseJson(nested(513)).has_value());
    // A parser that recursed this deep could run out of stack; the limit has to turn the input
    // into a plain refusal.
    EXPECT_FALSE(parseJson(nested(1000000)).has_value());
    // Brackets inside strings, escaped quotes included, do not count.
    std::string inString = "[\"" + std::string(600, '[') + "\\\"" + std::string(600, '{') + "\"]";
    auto value = parseJson(inString);
    ASSERT_TRUE(value);
    // 600 brackets, one quote and 600 braces make 1201 characters; the backslash of the escape is
    // gone after parsing.
    EXPECT_EQ(jsonString((*value)[0])->size(), 1201u);
}

TEST(JsonTest, DuplicateKeysKeepTheLastValue) {
    auto value = parseJson(R"({"ok": false, "ok": true})");
    ASSERT_TRUE(value);
    // Comparing the optional with true also fails when it is empty, so this checks the kind and
    // the value together.
    EXPECT_EQ(jsonBool(*jsonMember(*value, "ok")), true);
}

TEST(JsonTest, TypedReadsNeverConvertAcrossKinds) {
    // An empty optional means that the reader must refuse. jsonInt wants an integer literal, so
    // 5.0 gives it nothing, while jsonWholeNumber takes 5.0 and 5e0 as 5 but refuses 3.5;
    // jsonNumber accepts all the numeric rows.
    struct Case {
        const char* text;
        std::optional<std::int64_t> integer;
        std::optional<std::int64_t> whole;
        std::optional<double> number;
        std::optional<bool> boolean;
        std::optional<std::string> string;
    };
    // The limits mark the edge of both integer readers: 9223372036854775807 still fits, while
    // 9223372036854775808 is one too many and is left to jsonNumber as a double.
    const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (const Case& c : {
             Case{"5", 5, 5, 5.0, {}, {}},
             Case{"-7", -7, -7, -7.0, {}, {}},
             Case{"-0", 0, 0, 0.0, {}, {}},
             Case{"5.0", {}, 5, 5.0, {}, {}},
             Case{"5e0", {}, 5, 5.0, {}, {}},
             Case{"3.5", {}, {}, 3.5, {}, {}},
             Case{"9223372036854775807", kMax, kMax, 9223372036854775807.0, {}, {}},
             Case{"-9223372036854775808", kMin, kMin, -9223372036854775808.0, {}, {}},
             Case{"9223372036854775808", {}, {}, 9223372036854775808.0, {}, {}},
             Case{"1e300", {}, {}, 1e300, {}, {}},
             Case{"true", {}, {}, {}, true, {}},
             Case{"false", {}, {}, {}, false, {}},
             Case{"\"5\"", {}, {}, {}, {}, "5"},
             Case{"null", {}, {}, {}, {}, {}},
             Case{"[5]", {}, {}, {}, {}, {}},
             Case{"{}", {}, {}, {}, {}, {}},
         }) {
        SCOPED_TRACE(c.text);
        auto value = parseJson(c.text);
        ASSERT_TRUE(value);
        EXPECT_EQ(jsonInt(*value), c.integer);
        EXPECT_EQ(jsonWholeNumber(*value), c.whole);
        EXPECT_EQ(jsonNumber(*value), c.number);
        EXPECT_EQ(jsonBool(*value), c.boolean);
        EXPECT_EQ(jsonString(*value), c.string);
    }
}

TEST(JsonTest, MemberOnlyOfObjects) {
    auto value = parseJson(R"({"items": [], "n": null})");
    ASSERT_TRUE(value);
    ASSERT_NE(jsonMember(*value, "items"), nullptr);
    EXPECT_TRUE(jsonMember(*value, "items")->is_array());
    ASSERT_NE(jsonMember(*value, "n"), nullptr) << "a null member is present";
    EXPECT_EQ(jsonMember(*value, "missing"), nullptr);
    // Asking an array, or the bare string below, for a member gives null and does not throw, so
    // callers need not check the kind first.
    EXPECT_EQ(jsonMember(*jsonMember(*value, "items"), "items"), nullptr);
    EXPECT_EQ(jsonMember(Json("text"), "x"), nullptr);
}

TEST(JsonTest, DumpIsCompactAndReplacesInvalidUtf8) {
    // The inner {1, 2} becomes an array, as its elements are not key and value pairs. The keys
    // come out sorted as a, b, c, and the stray \xff is replaced by U+FFFD, which is ef bf bd in
    // UTF-8.
    Json value = {{"b", {1, 2}}, {"a", "é"}, {"c", "bad\xff"}};
    EXPECT_EQ(dumpJson(value), "{\"a\":\"é\",\"b\":[1,2],\"c\":\"bad\xef\xbf\xbd\"}");
    auto back = parseJson(dumpJson(value));
    ASSERT_TRUE(back);
    EXPECT_EQ(jsonString(*jsonMember(*back, "a")), "é");
}

}  // namespace
}  // namespace larkspire::platform
