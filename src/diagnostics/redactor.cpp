#include "diagnostics/redactor.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "platform/unicode.h"

namespace larkspire::diagnostics {

namespace {

using icu::RegexMatcher;
using icu::RegexPattern;
using icu::UnicodeString;

UnicodeString u(std::string_view utf8) {
    return UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

const UnicodeString& hiddenText() {
    static const UnicodeString text = u(Redactor::hidden);
    return text;
}

// What a rule makes of one match: the replacement, or nothing to keep the match.
using Replacer =
    std::function<std::optional<UnicodeString>(const RegexMatcher& match, UErrorCode& status)>;

// A stretch of the text that can hold matches of a rule. A rule with a window
// finder is searched only inside its windows: every possible match of the rule
// lies inside one window, and the look-arounds still see the text around it,
// so the result is the same as a search of the whole text, only faster (ICU's
// search costs about as much at a hopeless position as at a promising one).
struct Window {
    int32_t start;
    int32_t end;
};
using WindowFinder = std::vector<Window> (*)(const UnicodeString& text);

struct Rule {
    std::unique_ptr<RegexPattern> re;
    bool crash = false;
    Replacer replace;
    WindowFinder windows = nullptr;  // nullptr: search the whole text
};

bool isAsciiAlnum(char16_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// At least every character that ICU's \s matches.
bool isBroadSpace(char16_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || u_isUWhiteSpace(c) ||
           (U_GET_GC_MASK(c) & U_GC_Z_MASK) != 0;
}

bool isQuoteOrBackslash(char16_t c) {
    return c == '"' || c == '\'' || c == '\\';
}

void addWindow(std::vector<Window>& windows, int32_t start, int32_t end) {
    if (!windows.empty() && start <= windows.back().end) {
        windows.back().start = std::min(windows.back().start, start);
        windows.back().end = std::max(windows.back().end, end);
    } else {
        windows.push_back({start, end});
    }
}

template <class InClass>
std::vector<Window> runsOfAtLeast(const UnicodeString& text, int32_t minimum, InClass inClass) {
    std::vector<Window> windows;
    const int32_t length = text.length();
    for (int32_t i = 0; i < length;) {
        if (!inClass(text.charAt(i))) {
            ++i;
            continue;
        }
        int32_t end = i;
        while (end < length && inClass(text.charAt(end)))
            ++end;
        if (end - i >= minimum)
            addWindow(windows, i, end);
        i = end;
    }
    return windows;
}

// Finds where a run of one character class begins or ends. It remembers the
// last run it walked, so that scans from increasing positions take linear time
// in total even when every position of a long run is an anchor ("a@a@a@…").
class RunScanner {
  public:
    RunScanner(const UnicodeString& text, bool (*inClass)(char16_t))
        : text_(text), inClass_(inClass) {}

    int32_t back(int32_t from) {
        int32_t at = from;
        while (at > 0 && inClass_(text_.charAt(at - 1))) {
            --at;
            if (at >= backStart_ && at <= backFrom_) {
                at = backStart_;
                break;
            }
        }
        backFrom_ = from;
        backStart_ = at;
        return at;
    }

    int32_t forward(int32_t from) {
        if (from >= forwardFrom_ && from <= forwardEnd_)
            return forwardEnd_;
        int32_t at = from;
        while (at < text_.length() && inClass_(text_.charAt(at)))
            ++at;
        forwardFrom_ = from;
        forwardEnd_ = at;
        return at;
    }

  private:
    const UnicodeString& text_;
    bool (*inClass_)(char16_t);
    int32_t backFrom_ = -1;  // [backStart_, backFrom_) is a walked run
    int32_t backStart_ = 0;
    int32_t forwardFrom_ = 1;  // [forwardFrom_, forwardEnd_) is a walked run
    int32_t forwardEnd_ = 0;
};

bool isSeparator(char16_t c) {
    return c == ':' || c == '=' || c == u'\uFF1A' || c == u'\uFF1D';
}

bool isSpaceOrQuote(char16_t c) {
    return isBroadSpace(c) || isQuoteOrBackslash(c);
}

bool isHostChar(char16_t c) {
    return isAsciiAlnum(c) || c == '-';
}

bool isSchemeChar(char16_t c) {
    return isAsciiAlnum(c) || c == '+' || c == '.' || c == '-';
}

bool isEmailLocalChar(char16_t c) {
    return isAsciiAlnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}

bool isDomainChar(char16_t c) {
    return isAsciiAlnum(c) || c == '.' || c == '-';
}

// Case-insensitive ICU patterns also match the KELVIN SIGN for "k" and the
// LONG S for "s", so the scans of case-insensitive rules take them too.
bool isCaseFoldedLetter(char16_t c) {
    return c == u'\u212A' || c == u'\u017F';
}

char16_t foldedAscii(char16_t c) {
    if (c >= 'A' && c <= 'Z')
        return static_cast<char16_t>(c - 'A' + 'a');
    if (c == u'\u212A')
        return 'k';
    if (c == u'\u017F')
        return 's';
    return c;
}

bool isKeyChar(char16_t c) {
    return isAsciiAlnum(c) || c == '_' || c == '.' || c == '-' || isCaseFoldedLetter(c);
}

bool isHeaderNameChar(char16_t c) {
    return isAsciiAlnum(c) || c == '-' || isCaseFoldedLetter(c);
}

std::string foldedRun(const UnicodeString& text, int32_t start, int32_t end) {
    std::string out;
    out.reserve(static_cast<std::size_t>(end - start));
    for (int32_t i = start; i < end; ++i)
        out.push_back(static_cast<char>(foldedAscii(text.charAt(i))));
    return out;
}

// A key-value pair is only hidden when its key names a secret.
bool keyNamesSecret(const std::string& key) {
    static constexpr std::string_view words[] = {"key",       "token", "secret",     "passwd",
                                                 "password",  "pwd",   "credential", "cookie",
                                                 "signature", "_sid"};
    for (std::string_view word : words)
        if (key.find(word) != std::string::npos)
            return true;
    return false;
}

// Header names of the authorisation rule, as they end a run of name characters.
bool isSecretHeaderName(const std::string& name) {
    static constexpr std::string_view endings[] = {"authorization", "cookie", "api-key",
                                                   "x-auth-token"};
    for (std::string_view ending : endings)
        if (name.size() >= ending.size() &&
            name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
            return true;
    return false;
}

bool isNotLineEnd(char16_t c) {
    return c != '\r' && c != '\n';
}

// Characters that end a URL's user-information part for certain.
bool isNotUrlStop(char16_t c) {
    return !(c == '/' || c == '"' || c == '\'' || c == '<' || c == '>' || c == ' ' ||
             (c >= 0x09 && c <= 0x0D));
}

// Characters that certainly end a key-value pair's value.
bool isNotValueStop(char16_t c) {
    switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\f':
        case '\r':
        case '"':
        case '\'':
        case '&':
        case ',':
        case ';':
        case ')':
        case '}':
        case ']':
        case '<':
        case '>':
        case '\\':
            return false;
        default:
            return true;
    }
}

// Around every occurrence of anchor: the run of `before` characters that ends
// at it, the anchor itself and the run of `after` characters that follows it.
std::vector<Window> anchoredWindows(const UnicodeString& text,
                                    const UnicodeString& anchor,
                                    bool (*before)(char16_t),
                                    bool (*after)(char16_t)) {
    std::vector<Window> windows;
    RunScanner back(text, before);
    RunScanner forward(text, after);
    for (int32_t at = text.indexOf(anchor); at >= 0; at = text.indexOf(anchor, at + 1))
        addWindow(windows, back.back(at), forward.forward(at + anchor.length()));
    return windows;
}

bool isNeverInRun(char16_t) {
    return false;
}

std::vector<Window> localHostWindows(const UnicodeString& text) {
    return anchoredWindows(text, u".local", isHostChar, isNeverInRun);
}

std::vector<Window> urlCredentialWindows(const UnicodeString& text) {
    return anchoredWindows(text, u"://", isSchemeChar, isNotUrlStop);
}

std::vector<Window> emailWindows(const UnicodeString& text) {
    return anchoredWindows(text, u"@", isEmailLocalChar, isDomainChar);
}

// Around every separator whose name (before it, past quotes and blanks) passes
// the test: that name and the value after the separator.
template <bool (*NameChar)(char16_t),
          bool (*NameTest)(const std::string&),
          bool (*ValueChar)(char16_t)>
std::vector<Window> separatorWindows(const UnicodeString& text) {
    std::vector<Window> windows;
    RunScanner blanksBefore(text, isSpaceOrQuote);
    RunScanner name(text, NameChar);
    RunScanner blanksAfter(text, isSpaceOrQuote);
    RunScanner value(text, ValueChar);
    const int32_t length = text.length();
    for (int32_t at = 0; at < length; ++at) {
        if (!isSeparator(text.charAt(at)))
            continue;
        const int32_t nameEnd = blanksBefore.back(at);
        const int32_t start = name.back(nameEnd);
        if (start == nameEnd || !NameTest(foldedRun(text, start, nameEnd)))
            continue;
        addWindow(windows, start, value.forward(blanksAfter.forward(at + 1)));
    }
    return windows;
}

// At least every character of ICU's \p{Han}, surrogates included (ideographs
// beyond the first plane).
bool isHanOrSurrogate(char16_t c) {
    return (c >= 0x2E80 && c <= 0x2FDF) || c == 0x3005 || c == 0x3007 ||
           (c >= 0x3021 && c <= 0x303B) || (c >= 0x3400 && c <= 0x9FFF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xD800 && c <= 0xDFFF);
}

bool isChineseKeyChar(char16_t c) {
    return isAsciiAlnum(c) || c == '_' || c == '.' || c == '-' || isHanOrSurrogate(c);
}

// The words a Chinese log writes before a secret. The key must end with one.
constexpr std::u16string_view kChineseSecretWords[] = {
    u"密码", u"口令", u"密钥", u"秘钥", u"私钥", u"令牌", u"验证码", u"授权码", u"凭证", u"凭据"};

template <bool (*NameChar)(char16_t), bool (*ValueChar)(char16_t)>
std::vector<Window> chineseKeyWindows(const UnicodeString& text) {
    std::vector<Window> windows;
    RunScanner blanksBefore(text, isSpaceOrQuote);
    RunScanner name(text, NameChar);
    RunScanner blanksAfter(text, isSpaceOrQuote);
    RunScanner value(text, ValueChar);
    const int32_t length = text.length();
    const char16_t* chars = text.getBuffer();
    for (int32_t at = 0; at < length; ++at) {
        if (!isSeparator(chars[at]))
            continue;
        const int32_t nameEnd = blanksBefore.back(at);
        // Most separators follow no Chinese word: look at the last character first.
        if (nameEnd < 2 || chars[nameEnd - 1] < 0x4E00)
            continue;
        bool secret = false;
        for (std::u16string_view word : kChineseSecretWords) {
            const auto size = static_cast<int32_t>(word.size());
            secret = secret || (nameEnd >= size &&
                                text.compare(nameEnd - size, size, word.data(), 0, size) == 0);
        }
        if (secret)
            addWindow(windows, name.back(nameEnd), value.forward(blanksAfter.forward(at + 1)));
    }
    return windows;
}

bool isUrlSchemeLetter(char16_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isCaseFoldedLetter(c);
}

// Characters that certainly end a push address.
bool isNotPushUrlStop(char16_t c) {
    switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\f':
        case '\r':
        case '"':
        case '\'':
        case '<':
        case '>':
        case ')':
        case u'\uFF0C':
        case u'\u3002':
        case u'\u3001':
        case u'\uFF1B':
        case u'\uFF09':
            return false;
        default:
            return true;
    }
}

// Web addresses: the scheme before "://" and everything after it up to a
// character that certainly ends the address.
std::vector<Window> webAddressWindows(const UnicodeString& text) {
    return anchoredWindows(text, u"://", isUrlSchemeLetter, isNotPushUrlStop);
}

std::vector<Window> vendorKeyWindows(const UnicodeString& text) {
    // The shortest prefix has 3 characters, and 8 key characters follow it.
    return runsOfAtLeast(text, 11,
                         [](char16_t c) { return isAsciiAlnum(c) || c == '_' || c == '-'; });
}

std::vector<Window> hexWindows(const UnicodeString& text) {
    return runsOfAtLeast(text, 32, isKeyChar);
}

std::vector<Window> uuidWindows(const UnicodeString& text) {
    return runsOfAtLeast(text, 36,
                         [](char16_t c) { return isAsciiAlnum(c) || c == '-' || c == '_'; });
}

std::vector<Window> longTokenWindows(const UnicodeString& text) {
    return runsOfAtLeast(text, 32, [](char16_t c) {
        return isAsciiAlnum(c) || c == '_' || c == '+' || c == '=' || c == '-';
    });
}

std::unique_ptr<RegexPattern> compileFixed(std::string_view pattern, uint32_t flags) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    std::unique_ptr<RegexPattern> re(RegexPattern::compile(u(pattern), flags, parseError, status));
    if (U_FAILURE(status) || !re) {
        // The fixed patterns are part of the program; one that does not compile
        // is a programming error.
        std::fprintf(stderr, "redactor: pattern does not compile (%s, offset %d): %.*s\n",
                     u_errorName(status), parseError.offset, static_cast<int>(pattern.size()),
                     pattern.data());
        std::abort();
    }
    return re;
}

std::shared_ptr<const RegexPattern> compileUser(const UnicodeString& pattern, uint32_t flags) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    std::shared_ptr<const RegexPattern> re(
        RegexPattern::compile(pattern, flags, parseError, status));
    if (U_FAILURE(status))
        return nullptr;
    return re;
}

UnicodeString group(const RegexMatcher& match, int32_t index, UErrorCode& status) {
    // A group that took no part in the match reads as the empty text.
    return match.group(index, status);
}

Replacer fixed(std::string_view replacement) {
    UnicodeString text = u(replacement);
    return
        [text](const RegexMatcher&, UErrorCode&) -> std::optional<UnicodeString> { return text; };
}

// Group `index` followed by a fixed text.
Replacer groupThen(int32_t index, std::string_view suffix) {
    UnicodeString tail = u(suffix);
    return [index, tail](const RegexMatcher& match,
                         UErrorCode& status) -> std::optional<UnicodeString> {
        UnicodeString out = group(match, index, status);
        out.append(tail);
        return out;
    };
}

bool isHarmless(const UnicodeString& value);
bool isHarmlessChineseValue(const UnicodeString& value);

// A key-value pair whose groups are key (1), separator (2) and value (3): the
// key and separator stay, the value is hidden unless harmless says it may stay.
Replacer hideValueUnless(bool (*harmless)(const UnicodeString&)) {
    return
        [harmless](const RegexMatcher& match, UErrorCode& status) -> std::optional<UnicodeString> {
            UnicodeString value = group(match, 3, status);
            if (U_FAILURE(status))
                return hiddenText();
            if (harmless(value))
                return std::nullopt;
            UnicodeString out = group(match, 1, status);
            out.append(group(match, 2, status));
            out.append(hiddenText());
            return out;
        };
}

// Quote characters cannot sit inside C++ raw strings comfortably next to the
// ICU syntax, so the patterns below are written with R"(...)" and only ASCII or
// CJK characters that need no escaping in C++.
std::vector<Rule> buildRules() {
    const uint32_t ci = UREGEX_CASE_INSENSITIVE;
    std::vector<Rule> rules;

    // ICU counts CJK ideographs as word characters, so a plain \b would let a
    // secret written straight after Chinese text through. Boundaries are ASCII
    // look-arounds instead.
    const std::string before = R"((?<![A-Za-z0-9_]))";
    const std::string after = R"((?![A-Za-z0-9_]))";

    // 1. User-folder paths (macOS /Users and Linux /home).
    rules.push_back(
        {compileFixed(R"(/(Users|home)/(?!Shared/)[^/\s"'<>:;,)]+)", 0), true,
         [](const RegexMatcher& match, UErrorCode& status) -> std::optional<UnicodeString> {
             UnicodeString out("/");
             out.append(group(match, 1, status));
             out.append(u("/<用户>"));
             return out;
         }});

    // 2. URL-encoded user-folder paths; the root keeps its canonical spelling.
    rules.push_back(
        {compileFixed(R"(%2F(Users|home)%2F(?!Shared%2F)[^%&\s"'<>]+)", ci), true,
         [](const RegexMatcher& match, UErrorCode& status) -> std::optional<UnicodeString> {
             UnicodeString root = group(match, 1, status);
             UnicodeString out("%2F");
             out.append(root.caseCompare(UnicodeString("users"), U_FOLD_CASE_DEFAULT) == 0
                            ? UnicodeString("Users")
                            : UnicodeString("home"));
             out.append(u("%2F<用户>"));
             return out;
         }});

    // 3. Local host names.
    rules.push_back(
        {compileFixed(before + R"([A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?\.local)" + after, 0),
         true, fixed("<本机>.local"), localHostWindows});

    // 4. API keys of well-known vendors, longer prefixes before the ones they extend.
    const std::string vendorPrefixes =
        "sk-ant-"       // Anthropic
        "|sk-proj-"     // OpenAI project keys
        "|sk-"          // OpenAI-style secret keys
        "|nvapi-"       // NVIDIA
        "|ntn_"         // Notion integration tokens
        "|secret_"      // Notion, older form
        "|ghp_"         // GitHub classic personal access tokens
        "|gho_"         // GitHub OAuth tokens
        "|ghs_"         // GitHub server-to-server tokens
        "|github_pat_"  // GitHub fine-grained personal access tokens
        "|glpat-"       // GitLab personal access tokens
        "|xox[abprs]-"  // Slack bot, user, app, refresh and legacy tokens
        "|hf_"          // Hugging Face access tokens
        "|AKIA"         // AWS access key IDs
        "|AIza"         // Google API keys
        "|SCT"          // ServerChan Turbo send keys
        "|sctp"         // ServerChan 3 send keys
        "|gsk_";        // Groq API keys
    rules.push_back({compileFixed(before + "(" + vendorPrefixes + ")[A-Za-z0-9_-]{8,}", 0), true,
                     groupThen(1, "<已隐藏>"), vendorKeyWindows});

    // 5. Credentials in URLs: scheme kept, user and password hidden, host kept.
    // The user name may be empty: "redis://:password@host" carries a password.
    rules.push_back(
        {compileFixed(before + R"(([a-zA-Z][a-zA-Z0-9+.-]*://)[^/\s:@"'<>]*:[^/\s@"'<>]+@)", 0),
         true, groupThen(1, "<已隐藏>@"), urlCredentialWindows});

    // 6. E-mail addresses.
    rules.push_back({compileFixed(before +
                                      R"([A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*)"
                                      R"(\.[A-Za-z]{2,})" +
                                      after,
                                  0),
                     true, fixed("<邮箱>"), emailWindows});

    // 7. Long hexadecimal strings (optionally with a dotted suffix, as in signed ids).
    rules.push_back(
        {compileFixed(before + R"([0-9a-fA-F]{32,}(?:\.[A-Za-z0-9_-]{6,})?)" + after, 0), true,
         fixed("<已隐藏>"), hexWindows});

    // 8. Push-service webhook addresses: everything after the host is hidden.
    const std::string pushHosts = R"(sctapi\.ftqq\.com)"        // ServerChan Turbo
                                  R"(|push\.ft07\.com)"         // ServerChan 3
                                  R"(|qyapi\.weixin\.qq\.com)"  // WeCom group robots
                                  R"(|oapi\.dingtalk\.com)"     // DingTalk robots
                                  R"(|open\.feishu\.cn)"        // Feishu open platform
                                  R"(|open\.larksuite\.com)"    // Lark (international Feishu)
                                  R"(|pushplus\.plus)"          // PushPlus
                                  R"(|api\.day\.app)"           // Bark's public server
                                  R"(|ntfy\.sh)"                // ntfy's public server
                                  R"(|hooks\.slack\.com)"       // Slack incoming webhooks
                                  R"(|discord\.com)"            // Discord webhooks
                                  R"(|discordapp\.com)"         // Discord webhooks, old domain
                                  R"(|api\.telegram\.org)";     // Telegram Bot API
    rules.push_back({compileFixed(before + R"((https?://(?:[A-Za-z0-9-]+\.)*(?:)" + pushHosts +
                                      R"())[^\s"'<>，。、；）)]*)",
                                  ci),
                     false, groupThen(1, "/<已隐藏>"), webAddressWindows});

    // 9. Self-hosted push addresses: a host label that names a push service.
    rules.push_back(
        {compileFixed(before +
                          R"((https?://(?:[A-Za-z0-9-]+\.)*(?:ntfy|gotify|bark|webhooks?|hooks?))"
                          R"([A-Za-z0-9-]*(?:\.[A-Za-z0-9-]+)*(?::[0-9]+)?)/[^\s"'<>，。、；）)]+)",
                      ci),
         false, groupThen(1, "/<已隐藏>"), webAddressWindows});

    // 10. Authorisation and cookie header lines: the rest of the line is hidden.
    rules.push_back(
        {compileFixed(before + R"((authorization|proxy-authorization|cookie|set-cookie)"
                               R"(|x-api-key|api-key|x-auth-token)(["']?\s*[:=：＝]\s*)[^\r\n]*)",
                      ci),
         false,
         [](const RegexMatcher& match, UErrorCode& status) -> std::optional<UnicodeString> {
             UnicodeString out = group(match, 1, status);
             out.append(group(match, 2, status));
             out.append(hiddenText());
             return out;
         },
         separatorWindows<isHeaderNameChar, isSecretHeaderName, isNotLineEnd>});

    // 11. Bearer and basic credentials.
    rules.push_back({compileFixed(before + R"((bearer|basic)\s+[A-Za-z0-9._~+/=-]{8,})", ci), false,
                     groupThen(1, " <已隐藏>")});

    // 12. Secret-looking key-value pairs. The look-behind anchors the key at the
    // start of its run, which keeps the search linear on long runs of key
    // characters without changing what matches.
    rules.push_back(
        {compileFixed(R"((?<![A-Za-z0-9_.-])([A-Za-z0-9_.-]*(?:key|token|secret|passw(?:or)?d|pwd)"
                      R"(|credential|cookie|signature|_sid)[A-Za-z0-9_.-]*))"
                      R"((\\?["']?\s*[:=：＝]\s*\\?["']?)([^\s"'&,;)}\]<>\\]+))",
                      ci),
         false, hideValueUnless(isHarmless),
         separatorWindows<isKeyChar, keyNamesSecret, isNotValueStop>});

    // 12b. The same pairs keyed in Chinese ("密码：…", "数据库口令=…"). The key
    // ends with the word, so the value is the secret itself and a number is
    // hidden too; blanks stay on the line, and the value ends at Chinese
    // punctuation. A value written in Chinese only ("已重置") is prose.
    rules.push_back({compileFixed(R"((?<![A-Za-z0-9_.\-\p{Han}])([A-Za-z0-9_.\-\p{Han}]*)"
                                  R"((?:密码|口令|密钥|秘钥|私钥|令牌|验证码|授权码|凭证|凭据)))"
                                  R"((\\?["']?[\t \x{3000}]*[:=：＝][\t \x{3000}]*\\?["']?))"
                                  R"(([^\s"'&,;)}\]<>\\，。、；）！？]+))",
                                  0),
                     false, hideValueUnless(isHarmlessChineseValue),
                     chineseKeyWindows<isChineseKeyChar, isNotValueStop>});

    // 13. UUIDs.
    rules.push_back({compileFixed(before +
                                      R"([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-)"
                                      R"([0-9a-fA-F]{4}-[0-9a-fA-F]{12})" +
                                      after,
                                  0),
                     false, fixed("<已隐藏>"), uuidWindows});

    // 14. Long random tokens: hidden only when they mix digits, lower and upper case.
    rules.push_back(
        {compileFixed(R"((?<![A-Za-z0-9_+=-])[A-Za-z0-9_+=-]{32,}(?![A-Za-z0-9_+=-]))", 0), false,
         [](const RegexMatcher& match, UErrorCode& status) -> std::optional<UnicodeString> {
             UnicodeString run = group(match, 0, status);
             if (U_FAILURE(status))
                 return hiddenText();
             bool digit = false, lower = false, upper = false;
             for (int32_t i = 0; i < run.length(); ++i) {
                 const char16_t c = run.charAt(i);
                 digit = digit || (c >= '0' && c <= '9');
                 lower = lower || (c >= 'a' && c <= 'z');
                 upper = upper || (c >= 'A' && c <= 'Z');
             }
             if (digit && lower && upper)
                 return hiddenText();
             return std::nullopt;
         },
         longTokenWindows});

    return rules;
}

// Never destroyed: an export may still be redacting on its worker while the
// process exits.
const std::vector<Rule>& rules() {
    static const std::vector<Rule>* list = new std::vector<Rule>(buildRules());
    return *list;
}

// The whole of value matches pattern (false on any ICU failure).
bool matchesWhole(const RegexPattern& pattern, const UnicodeString& value) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<RegexMatcher> matcher(pattern.matcher(value, status));
    if (U_FAILURE(status) || !matcher)
        return false;
    matcher->setStackLimit(0, status);
    const bool result = matcher->matches(status);
    return U_SUCCESS(status) && result;
}

bool isHarmless(const UnicodeString& value) {
    static const RegexPattern* harmless =
        compileFixed(R"(^(-?[0-9][0-9.,]*|true|false|null|none|\*+|<.*>)$)",
                     UREGEX_CASE_INSENSITIVE)
            .release();
    return matchesWhole(*harmless, value);
}

// A value under a Chinese secret key that is no secret: a word that says there
// is none, asterisks, a placeholder, or Chinese prose ("已重置", "（空）").
bool isHarmlessChineseValue(const UnicodeString& value) {
    static const RegexPattern* harmless =
        compileFixed(R"(^(true|false|null|none|\*+|<.*>|[\p{Han}\x{3000}-\x{303F})"
                     R"(\x{FF01}-\x{FF0F}\x{FF1A}-\x{FF20}]+)$)",
                     UREGEX_CASE_INSENSITIVE)
            .release();
    return matchesWhole(*harmless, value);
}

// Characters of the runs that make the URL, host and e-mail patterns backtrack
// at every start position ("a-a-a-…", "a.a.a.…").
bool isRunCharacter(char16_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-' || c == '+' || c == '%' || c == '=';
}

constexpr int32_t kLongRun = 1000;

// Every run of kLongRun or more run characters becomes the hidden placeholder.
// Such a run is no host name, e-mail or URL a reader needs, and without it the
// patterns above finish in linear time.
UnicodeString hideLongRuns(const UnicodeString& text) {
    UnicodeString out;
    int32_t copied = 0;
    int32_t i = 0;
    const int32_t length = text.length();
    while (i < length) {
        if (!isRunCharacter(text.charAt(i))) {
            ++i;
            continue;
        }
        int32_t end = i;
        while (end < length && isRunCharacter(text.charAt(end)))
            ++end;
        if (end - i >= kLongRun) {
            out.append(text, copied, i - copied);
            out.append(hiddenText());
            copied = end;
        }
        i = end;
    }
    out.append(text, copied, length - copied);
    return out;
}

// Engine steps (roughly 10,000 match operations each) one find() may spend
// before the search counts as runaway. Ordinary scans need a small fraction of
// this; quadratic backtracking exceeds it quickly.
int32_t timeLimitFor(int32_t length, const Redactor::Limits& limits) {
    return limits.baseSteps + length / std::max(limits.charsPerStep, 1);
}

enum class Pass { done, timedOut, failed };

// One left-to-right pass of a pattern over the windows (or the whole text):
// the output is built forwards from the matches, each replacement computed from
// the text as it was before the pass. On any ICU failure the rest of the text
// from the last completed match on is replaced by the hidden placeholder.
Pass runPass(const RegexPattern& re,
             const UnicodeString& text,
             const Replacer& replace,
             WindowFinder findWindows,
             const Redactor::Limits& limits,
             UnicodeString& out) {
    out.remove();
    const std::vector<Window> windows =
        findWindows ? findWindows(text) : std::vector<Window>{{0, text.length()}};
    if (windows.empty()) {
        out = text;  // shares the buffer: nothing to copy when nothing can match
        return Pass::done;
    }
    int32_t copied = 0;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<RegexMatcher> matcher;
    if (!windows.empty()) {
        matcher.reset(re.matcher(text, status));
        if (U_SUCCESS(status) && matcher) {
            // Without this, ICU stops long runs with U_REGEX_STACK_OVERFLOW.
            matcher->setStackLimit(0, status);
            matcher->setTimeLimit(timeLimitFor(text.length(), limits), status);
        }
        if (U_FAILURE(status) || !matcher) {
            out = hiddenText();
            return Pass::failed;
        }
    }
    for (const Window& window : windows) {
        if (findWindows) {
            matcher->region(window.start, window.end, status);
            // Look-arounds see past the window; ^ and $ keep their meaning.
            matcher->useTransparentBounds(true);
            matcher->useAnchoringBounds(false);
            if (U_FAILURE(status))
                break;
        }
        for (;;) {
            const bool found = matcher->find(status);
            if (U_FAILURE(status) || !found)
                break;
            const int32_t start = matcher->start(status);
            const int32_t end = matcher->end(status);
            if (U_FAILURE(status))
                break;
            std::optional<UnicodeString> replacement = replace(*matcher, status);
            if (U_FAILURE(status))
                break;
            out.append(text, copied, start - copied);
            if (replacement)
                out.append(*replacement);
            else
                out.append(text, start, end - start);
            copied = end;
        }
        if (U_FAILURE(status))
            break;
    }
    if (U_SUCCESS(status)) {
        out.append(text, copied, text.length() - copied);
        return Pass::done;
    }
    out.append(hiddenText());
    return status == U_REGEX_TIME_OUT ? Pass::timedOut : Pass::failed;
}

// A rule over the whole text. When its search runs away on long runs, those
// runs are hidden and the rule runs once more; a second failure hides the rest.
UnicodeString runRule(const RegexPattern& re,
                      const UnicodeString& text,
                      const Replacer& replace,
                      WindowFinder windows,
                      const Redactor::Limits& limits) {
    UnicodeString out;
    if (runPass(re, text, replace, windows, limits, out) != Pass::timedOut)
        return out;
    const UnicodeString shortened = hideLongRuns(text);
    runPass(re, shortened, replace, windows, limits, out);
    return out;
}

UnicodeString replaceLiteral(const UnicodeString& text,
                             const UnicodeString& literal,
                             const UnicodeString& replacement) {
    if (literal.isEmpty())
        return text;
    int32_t at = text.indexOf(literal);
    if (at < 0)
        return text;
    UnicodeString out;
    int32_t copied = 0;
    while (at >= 0) {
        out.append(text, copied, at - copied);
        out.append(replacement);
        copied = at + literal.length();
        at = text.indexOf(literal, copied);
    }
    out.append(text, copied, text.length() - copied);
    return out;
}

UnicodeString normalized(const UnicodeString& text, bool decompose) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = decompose ? icu::Normalizer2::getNFDInstance(status)
                                                   : icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || !normalizer)
        return text;
    UnicodeString out = normalizer->normalize(text, status);
    return U_SUCCESS(status) ? out : text;
}

// PEM and PGP private keys go whole: the body's base64 lines are no pattern a
// rule could rely on ("/" breaks the token runs), so every block from
// "-----BEGIN … PRIVATE KEY-----" to its "-----END … PRIVATE KEY-----" becomes
// one placeholder, also when its line breaks are written as "\n" (JSON). A block
// cut off by the end of a log tail loses what is left of its body, and so does
// one whose start lies before the tail began.
struct KeyMarker {
    int32_t start;
    int32_t end;
    bool begin;
};

// The longest body a private key has (an RSA key of 16,384 bits is about 12 KiB).
constexpr int32_t kMaxKeyBody = 65536;

bool isBase64Char(char16_t c) {
    return isAsciiAlnum(c) || c == '+' || c == '/' || c == '=';
}

bool startsWithAt(const UnicodeString& text, int32_t at, std::u16string_view word) {
    const auto size = static_cast<int32_t>(word.size());
    return at >= 0 && at + size <= text.length() &&
           text.compare(at, size, word.data(), 0, size) == 0;
}

std::vector<KeyMarker> privateKeyMarkers(const UnicodeString& text) {
    static constexpr std::u16string_view kWords = u"PRIVATE KEY";
    std::vector<KeyMarker> markers;
    const UnicodeString words(false, kWords.data(), static_cast<int32_t>(kWords.size()));
    for (int32_t at = text.indexOf(words); at >= 0; at = text.indexOf(words, at + 1)) {
        int32_t end = at + words.length();
        if (startsWithAt(text, end, u" BLOCK"))
            end += 6;
        if (!startsWithAt(text, end, u"-----"))
            continue;
        end += 5;
        // Back over the key type ("RSA ", "OPENSSH ") and "BEGIN " or "END ".
        int32_t start = at;
        while (start > 0 && start > at - 64) {
            const char16_t c = text.charAt(start - 1);
            if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' '))
                break;
            --start;
        }
        if (!startsWithAt(text, start - 5, u"-----"))
            continue;
        if (startsWithAt(text, start, u"BEGIN "))
            markers.push_back({start - 5, end, true});
        else if (startsWithAt(text, start, u"END "))
            markers.push_back({start - 5, end, false});
    }
    return markers;
}

// A line break as written in a log or inside a JSON string; its length, or 0.
int32_t lineBreakAt(const UnicodeString& text, int32_t at) {
    if (at >= text.length())
        return 0;
    const char16_t c = text.charAt(at);
    if (c == '\n')
        return 1;
    if (c == '\r')
        return at + 1 < text.length() && text.charAt(at + 1) == '\n' ? 2 : 1;
    int32_t slashes = 0;
    while (at + slashes < text.length() && text.charAt(at + slashes) == '\\' && slashes < 3)
        ++slashes;
    if (slashes == 0 || at + slashes >= text.length())
        return 0;
    const char16_t letter = text.charAt(at + slashes);
    if (letter == 'n')
        return slashes + 1;
    if (letter == 'r')
        return slashes + 1 + lineBreakAt(text, at + slashes + 1);
    return 0;
}

// Header lines of an encrypted PEM or an armoured PGP key.
bool isKeyHeaderAt(const UnicodeString& text, int32_t at) {
    for (std::u16string_view name :
         {u"Proc-Type: ", u"DEK-Info: ", u"Version: ", u"Comment: ", u"Hash: ", u"Charset: "})
        if (startsWithAt(text, at, name))
            return true;
    return false;
}

// The length of a line break that ends right at `at`, or 0.
int32_t lineBreakEndingAt(const UnicodeString& text, int32_t at, int32_t floor) {
    for (int32_t length = 5; length >= 1; --length)
        if (at - length >= floor && lineBreakAt(text, at - length) == length)
            return length;
    return 0;
}

// Where the body lines that follow a BEGIN marker end, when no END comes.
int32_t keyBodyEnd(const UnicodeString& text, int32_t from) {
    const int32_t limit = std::min(text.length(), from + kMaxKeyBody);
    int32_t at = from;
    for (;;) {
        const int32_t lineBreak = lineBreakAt(text, at);
        if (lineBreak == 0 || at + lineBreak > limit)
            return at;
        int32_t line = at + lineBreak;
        if (isKeyHeaderAt(text, line)) {
            while (line < limit && lineBreakAt(text, line) == 0)
                ++line;
        } else {
            while (line < limit && isBase64Char(text.charAt(line)))
                ++line;
            // A short word that the next log line begins with is no key data;
            // the last line of a cut body may end anywhere.
            const bool ended = line == limit || lineBreakAt(text, line) != 0;
            if (!ended && line - (at + lineBreak) < 16)
                return at;
        }
        at = line;
    }
}

// Where the body lines before an END marker begin, when no BEGIN came before.
int32_t keyBodyStart(const UnicodeString& text, int32_t before, int32_t floor) {
    const int32_t limit = std::max(floor, before - kMaxKeyBody);
    int32_t start = before;
    for (;;) {
        const int32_t lineBreak = lineBreakEndingAt(text, start, limit);
        if (lineBreak == 0)
            return start;
        int32_t line = start - lineBreak;
        while (line > limit && isBase64Char(text.charAt(line - 1)))
            --line;
        // A line that does not begin after a line break (or where the text
        // begins) is no body line.
        if (line > limit && lineBreakEndingAt(text, line, limit) == 0)
            return start;
        start = line;
    }
}

bool isKeyBodyChar(char16_t c) {
    return (c >= 0x20 && c < 0x7F && c != '"') || c == '\t' || c == '\r' || c == '\n';
}

UnicodeString hidePrivateKeys(const UnicodeString& text) {
    const std::vector<KeyMarker> markers = privateKeyMarkers(text);
    if (markers.empty())
        return text;
    UnicodeString out;
    int32_t copied = 0;
    auto hide = [&](int32_t start, int32_t end) {
        out.append(text, copied, start - copied);
        out.append(hiddenText());
        copied = end;
    };
    for (std::size_t i = 0; i < markers.size(); ++i) {
        const KeyMarker& marker = markers[i];
        if (marker.start < copied)
            continue;
        if (!marker.begin) {
            hide(keyBodyStart(text, marker.start, copied), marker.end);
            continue;
        }
        bool paired = false;
        if (i + 1 < markers.size() && !markers[i + 1].begin &&
            markers[i + 1].start - marker.end <= kMaxKeyBody) {
            paired = true;
            for (int32_t at = marker.end; paired && at < markers[i + 1].start; ++at)
                paired = isKeyBodyChar(text.charAt(at));
        }
        if (paired) {
            hide(marker.start, markers[i + 1].end);
            ++i;
        } else {
            hide(marker.start, keyBodyEnd(text, marker.end));
        }
    }
    out.append(text, copied, text.length() - copied);
    return out;
}

// The pattern for a name that stands as a word of its own: no letter, digit,
// underscore, dot or hyphen before it, no letter, digit, underscore or hyphen
// after it (a sentence dot or a file extension may follow).
std::shared_ptr<const RegexPattern> wordPattern(const UnicodeString& name) {
    UnicodeString pattern(u("(?<![A-Za-z0-9_.-])"));
    pattern.append(Redactor::escapeForPattern(name));
    pattern.append(u("(?![A-Za-z0-9_-])"));
    return compileUser(pattern, UREGEX_CASE_INSENSITIVE);
}

}  // namespace

UnicodeString Redactor::escapeForPattern(const UnicodeString& text) {
    UnicodeString out;
    for (int32_t i = 0; i < text.length(); ++i) {
        const char16_t c = text.charAt(i);
        const bool asciiAlnum =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (c < 0x80 && !asciiAlnum)
            out.append(char16_t('\\'));
        out.append(c);
    }
    return out;
}

Redactor::Redactor(std::optional<std::string> token,
                   std::string_view home,
                   std::string_view userName,
                   std::string_view fullName,
                   std::string_view hostName)
    : Redactor(std::move(token), home, userName, fullName, hostName, Limits{}) {}

Redactor::Redactor(std::optional<std::string> token,
                   std::string_view home,
                   std::string_view userName,
                   std::string_view fullName,
                   std::string_view hostName,
                   Limits limits)
    : limits_(limits) {
    if (token) {
        const UnicodeString text = u(*token);
        if (platform::graphemeCount(*token) >= 16)
            literals_.emplace_back(text, u(tokenPlaceholder));
    }

    std::string homeText(home);
    while (homeText.size() > 1 && homeText.back() == '/')
        homeText.pop_back();
    const UnicodeString homeU = u(homeText);
    if (platform::graphemeCount(homeText) >= 2) {
        UnicodeString pattern(u("(?:/System/Volumes/Data)?"));
        pattern.append(escapeForPattern(homeU));
        pattern.append(u(R"((?=[/\s"'<>:;,)\]}]|$))"));
        homePath_ = compileUser(pattern, UREGEX_MULTILINE);
    }

    const UnicodeString login = u(userName);
    const UnicodeString full = u(fullName);
    if (platform::graphemeCount(fullName) >= 2 && full != login) {
        // The same name may reach a log composed or decomposed (file names from
        // some file systems arrive in NFD), so both forms are hidden.
        std::vector<UnicodeString> forms{full, normalized(full, false), normalized(full, true)};
        for (std::size_t i = 0; i < forms.size(); ++i) {
            bool seen = false;
            for (std::size_t j = 0; j < i; ++j)
                seen = seen || forms[j] == forms[i];
            if (!seen && !forms[i].isEmpty())
                literals_.emplace_back(forms[i], u(userPlaceholder));
        }
    }

    if (platform::graphemeCount(userName) >= 3)
        userWord_ = wordPattern(login);

    const UnicodeString host = u(hostName);
    if (platform::graphemeCount(hostName) >= 3 &&
        host.caseCompare(UnicodeString("localhost"), U_FOLD_CASE_DEFAULT) != 0)
        hostWord_ = wordPattern(host);
}

UnicodeString Redactor::applyUnicode(const UnicodeString& input, Profile profile) const {
    UnicodeString text = hidePrivateKeys(input);
    for (const auto& [literal, replacement] : literals_)
        text = replaceLiteral(text, literal, replacement);

    const UnicodeString home("~");
    const UnicodeString user = u(userPlaceholder);
    const UnicodeString hostName = u(hostPlaceholder);
    auto fixedText = [](const UnicodeString& replacement) {
        return [replacement](const RegexMatcher&, UErrorCode&) -> std::optional<UnicodeString> {
            return replacement;
        };
    };
    if (homePath_)
        text = runRule(*homePath_, text, fixedText(home), nullptr, limits_);
    if (userWord_)
        text = runRule(*userWord_, text, fixedText(user), nullptr, limits_);
    if (hostWord_)
        text = runRule(*hostWord_, text, fixedText(hostName), nullptr, limits_);

    for (const Rule& rule : rules()) {
        if (profile == Profile::crash && !rule.crash)
            continue;
        text = runRule(*rule.re, text, rule.replace, limits_.windowed ? rule.windows : nullptr,
                       limits_);
    }
    return text;
}

std::string Redactor::apply(std::string_view input, Profile profile) const {
    const UnicodeString result = applyUnicode(u(input), profile);
    std::string out;
    result.toUTF8String(out);
    return out;
}

}  // namespace larkspire::diagnostics
