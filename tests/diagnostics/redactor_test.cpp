#include "diagnostics/redactor.h"

#include <gtest/gtest.h>
#include <unicode/normalizer2.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/valid_utf8.h"

namespace larkspire::diagnostics {
namespace {

using Profile = Redactor::Profile;
using checks::isValidUtf8;

const std::string kToken(64, '7');  // the backend's token: 64 decimal digits

Redactor demoRedactor() {
    return Redactor(kToken, "/home/demo", "demo", "Demo Person", "myhost");
}

struct Case {
    const char* name;
    std::string input;
    std::string log;    // expected in the log profile
    std::string crash;  // expected in the crash profile
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class RedactorTable : public testing::TestWithParam<Case> {};

TEST_P(RedactorTable, RedactsInBothProfiles) {
    const Case& c = GetParam();
    const Redactor redactor = demoRedactor();
    EXPECT_EQ(redactor.apply(c.input, Profile::log), c.log) << c.input;
    EXPECT_EQ(redactor.apply(c.input, Profile::crash), c.crash) << c.input;
}

// Rows where both profiles agree.
Case same(const char* name, std::string input, const std::string& expected) {
    return {name, std::move(input), expected, expected};
}

// Rows for the rules that the crash profile skips: the input stays there.
Case logOnly(const char* name, std::string input, std::string expected) {
    std::string crash = input;
    return {name, std::move(input), std::move(expected), std::move(crash)};
}

const std::string kHex40 = "0123456789abcdef0123456789abcdef01234567";
const std::string kUuid = "123e4567-e89b-12d3-a456-426614174000";

INSTANTIATE_TEST_SUITE_P(
    PersonalData,
    RedactorTable,
    testing::Values(
        same("empty", "", ""),
        same("tokenBeforeAnyRule", "token " + kToken + " end", "token <访问令牌> end"),
        same("tokenInsideUrl",
             "http://127.0.0.1:8765/?t=" + kToken,
             "http://127.0.0.1:8765/?t=<访问令牌>"),
        same("homeSubfolder", "/home/demo/Library/x", "~/Library/x"),
        same("homeUnderDataVolume", "/System/Volumes/Data/home/demo/Library/x", "~/Library/x"),
        same("homeAtLineEnd", "cd /home/demo\nnext", "cd ~\nnext"),
        same("homeInQuotes", "open('/home/demo')", "open('~')"),
        same("longerFolderNameIsOtherUser", "/home/demo2/x", "/home/<用户>/x"),
        same("otherUserFolder", "/home/alice/.config/x", "/home/<用户>/.config/x"),
        same("macUserFolder", "/Users/alice/Library", "/Users/<用户>/Library"),
        same("sharedFolderKept",
             "/Users/Shared/x /home/Shared/y",
             "/Users/Shared/x /home/Shared/y"),
        same("encodedUserFolderLowerCase",
             "p=%2fusers%2falice%2fdocs",
             "p=%2FUsers%2F<用户>%2fdocs"),
        same("encodedHomeFolder", "p=%2Fhome%2Falice%2Fdocs&x=1", "p=%2Fhome%2F<用户>%2Fdocs&x=1"),
        same("loginCapitalised", "Demo said", "<用户> said"),
        same("loginUpperCase", "DEMO", "<用户>"),
        same("loginBeforeDot", "by demo.", "by <用户>."),
        same("loginWithExtension", "demo.txt", "<用户>.txt"),
        same("loginInsideLongerWord", "demos demo_1 demo-x", "demos demo_1 demo-x"),
        same("loginAfterDot", "x.demo", "x.demo"),
        same("fullName", "owner: Demo Person (x)", "owner: <用户> (x)"),
        same("fullNameInsideWord", "xDemo Persony", "x<用户>y"),
        same("hostNameWord", "built on myhost today", "built on <本机> today"),
        same("hostNameLocal", "ssh myhost.local", "ssh <本机>.local"),
        same("hostNameInsideWord", "myhosts myhost_2", "myhosts myhost_2"),
        same("otherLocalHost", "ping Studio-Mac.local", "ping <本机>.local")));

INSTANTIATE_TEST_SUITE_P(
    VendorKeys,
    RedactorTable,
    testing::Values(
        same("anthropic", "sk-ant-api03-Xy9_aBcD-efGh12345", "sk-ant-<已隐藏>"),
        same("openaiProject", "sk-proj-Ab12Cd34Ef56Gh78", "sk-proj-<已隐藏>"),
        same("openai", "OPENAI_KEY sk-Ab12Cd34Ef56Gh78Ij90", "OPENAI_KEY sk-<已隐藏>"),
        same("nvidia", "nvapi-Qw3rTy8uIo1pAs4dFg", "nvapi-<已隐藏>"),
        same("notion", "ntn_4812345678905abcDEF", "ntn_<已隐藏>"),
        same("notionOld", "secret_Ab12Cd34Ef56Gh78Ij90", "secret_<已隐藏>"),
        same("githubClassic", "ghp_16C7e42F292c6912E7710c838347Ae178B4a", "ghp_<已隐藏>"),
        same("githubOauth", "gho_16C7e42F292c6912E7710c838347Ae178B4a", "gho_<已隐藏>"),
        same("githubServer", "ghs_16C7e42F292c6912E7710c838347Ae178B4a", "ghs_<已隐藏>"),
        same("githubFineGrained", "github_pat_11ABCDEFG0abcdefghijkl_mnop", "github_pat_<已隐藏>"),
        same("slackBot", "xoxb-1234567890-abcdefGHIJ", "xoxb-<已隐藏>"),
        same("slackUser", "xoxp-1234567890-abcdefGHIJ", "xoxp-<已隐藏>"),
        same("huggingFace", "hf_AbCdEfGhIjKlMnOpQrStUv", "hf_<已隐藏>"),
        same("aws", "AKIAIOSFODNN7EXAMPLE", "AKIA<已隐藏>"),
        same("google", "AIzaSyA1b2C3d4E5f6G7h8", "AIza<已隐藏>"),
        same("serverChanTurbo", "SCT123456TAbCdEfGhIjK", "SCT<已隐藏>"),
        same("serverChan3", "sctp1234tAbCdEfGhIj", "sctp<已隐藏>"),
        same("groq", "gsk_Ab12Cd34Ef56Gh78Ij90Kl", "gsk_<已隐藏>"),
        same("gitlab", "token glpat-xT9pQw3ErTy7UiOp1AsD used", "token glpat-<已隐藏> used"),
        same("prefixCaseSensitive", "SK-abcdefgh1 akia12345678", "SK-abcdefgh1 akia12345678"),
        same("tooShortAfterPrefix", "sk-abc1234", "sk-abc1234")));

INSTANTIATE_TEST_SUITE_P(
    CredentialsAndAddresses,
    RedactorTable,
    testing::Values(
        same("urlCredentials",
             "postgres://admin:hunter2@db:5432/x",
             "postgres://<已隐藏>@db:5432/x"),
        // A password with no user name, as Redis and broker URLs carry it.
        same("urlPasswordWithoutUser",
             "broker redis://:p4ssw0rd@localhost:6379/0",
             "broker redis://<已隐藏>@localhost:6379/0"),
        same("urlUserWithoutPasswordKept",
             "clone https://git@localhost/x",
             "clone https://git@localhost/x"),
        same("ipv6HostKept", "http://[::1]:8080/api", "http://[::1]:8080/api"),
        same("email", "mail bob.smith+tag@example.co.uk.", "mail <邮箱>."),
        same("hex40", "sha " + kHex40 + " ok", "sha <已隐藏> ok"),
        same("hexWithSuffix", "id " + kHex40 + ".abc_DEF end", "id <已隐藏> end"),
        same("hex31Kept", "id " + kHex40.substr(0, 31), "id " + kHex40.substr(0, 31)),
        logOnly("webhookWeCom",
                "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=abc",
                "https://qyapi.weixin.qq.com/<已隐藏>"),
        logOnly("webhookServerChan",
                "https://sctapi.ftqq.com/SCT1x.send",
                "https://sctapi.ftqq.com/<已隐藏>"),
        logOnly("webhookServerChan3",
                "https://12.push.ft07.com/send/sctp12t.send",
                "https://12.push.ft07.com/<已隐藏>"),
        logOnly("webhookDingTalk",
                "https://oapi.dingtalk.com/robot/send?access_token=x",
                "https://oapi.dingtalk.com/<已隐藏>"),
        logOnly("webhookFeishu",
                "https://open.feishu.cn/open-apis/bot/v2/hook/x",
                "https://open.feishu.cn/<已隐藏>"),
        logOnly("webhookLark",
                "https://open.larksuite.com/open-apis/bot/v2/hook/x",
                "https://open.larksuite.com/<已隐藏>"),
        logOnly("webhookPushPlus",
                "http://www.pushplus.plus/send?token=x",
                "http://www.pushplus.plus/<已隐藏>"),
        logOnly("webhookBark", "https://api.day.app/AbCdEf/title", "https://api.day.app/<已隐藏>"),
        logOnly("webhookNtfy", "https://ntfy.sh/my-topic", "https://ntfy.sh/<已隐藏>"),
        logOnly("webhookSlack",
                "https://hooks.slack.com/services/T0/B0/XYZ）",
                "https://hooks.slack.com/<已隐藏>）"),
        logOnly("webhookDiscord",
                "https://discord.com/api/webhooks/1/abc",
                "https://discord.com/<已隐藏>"),
        logOnly("webhookDiscordApp",
                "https://discordapp.com/api/webhooks/1/abc",
                "https://discordapp.com/<已隐藏>"),
        logOnly("webhookTelegram",
                "https://api.telegram.org/bot123:AAE/sendMessage",
                "https://api.telegram.org/<已隐藏>"),
        logOnly("webhookEndingAtHost",
                "push to https://api.day.app now",
                "push to https://api.day.app/<已隐藏> now"),
        logOnly("webhookUpperCase",
                "HTTPS://HOOKS.SLACK.COM/services/x",
                "HTTPS://HOOKS.SLACK.COM/<已隐藏>"),
        logOnly("selfHostedNtfy",
                "https://ntfy.example.org/alerts",
                "https://ntfy.example.org/<已隐藏>"),
        logOnly("selfHostedGotifyPort",
                "http://gotify.lan:8080/message?token=x",
                "http://gotify.lan:8080/<已隐藏>"),
        logOnly("selfHostedHooks",
                "https://hooks.corp.example/abc next",
                "https://hooks.corp.example/<已隐藏> next"),
        same("ordinaryAddressKept",
             "https://example.com/docs/page",
             "https://example.com/docs/page")));

INSTANTIATE_TEST_SUITE_P(
    HeadersAndKeyValues,
    RedactorTable,
    testing::Values(
        logOnly("authorizationHeader",
                "Authorization: Basic dXNlcjpwYXNz\nnext",
                "Authorization: <已隐藏>\nnext"),
        logOnly("cookieHeader", "cookie = a=b; c=d", "cookie = <已隐藏>"),
        logOnly("quotedApiKeyHeader", "'x-api-key': 'abc'", "'x-api-key': <已隐藏>"),
        logOnly("proxyAuthorization", "Proxy-Authorization: x", "Proxy-Authorization: <已隐藏>"),
        logOnly("bearer", "sent bearer eyJhbGciOi.J9abc", "sent bearer <已隐藏>"),
        logOnly("bearerTooShort", "bearer abc", "bearer abc"),
        logOnly("passwordWord", "password=hunter2 next", "password=<已隐藏> next"),
        logOnly("passwordTrue", "password=true", "password=true"),
        logOnly("passwordNumber", "password: -1,5", "password: -1,5"),
        logOnly("passwordStars", "password=****", "password=****"),
        logOnly("passwordPlaceholder", "password=<已隐藏>", "password=<已隐藏>"),
        logOnly("passwordNone", "db_pwd=None", "db_pwd=None"),
        logOnly("jsonSecret",
                R"({"client_secret": "abcXYZ", "n": 1})",
                R"({"client_secret": "<已隐藏>", "n": 1})"),
        logOnly("escapedJsonToken",
                R"({\"access_token\":\"abcXYZ\"})",
                R"({\"access_token\":\"<已隐藏>\"})"),
        logOnly("sessionId", "php_sid=abcdef;", "php_sid=<已隐藏>;"),
        logOnly("harmlessKeyKept", "monkey_count=3 mode=fast", "monkey_count=3 mode=fast"),
        logOnly("uuid", "job " + kUuid + " done", "job <已隐藏> done"),
        logOnly("longTokenMixed", "t aB3" + std::string(37, 'x'), "t <已隐藏>"),
        same("longTokenLowerAndDigits",
             "t ab3" + std::string(37, 'x'),
             "t ab3" + std::string(37, 'x')),
        logOnly("longTokenBetweenSlashes", "a/Ab1" + std::string(30, 'q') + "/b", "a/<已隐藏>/b")));

// Every kind of secret written straight after Chinese text, and with the
// full-width separators a Chinese keyboard types.
INSTANTIATE_TEST_SUITE_P(
    AfterChineseText,
    RedactorTable,
    testing::Values(
        same("vendorKey", "密钥sk-ant-api03-Ab12Cd34", "密钥sk-ant-<已隐藏>"),
        same("urlCredentials", "连接postgres://admin:hunter2@db", "连接postgres://<已隐藏>@db"),
        same("email", "用户abc@example.com登录", "用户<邮箱>登录"),
        same("localHost", "主机studio.local已连接", "主机<本机>.local已连接"),
        same("hex", "哈希" + kHex40 + "结束", "哈希<已隐藏>结束"),
        logOnly("webhook",
                "推送地址https://hooks.slack.com/services/T0/B0",
                "推送地址https://hooks.slack.com/<已隐藏>"),
        logOnly("selfHosted",
                "推送https://ntfy.example.org/t，好",
                "推送https://ntfy.example.org/<已隐藏>，好"),
        logOnly("header", "请求头Authorization: Basic abc", "请求头Authorization: <已隐藏>"),
        logOnly("bearer", "令牌Bearer abcdefgh1234", "令牌Bearer <已隐藏>"),
        logOnly("keyValue", "配置password=hunter2", "配置password=<已隐藏>"),
        logOnly("uuid", "编号" + kUuid + "完成", "编号<已隐藏>完成"),
        logOnly("longToken", "令牌aB3" + std::string(37, 'x') + "结束", "令牌<已隐藏>结束"),
        logOnly("fullWidthColon", "password：hunter2", "password：<已隐藏>"),
        logOnly("fullWidthEquals", "api_key＝abc123", "api_key＝<已隐藏>"),
        logOnly("fullWidthHeader", "Authorization：Bearer x", "Authorization：<已隐藏>"),
        logOnly("fullWidthCookie", "Cookie＝sid=1", "Cookie＝<已隐藏>")));

// Secrets keyed in Chinese lose their value; the value ends at Chinese
// punctuation, and a number under such a key is the secret itself.
INSTANTIATE_TEST_SUITE_P(
    ChineseKeys,
    RedactorTable,
    testing::Values(
        logOnly("password", "密码：hunter2Secret，已重试", "密码：<已隐藏>，已重试"),
        logOnly("passphrase", "口令=abc123 下一步", "口令=<已隐藏> 下一步"),
        logOnly("keyWithPrefixAndBlanks", "数据库密码 ： p4ss-w0rd", "数据库密码 ： <已隐藏>"),
        logOnly("secretKeyFullWidthEquals", "密钥＝Zx9_key。", "密钥＝<已隐藏>。"),
        logOnly("secretKeyOtherSpelling", "秘钥:abcDEF、其他", "秘钥:<已隐藏>、其他"),
        logOnly("privateKeyWord", "私钥：MIIBVwIB；完", "私钥：<已隐藏>；完"),
        logOnly("tokens",
                "访问令牌：tok_42a、刷新令牌=tok_43b",
                "访问令牌：<已隐藏>、刷新令牌=<已隐藏>"),
        logOnly("numericCode", "短信验证码：482913）", "短信验证码：<已隐藏>）"),
        logOnly("authorisationCode", "授权码='AbC9'", "授权码='<已隐藏>'"),
        logOnly("credential", "API凭证: key-777", "API凭证: <已隐藏>"),
        logOnly("json", R"({"密码": "s3cret", "n": 1})", R"({"密码": "<已隐藏>", "n": 1})"),
        logOnly("ideographicSpace", "密码：　hunter2", "密码：　<已隐藏>"),
        logOnly("proseThenSecret", "密码：已重置为abc123", "密码：<已隐藏>"),
        same("wordsWithoutSeparator",
             "密码错误，请重试；令牌已过期",
             "密码错误，请重试；令牌已过期"),
        same("proseValue", "密码：已重置", "密码：已重置"),
        same("emptyValue", "密码：（空）", "密码：（空）"),
        same("keyNotEndingInTheWord", "密码长度：12，令牌数=4096", "密码长度：12，令牌数=4096"),
        same("separatorAtLineEnd",
             "请输入密码：\n2026-12-19 INFO 下一行",
             "请输入密码：\n2026-12-19 INFO 下一行"),
        same("stars", "密码：******", "密码：******"),
        same("placeholder", "令牌：<已隐藏>", "令牌：<已隐藏>"),
        same("none", "验证码=none", "验证码=none")));

// Base64 lines of a key body as a PEM file has them: 64 characters, with the
// "/" and "+" that break the token rule's runs, and a short last line.
std::string keyBody(const std::string& lineBreak, int lines, unsigned seed) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 random(seed);
    std::string out;
    for (int line = 0; line < lines; ++line) {
        const int length = line + 1 == lines ? 20 : 64;
        for (int i = 0; i < length; ++i)
            out += alphabet[random() % 64];
        if (line + 1 == lines)
            out += "==";
        out += lineBreak;
    }
    return out;
}

std::string pemBlock(const std::string& label,
                     const std::string& lineBreak = "\n",
                     const std::string& headers = "",
                     unsigned seed = 1) {
    return "-----BEGIN " + label + "-----" + lineBreak + headers + keyBody(lineBreak, 6, seed) +
           "-----END " + label + "-----";
}

INSTANTIATE_TEST_SUITE_P(
    PrivateKeys,
    RedactorTable,
    testing::Values(
        same("pkcs8", "key:\n" + pemBlock("PRIVATE KEY") + "\nnext", "key:\n<已隐藏>\nnext"),
        same("rsa", pemBlock("RSA PRIVATE KEY") + "\n", "<已隐藏>\n"),
        same("ec", "a " + pemBlock("EC PRIVATE KEY") + " b", "a <已隐藏> b"),
        same("dsa", pemBlock("DSA PRIVATE KEY", "\r\n") + "\r\n", "<已隐藏>\r\n"),
        same("openssh", pemBlock("OPENSSH PRIVATE KEY"), "<已隐藏>"),
        same("encryptedPkcs8", pemBlock("ENCRYPTED PRIVATE KEY"), "<已隐藏>"),
        same("encryptedLegacy",
             pemBlock("RSA PRIVATE KEY",
                      "\n",
                      "Proc-Type: 4,ENCRYPTED\nDEK-Info: "
                      "AES-128-CBC,0F1E2D3C4B5A69788796A5B4C3D2E1F0\n\n"),
             "<已隐藏>"),
        same("pgp", pemBlock("PGP PRIVATE KEY BLOCK", "\n", "Version: GnuPG v2\n\n"), "<已隐藏>"),
        same(
            "serviceAccountJson",
            R"({"type": "service_account", "private_key": ")" + pemBlock("PRIVATE KEY", "\\n") +
                R"(\n", "client_email": "svc@proj.iam.gserviceaccount.com"})",
            R"({"type": "service_account", "private_key": "<已隐藏>\n", "client_email": "<邮箱>"})"),
        same("doublyEscapedJson",
             R"("key": ")" + pemBlock("PRIVATE KEY", "\\\\n") + R"(")",
             R"("key": "<已隐藏>")"),
        same("twoBlocks",
             pemBlock("PRIVATE KEY", "\n", "", 1) + "\n中间\n" +
                 pemBlock("EC PRIVATE KEY", "\n", "", 2),
             "<已隐藏>\n中间\n<已隐藏>"),
        same("cutOffAtTheEnd",
             "log line\n-----BEGIN PRIVATE KEY-----\n" + keyBody("\n", 3, 3) + "MIIEvQIBADANBgkqhk",
             "log line\n<已隐藏>"),
        same("cutOffBeforeTheNextLogLine",
             "-----BEGIN PRIVATE KEY-----\n" + keyBody("\n", 2, 4) + "2026-12-19 INFO 后面",
             "<已隐藏>\n2026-12-19 INFO 后面"),
        same("startBeforeTheTail",
             "kqhkiG9w0BAQEFAASC" + std::string("\n") + keyBody("\n", 3, 5) +
                 "-----END PRIVATE KEY-----\nINFO 之后",
             "<已隐藏>\nINFO 之后"),
        same("startBeforeTheTailAfterALogLine",
             "INFO 之前\n" + keyBody("\n", 3, 6) + "-----END RSA PRIVATE KEY-----",
             "INFO 之前\n<已隐藏>"),
        same("wordsInProseStay",
             "no PRIVATE KEY found; -----BEGIN PUBLIC KEY----- kept",
             "no PRIVATE KEY found; -----BEGIN PUBLIC KEY----- kept")));

TEST(RedactorConstruction, TokenShorterThan16IsNotHiddenVerbatim) {
    const std::string shortToken = "abcdefghijklmno";  // 15
    const Redactor redactor(shortToken, "/home/demo", "demo", "");
    EXPECT_EQ(redactor.apply("t=" + shortToken + ";", Profile::crash), "t=" + shortToken + ";");
    const Redactor longer(shortToken + "p", "/home/demo", "demo", "");
    EXPECT_EQ(longer.apply("t=" + shortToken + "p;", Profile::crash), "t=<访问令牌>;");
}

TEST(RedactorConstruction, ShortLoginIsNeverAWord) {
    const Redactor redactor(std::nullopt, "/home/ab", "ab", "");
    EXPECT_EQ(redactor.apply("ab said ab.", Profile::log), "ab said ab.");
    EXPECT_EQ(redactor.apply("/home/ab/x", Profile::log), "~/x");
}

TEST(RedactorConstruction, FullNameEqualToLoginAddsNoLiteral) {
    const Redactor redactor(std::nullopt, "/home/demo", "demo", "demo");
    // A literal would also hide the name inside a longer word; the word
    // pattern does not.
    EXPECT_EQ(redactor.apply("xdemox demo", Profile::log), "xdemox <用户>");
}

struct NameCase {
    const char* name;
    std::string fullName;
    std::string input;
    std::string expected;
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.name;
}

class RedactorFullNames : public testing::TestWithParam<NameCase> {};

TEST_P(RedactorFullNames, HidesNamesOfTwoOrMoreCharacters) {
    const NameCase& c = GetParam();
    const Redactor redactor(std::nullopt, "/home/u1", "u1", c.fullName);
    EXPECT_EQ(redactor.apply(c.input, Profile::log), c.expected);
}

std::string nfd(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFDInstance(status);
    std::string out;
    normalizer->normalize(icu::UnicodeString::fromUTF8(text), status).toUTF8String(out);
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Names,
    RedactorFullNames,
    testing::Values(
        NameCase{"singleCjkCharacter", "李", "李白的文件", "李白的文件"},
        NameCase{"twoCjkCharacters", "李四", "李四的文件 李四", "<用户>的文件 <用户>"},
        NameCase{"singleEmojiOfManyCodePoints", "👩‍💻", "by 👩‍💻", "by 👩‍💻"},
        NameCase{"accentedNameComposed", "José Müller", "by José Müller.", "by <用户>."},
        NameCase{"accentedNameDecomposedInText", "José Müller", "~/" + nfd("José Müller") + "/x",
                 "~/<用户>/x"},
        NameCase{"decomposedNameComposedInText", nfd("Zoë Ång"), "by Zoë Ång", "by <用户>"},
        NameCase{"caseMatters", "Demo Person", "demo person", "demo person"}));

TEST(RedactorConstruction, CjkLoginIsAWordOfThreeCharacters) {
    const Redactor redactor(std::nullopt, "/home/x", "王小明", "");
    EXPECT_EQ(redactor.apply("用户 王小明.", Profile::crash), "用户 <用户>.");
    const Redactor twoCharacters(std::nullopt, "/home/x", "小明", "");
    EXPECT_EQ(twoCharacters.apply("用户 小明", Profile::crash), "用户 小明");
}

TEST(RedactorConstruction, NamesWithPatternCharactersAreLiteral) {
    const Redactor redactor(std::nullopt, "/home/a.b(c)", "a+b", "", "h.st");
    EXPECT_EQ(redactor.apply("/home/a.b(c)/x /home/aXb(c)/y", Profile::crash),
              "~/x /home/<用户>)/y");
    EXPECT_EQ(redactor.apply("a+b aab hxst h.st", Profile::crash), "<用户> aab hxst <本机>");
}

TEST(RedactorConstruction, LocalhostIsNotTheHostName) {
    const Redactor redactor(std::nullopt, "/home/demo", "demo", "", "localhost");
    EXPECT_EQ(redactor.apply("http://localhost:80", Profile::log), "http://localhost:80");
}

TEST(RedactorConstruction, EmptyHomeAndNames) {
    const Redactor redactor(std::nullopt, "", "", "");
    EXPECT_EQ(redactor.apply("/ ~ x", Profile::log), "/ ~ x");
}

TEST(RedactorConstruction, HomeWithTrailingSlash) {
    const Redactor redactor(std::nullopt, "/home/demo/", "demo", "");
    EXPECT_EQ(redactor.apply("/home/demo/x", Profile::crash), "~/x");
}

TEST(RedactorCrashProfile, SkipsRulesThatWouldHideStackFramesButNotPersonalData) {
    const Redactor redactor = demoRedactor();
    const std::string report =
        "Thread 0 " + kUuid + "\nAuthorization: Basic abc\npassword=hunter2\n";
    EXPECT_EQ(redactor.apply(report, Profile::crash), report);
    EXPECT_EQ(redactor.apply("bob@example.com /home/alice/x sk-proj-Ab12Cd34Ef56 " + kHex40,
                             Profile::crash),
              "<邮箱> /home/<用户>/x sk-proj-<已隐藏> <已隐藏>");
}

TEST(RedactorInput, MalformedUtf8BecomesReplacementCharacters) {
    const Redactor redactor = demoRedactor();
    const std::string input = std::string("ab\xff\xfe sk-ant-api03-Ab12Cd34 \xe4\xb8") + " end\xc3";
    const std::string out = redactor.apply(input, Profile::log);
    EXPECT_TRUE(isValidUtf8(out));
    EXPECT_EQ(out, "ab\uFFFD\uFFFD sk-ant-<已隐藏> \uFFFD end\uFFFD");
}

// Runs far longer than ICU's default backtracking stack allows: the rules must
// still match them (the text after the run survives, which a fail-closed
// ending would have hidden).
TEST(RedactorHugeInput, LongRunsAreMatchedNotFailedClosed) {
    const Redactor redactor = demoRedactor();
    const std::string hex(600000, 'a');
    EXPECT_EQ(redactor.apply("x " + hex + " tail", Profile::crash), "x <已隐藏> tail");
    std::string mixed;
    while (mixed.size() < 600000)
        mixed += "qZ7";
    EXPECT_EQ(redactor.apply("x " + mixed + " tail", Profile::log), "x <已隐藏> tail");
    EXPECT_EQ(redactor.apply("sk-" + mixed + " tail", Profile::crash), "sk-<已隐藏> tail");
    const std::string letters(600000, 'q');
    EXPECT_EQ(redactor.apply(letters + " tail", Profile::log), letters + " tail");
    const std::string line = "password=" + std::string(500000, 'v') + " tail";
    EXPECT_EQ(redactor.apply(line, Profile::log), "password=<已隐藏> tail");
}

// Runs on which the host, e-mail and URL patterns backtrack at every position
// (no match anywhere, so every start is tried): the search is stopped, the
// long run hidden, and the rules still redact the rest of the text.
TEST(RedactorHugeInput, BacktrackingRunsEndAndStayRedacted) {
    const Redactor redactor = demoRedactor();
    struct Shape {
        std::string unit;
        std::string tail;
    };
    for (const Shape& shape :
         {Shape{"a-", ".localhost"}, Shape{"a.", "@"}, Shape{"a.", "://"}, Shape{"a.", "@-"}}) {
        std::string run;
        while (run.size() < 300000)
            run += shape.unit;
        const std::string input =
            "head bob@example.com " + run + shape.tail + " end mallory@example.org";
        const std::string out = redactor.apply(input, Profile::log);
        EXPECT_LT(out.size(), 1000u) << shape.unit << shape.tail;
        EXPECT_TRUE(out.starts_with("head <邮箱> ")) << out.substr(0, 40);
        EXPECT_TRUE(out.ends_with(" end <邮箱>"))
            << out.substr(out.size() - std::min<std::size_t>(out.size(), 40));
    }
}

// With a search budget too small for any real text every rule runs away; the
// text from the point of failure on is hidden, never passed through.
TEST(RedactorFailClosed, RunawaySearchHidesTheRestOfTheText) {
    const Redactor::Limits starved{1, 1 << 30};
    const Redactor redactor(kToken, "/home/demo", "demo", "", "", starved);
    // Short texts stay within even this budget.
    EXPECT_EQ(redactor.apply("开头 bob@example.com", Profile::crash), "开头 <邮箱>");

    std::string text = "开头 ";
    // Runs below the long-run threshold, so that hiding long runs does not
    // save the second pass either.
    for (int i = 0; i < 200; ++i) {
        std::string run;
        while (run.size() < 900)
            run += "a.";
        text += run + "@ ";
    }
    text += "bob@example.com /home/alice/x sk-ant-api03-Ab12Cd34 " + kToken;
    const std::string out = redactor.apply(text, Profile::crash);
    EXPECT_LT(out.size(), text.size());
    EXPECT_TRUE(out.ends_with("<已隐藏>"));
    EXPECT_EQ(out.find("bob@example.com"), std::string::npos);
    EXPECT_EQ(out.find("alice"), std::string::npos);
    EXPECT_EQ(out.find("Ab12Cd34"), std::string::npos);
    EXPECT_EQ(out.find(kToken), std::string::npos);
    EXPECT_TRUE(isValidUtf8(out));
}

TEST(RedactorHugeInput, BigMixedTextFinishesWithValidUtf8AndUntouchedSurroundings) {
    const Redactor redactor = demoRedactor();
    std::string run;
    while (run.size() < (1u << 20))
        run += "aB3xYz9Q";
    std::string uuids;
    std::string uuidsRedacted;
    for (int i = 0; i < 100000; ++i) {
        char uuid[40];
        std::snprintf(uuid, sizeof uuid, "%08x-e89b-12d3-a456-%012d", i, i);
        uuids += "id ";
        uuids += uuid;
        uuids += " 行\n";
        uuidsRedacted += "id <已隐藏> 行\n";
    }
    const std::string head = "开始 some text\n";
    const std::string input = head + run + "\n" + uuids + "tail";
    const std::string log = redactor.apply(input, Profile::log);
    EXPECT_TRUE(isValidUtf8(log));
    EXPECT_EQ(log, head + "<已隐藏>\n" + uuidsRedacted + "tail");
    const std::string crash = redactor.apply(input, Profile::crash);
    EXPECT_EQ(crash, input);
}

// A log tail as the backend writes it, with one secret of every kind.
TEST(RedactorLogTail, NoSecretOfAnyKindSurvives) {
    const Redactor redactor = demoRedactor();
    const std::vector<std::string> secrets = {
        kToken,
        "Demo Person",
        "/home/demo",
        "alice",
        "myhost",
        "Ab12Cd34Ef56Gh78-ant",
        "Pr0jKeyAbCdEfGh",
        "hunter2pw",
        "mallory@example.org",
        "feedfacefeedfacefeedfacefeedface0",
        "WeComKey123",
        "ntfyTopicSecret",
        "dXNlcjpwYXNzd29yZA",
        "eyJhbGciOiJIUzI1NiJ9x",
        "s3cr3tValue",
        "9f1c2d3e-4b5a-6c7d-8e9f-0a1b2c3d4e5f",
        "Zq8Lm2Nx7Vb4Kc1Jh6Gf3Ds9Ap5Wo0Ei",
    };
    const std::string tail =
        "Larkspire 1.0 (build 1) port 8765 token " + kToken +
        "\n"
        "[desktop] 数据目录 /home/demo/.local/share/Larkspire owner Demo Person\n"
        "[desktop] imported from /home/alice/legacy on myhost\n"
        "INFO llm: using key sk-ant-api03-Ab12Cd34Ef56Gh78-ant\n"
        "INFO openai sk-proj-Pr0jKeyAbCdEfGh ready\n"
        "WARN db postgres://larkspire:hunter2pw@127.0.0.1:5432/main unreachable\n"
        "INFO notify mallory@example.org\n"
        "DEBUG digest feedfacefeedfacefeedfacefeedface0\n"
        "INFO push https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=WeComKey123 ok\n"
        "INFO push https://ntfy.home.arpa/ntfyTopicSecret ok\n"
        "DEBUG headers {'Authorization': 'Basic dXNlcjpwYXNzd29yZA'}\n"
        "DEBUG upstream said bearer eyJhbGciOiJIUzI1NiJ9x\n"
        "DEBUG settings client_secret=s3cr3tValue retries=3\n"
        "INFO task 9f1c2d3e-4b5a-6c7d-8e9f-0a1b2c3d4e5f finished\n"
        "INFO session Zq8Lm2Nx7Vb4Kc1Jh6Gf3Ds9Ap5Wo0Ei\n";
    const std::string out = redactor.apply(tail, Profile::log);
    for (const std::string& secret : secrets)
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << "\n" << out;
    EXPECT_NE(out.find("retries=3"), std::string::npos);
    EXPECT_NE(out.find("INFO task <已隐藏> finished"), std::string::npos);
}

// Random texts of harmless words, with and without planted secrets of every
// rule's kind.
class RedactorProperty : public testing::Test {
  protected:
    std::mt19937 random{20250314};

    std::string randomToken(std::size_t length) {
        static constexpr char alphabet[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::string out;
        // Always mixed, so that a long random value is a token of rule 14 too.
        out += "aZ7";
        while (out.size() < length)
            out += alphabet[random() % (sizeof alphabet - 1)];
        return out;
    }

    std::string randomHex(std::size_t length) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        while (out.size() < length)
            out += digits[random() % 16];
        return out;
    }

    std::string harmlessText(int words) {
        static const std::vector<std::string> vocabulary = {
            "hello",
            "world",
            "数据",
            "目录",
            "行情",
            "INFO",
            "GET",
            "200",
            "ok",
            "-",
            "(",
            ")",
            ",",
            "。",
            "v1.2.3",
            "path/to/file",
            "中文说明",
            "x=1",
            "done:",
            "\n",
            "\t",
            "13:05:59",
            "https://example.com/a",
            "[desktop]",
            "a.b",
            "#",
            "%20",
            "'q'",
            "密码错误",
            "令牌已过期",
            "PRIVATE KEY",
        };
        std::string out;
        for (int i = 0; i < words; ++i) {
            if (i)
                out += ' ';
            out += vocabulary[random() % vocabulary.size()];
        }
        return out;
    }

    // A planted secret: the text to insert and the part that must disappear.
    std::pair<std::string, std::string> plant(int kind) {
        const std::string secret = randomToken(20);
        switch (kind) {
            case 0:
                return {kToken, kToken};
            case 1:
                return {"/home/" + secret + "/x", secret};
            case 2:
                return {"%2Fhome%2F" + secret + "%2Fx", secret};
            case 3:
                return {"srv-" + secret + ".local", secret};
            case 4: {
                static const char* prefixes[] = {
                    "sk-ant-", "sk-proj-", "sk-",  "nvapi-",      "ntn_",  "secret_",
                    "ghp_",    "gho_",     "ghs_", "github_pat_", "xoxb-", "hf_",
                    "AKIA",    "AIza",     "SCT",  "sctp",        "gsk_",  "glpat-"};
                return {prefixes[random() % 18] + secret, secret};
            }
            case 5:
                return {"https://user:" + secret + "@h.example/x", secret};
            case 6:
                return {secret + "@example.com", secret};
            case 7: {
                const std::string hex = randomHex(40);
                return {hex, hex};
            }
            case 8:
                return {"https://oapi.dingtalk.com/robot/send?t=" + secret, secret};
            case 9:
                return {"https://gotify.example.net/" + secret, secret};
            case 10:
                return {"Set-Cookie: sid=" + secret, secret};
            case 11:
                return {"Bearer " + secret, secret};
            case 12:
                return {"db_password=" + secret, secret};
            case 13: {
                const std::string uuid = randomHex(8) + "-" + randomHex(4) + "-" + randomHex(4) +
                                         "-" + randomHex(4) + "-" + randomHex(12);
                return {uuid, uuid};
            }
            case 14: {
                static const char* keys[] = {"密码：", "数据库口令=", "私钥 ： ", "访问令牌＝",
                                             "验证码:"};
                return {keys[random() % 5] + secret, secret};
            }
            case 15: {
                static const char* breaks[] = {"\n", "\\n", "\r\n"};
                const std::string body = keyBody(breaks[random() % 3], 4, random());
                return {"-----BEGIN PRIVATE KEY-----\n" + body + "-----END PRIVATE KEY-----",
                        body.substr(0, 64)};
            }
            default: {
                const std::string token = randomToken(40);
                return {token, token};
            }
        }
    }
};

TEST_F(RedactorProperty, PlantedSecretsNeverSurvive) {
    const Redactor redactor = demoRedactor();
    for (int round = 0; round < 300; ++round) {
        std::string text = harmlessText(8);
        std::vector<std::string> planted;
        for (int kind = 0; kind < 17; ++kind) {
            if (random() % 3 == 0)
                continue;
            auto [inserted, secret] = plant(kind);
            text += (random() % 2) ? " " : "\n";
            text += inserted;
            text += (random() % 2) ? "\n" : " ";
            text += harmlessText(3);
            planted.push_back(secret);
        }
        const std::string out = redactor.apply(text, Profile::log);
        for (const std::string& secret : planted)
            ASSERT_EQ(out.find(secret), std::string::npos)
                << secret << "\nin: " << text << "\nout: " << out;
    }
}

TEST_F(RedactorProperty, TextsWithoutSecretsComeOutUnchanged) {
    const Redactor redactor = demoRedactor();
    for (int round = 0; round < 300; ++round) {
        const std::string text = harmlessText(40);
        ASSERT_EQ(redactor.apply(text, Profile::log), text);
        ASSERT_EQ(redactor.apply(text, Profile::crash), text);
    }
}

// The rules search only around the characters their matches need; that must
// give exactly what a search of the whole text gives.
TEST_F(RedactorProperty, WindowedSearchEqualsWholeTextSearch) {
    const Redactor windowed = demoRedactor();
    Redactor::Limits whole;
    whole.windowed = false;
    const Redactor unwindowed(kToken, "/home/demo", "demo", "Demo Person", "myhost", whole);
    static const std::vector<std::string> pieces = {"a",           "Z",
                                                    "7",           "-",
                                                    ".",           "_",
                                                    "@",           ":",
                                                    "=",           "：",
                                                    "＝",          "/",
                                                    "//",          "://",
                                                    "\\",          "\"",
                                                    "'",           " ",
                                                    "\n",          "\t",
                                                    "local",       "http",
                                                    "https",       "key",
                                                    "token",       "Cookie",
                                                    "bearer",      "sk-",
                                                    "ghp_",        "%2F",
                                                    "home",        "Users",
                                                    "数据",        "，",
                                                    "）",          "<",
                                                    ">",           "0f",
                                                    "ntfy",        "hooks.slack.com",
                                                    "example.com", "K",
                                                    "\u212A",      "\u017F",
                                                    "ecret",       "authorization",
                                                    "密码",        "令牌",
                                                    "验证码",      "\u3000",
                                                    "𠀀"};
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        const int count = 5 + static_cast<int>(random() % 60);
        for (int i = 0; i < count; ++i)
            text += pieces[random() % pieces.size()];
        for (Profile profile : {Profile::log, Profile::crash})
            ASSERT_EQ(windowed.apply(text, profile), unwindowed.apply(text, profile)) << text;
    }
}

// One Redactor, built on this thread, used by several threads at once (the
// export builds it on the main thread and applies it on its worker).
TEST(RedactorThreads, ConcurrentUseGivesTheSameResults) {
    const Redactor redactor = demoRedactor();
    const std::string text = "密钥sk-ant-api03-Ab12Cd34 bob@example.com /home/alice/x " + kUuid +
                             " password=hunter2 https://api.day.app/x Demo Person\n";
    std::string big;
    for (int i = 0; i < 200; ++i)
        big += text;
    const std::string expected = redactor.apply(big, Profile::log);
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = redactor.apply(big, Profile::log); });
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& result : results)
        EXPECT_EQ(result, expected);
    EXPECT_EQ(expected.find("hunter2"), std::string::npos);
}

TEST(RedactorHelpers, EscapeForPatternQuotesEveryAsciiPunctuation) {
    std::string out;
    Redactor::escapeForPattern(icu::UnicodeString::fromUTF8("a.b-c 李[x]")).toUTF8String(out);
    EXPECT_EQ(out, "a\\.b\\-c\\ 李\\[x\\]");
}

}  // namespace
}  // namespace larkspire::diagnostics
