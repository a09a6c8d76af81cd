/*
 * Checks that serializeResult writes a result as compact JSON on one line that parses back to the
 * same value, and reports invalid text as an error.
 */
#include "parchex/document.h"

#include <gtest/gtest.h>

#include <string>

namespace larkspire::parchex {
namespace {

using platform::Json;

TEST(SerializeResult, OneCompactLine) {
    const Json result = {{"engine", "tesseract"},
                         {"pages", Json::array({Json{{"page", 1}, {"text", "第一行\n second"}}})},
                         {"confidence", 0.988}};
    const auto text = serializeResult(result);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text.value().find('\n'), std::string::npos);
    EXPECT_EQ(text.value().find(": "), std::string::npos);
    EXPECT_NE(text.value().find("0.988"), std::string::npos);
    // The line break inside the text survives as the two characters \n, which keeps the output on
    // one line.
    EXPECT_NE(text.value().find("第一行\\n second"), std::string::npos);
    EXPECT_EQ(Json::parse(text.value()), result);
}

TEST(SerializeResult, TextThatIsNotUtf8IsAnErrorNotAnAbort) {
    // The bytes FF and FE cannot occur in UTF-8.
    const Json result = {{"pages", Json::array({Json{{"text", "ok \xFF\xFE"}}})}};
    const auto text = serializeResult(result);
    ASSERT_FALSE(text.ok());
    // rfind from position 0 tests for a prefix.
    EXPECT_EQ(text.error().message.rfind("JSON 序列化失败：", 0), 0u) << text.error().message;
    EXPECT_GT(text.error().message.size(), std::string("JSON 序列化失败：").size());
}

}  // namespace
}  // namespace larkspire::parchex
