// Cleans secrets and personal data out of text that leaves the machine in a
// diagnostics archive: the backend's access token, the user's names, home folder
// and host name, private keys, API keys, credentials in URLs, e-mail addresses,
// webhook addresses, authorisation headers, secret-looking key-value pairs (keyed
// in English or Chinese), UUIDs and long random tokens all become fixed
// placeholders.
//
// A Redactor is immutable after construction; apply() may run on any thread and
// never fails: when a pattern cannot finish (ICU stack or time limit), the text
// it could not examine is hidden rather than passed through.
#pragma once

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspire::diagnostics {

class Redactor {
  public:
    enum class Profile { log, crash };

    static constexpr std::string_view hidden = "<已隐藏>";
    static constexpr std::string_view userPlaceholder = "<用户>";
    static constexpr std::string_view tokenPlaceholder = "<访问令牌>";
    static constexpr std::string_view hostPlaceholder = "<本机>";
    static constexpr std::string_view emailPlaceholder = "<邮箱>";

    // token: the backend's access token (hidden verbatim when 16+ characters).
    // home, userName, fullName: the user's home folder, login name and full name.
    // hostName: the machine's short host name (hidden as a word when it has 3+
    // characters and is not "localhost").
    Redactor(std::optional<std::string> token,
             std::string_view home,
             std::string_view userName,
             std::string_view fullName,
             std::string_view hostName = {});

    // How long one search may run before it counts as runaway: baseSteps plus
    // one step per charsPerStep characters of the text (an ICU step is about
    // 10,000 match operations). Tests shrink it to reach the fail-closed path.
    // windowed: search each rule only around the characters its matches need
    // (the same result as a search of the whole text; tests compare the two).
    struct Limits {
        int32_t baseSteps = 100;
        int32_t charsPerStep = 512;
        bool windowed = true;
    };
    Redactor(std::optional<std::string> token,
             std::string_view home,
             std::string_view userName,
             std::string_view fullName,
             std::string_view hostName,
             Limits limits);

    // Redacted copy of text (UTF-8; malformed sequences come out as U+FFFD).
    std::string apply(std::string_view text, Profile profile) const;
    icu::UnicodeString applyUnicode(const icu::UnicodeString& text, Profile profile) const;

    // text with a backslash before every ASCII character that is not a letter or
    // digit, for use as a literal inside an ICU pattern.
    static icu::UnicodeString escapeForPattern(const icu::UnicodeString& text);

  private:
    Limits limits_;
    std::vector<std::pair<icu::UnicodeString, icu::UnicodeString>> literals_;
    std::shared_ptr<const icu::RegexPattern> homePath_;
    std::shared_ptr<const icu::RegexPattern> userWord_;
    std::shared_ptr<const icu::RegexPattern> hostWord_;
};

}  // namespace larkspire::diagnostics
