/*
 * Checks the Linux system facts in two layers. The linux_facts helpers are pure parsers and get
 * literal text, so their edge cases don't depend on the machine. linuxSystemFacts() is then
 * compared with what uname, the password database and gethostname report, and with environment
 * variables that the tests set. Those variables belong to the whole process, so the locale test
 * clears them before each case and again at the end.
 */
#include "diagnostics/system_facts.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "diagnostics/diagnostics_test_support.h"

namespace larkspire::diagnostics {
namespace {

namespace lf = linux_facts;

// Both quote styles are stripped and escaped quotes are unescaped. The comment and the line
// without an equals sign give no entry, which is why the size is 4 for six lines.
TEST(OsRelease, ParsesQuotedValues) {
    const auto values = lf::parseOsRelease(
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n# comment\nVERSION_ID='12'\n"
        "ID=debian\nNAME=\"A \\\"quoted\\\" name\"\nbroken line\n");
    EXPECT_EQ(values.at("PRETTY_NAME"), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(values.at("VERSION_ID"), "12");
    EXPECT_EQ(values.at("ID"), "debian");
    EXPECT_EQ(values.at("NAME"), "A \"quoted\" name");
    EXPECT_EQ(values.size(), 4u);
}

// The Debian version refines VERSION_ID only when it is numeric and has the same major number: 12
// with 12.8 gives 12.8.0, but 13 with 12.8 gives 13.0.0. Missing parts are filled with zeros, and
// a word such as "rolling" passes through unchanged.
TEST(OsRelease, ReleaseInThreeParts) {
    struct Case {
        std::optional<std::string> versionId;
        std::optional<std::string> debian;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"12", "12.8", "12.8.0"},
        {"12", "12.11", "12.11.0"},
        {"12", "bookworm/sid", "12.0.0"},
        {"13", "12.8", "13.0.0"},
        {std::nullopt, "12.8", "12.8.0"},
        {"22.04", std::nullopt, "22.04.0"},
        {"1.2.3", std::nullopt, "1.2.3"},
        {std::nullopt, std::nullopt, std::nullopt},
        {"rolling", std::nullopt, "rolling"},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> osRelease;
        if (c.versionId)
            osRelease["VERSION_ID"] = *c.versionId;
        EXPECT_EQ(lf::releaseFrom(osRelease, c.debian), c.expected)
            << c.versionId.value_or("-") << " " << c.debian.value_or("-");
    }
}

// The C and POSIX locales name no language, so they count as unset. A LANGUAGE list wins over the
// locale, while one holding just a colon has no entries and falls back to it; with "C" there,
// nothing is left.
TEST(Locale, NamesAndLanguages) {
    EXPECT_EQ(lf::localeName("zh_CN.UTF-8"), "zh_CN");
    EXPECT_EQ(lf::localeName("de_DE@euro"), "de_DE");
    EXPECT_EQ(lf::localeName("C.UTF-8"), std::nullopt);
    EXPECT_EQ(lf::localeName("POSIX"), std::nullopt);
    EXPECT_EQ(lf::localeName(""), std::nullopt);
    EXPECT_EQ(lf::languagesFrom("zh_CN:en_US:fr", "de_DE.UTF-8"),
              (std::vector<std::string>{"zh-CN", "en-US", "fr"}));
    EXPECT_EQ(lf::languagesFrom(std::nullopt, "de_DE.UTF-8"), (std::vector<std::string>{"de-DE"}));
    EXPECT_EQ(lf::languagesFrom(":", "C"), (std::vector<std::string>{}));
}

TEST(Cpuinfo, ModelNameOfTheFirstProcessor) {
    EXPECT_EQ(lf::processorFromCpuinfo("processor\t: 0\nvendor_id\t: GenuineIntel\n"
                                       "model name\t: Intel(R) Xeon(R) CPU\nprocessor\t: 1\n"
                                       "model name\t: other\n"),
              "Intel(R) Xeon(R) CPU");
    // Some processors list no model name, and the result must then be empty instead of borrowing
    // another field.
    EXPECT_EQ(lf::processorFromCpuinfo("processor\t: 0\nBogoMIPS\t: 48.00\n"), std::nullopt);
}

// The real implementation against what the system says through other ways.
TEST(LinuxSystemFacts, AgreesWithTheSystem) {
    const auto facts = linuxSystemFacts();
    struct utsname name {};
    ASSERT_EQ(::uname(&name), 0);
    EXPECT_EQ(facts->kernelRelease(), name.release);
    EXPECT_EQ(facts->architecture(), name.machine);
    EXPECT_FALSE(facts->distributionName().empty());
    if (std::ifstream("/etc/debian_version")) {
        const auto release = facts->distributionRelease();
        ASSERT_TRUE(release);
        EXPECT_TRUE(std::regex_match(*release, std::regex(R"(\d+\.\d+\.\d+)"))) << *release;
    }
    ASSERT_TRUE(facts->processorCount());
    EXPECT_GE(*facts->processorCount(), 1);
    ASSERT_TRUE(facts->memoryBytes());
    // 64 << 20 is 67108864 bytes, 64 MiB: a low floor that still catches a figure given in
    // kilobytes or megabytes on ordinary machines.
    EXPECT_GT(*facts->memoryBytes(), 64 << 20);

    testing::TempDir dir;
    EXPECT_TRUE(facts->availableBytes(dir.path()));
    EXPECT_FALSE(facts->availableBytes(dir / "missing/folder"));

    const struct passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(facts->userName(), entry->pw_name);
    // The password entry's full name field can carry office and phone after commas; just the name
    // part is expected.
    EXPECT_EQ(facts->fullName().find(','), std::string::npos);

    char host[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte still ends the string if
    // the name is cut.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    // Without a dot, find gives npos and substr keeps the whole name.
    const std::string shortHost = std::string(host).substr(0, std::string(host).find('.'));
    EXPECT_EQ(facts->hostName(), shortHost);
    EXPECT_FALSE(facts->timeZoneIdentifier().empty());
}

// The locale variables as a session sets them, or leaves them out.
TEST(LinuxSystemFacts, LocaleAndLanguagesFromTheEnvironment) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> set;
        std::string locale;
        std::vector<std::string> languages;
    };
    const std::vector<Case> cases = {
        {"nothing set", {}, "C", {}},
        {"C locale", {{"LANG", "C.UTF-8"}}, "C", {}},
        {"LANG", {{"LANG", "zh_CN.UTF-8"}}, "zh_CN", {"zh-CN"}},
        {"LC_ALL over LANG",
         {{"LANG", "zh_CN.UTF-8"}, {"LC_ALL", "de_DE.UTF-8"}},
         "de_DE",
         {"de-DE"}},
        {"LANGUAGE list",
         {{"LANG", "zh_CN.UTF-8"}, {"LANGUAGE", "zh_TW:en"}},
         "zh_CN",
         {"zh-TW", "en"}},
    };
    // LC_TIME and LC_MESSAGES appear in no case, but the session running the tests may have set
    // them, so they are cleared too.
    const char* names[] = {"LC_ALL", "LC_TIME", "LC_MESSAGES", "LANG", "LANGUAGE"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : names)
            ::unsetenv(name);
        for (const auto& [name, value] : c.set)
            ::setenv(name, value, 1);
        EXPECT_EQ(linuxSystemFacts()->localeIdentifier(), c.locale);
        // LANGUAGE changes this list but not the locale: the last case keeps zh_CN and yet prefers
        // zh-TW.
        EXPECT_EQ(linuxSystemFacts()->preferredLanguages(), c.languages);
    }
    for (const char* name : names)
        ::unsetenv(name);
}

TEST(LinuxSystemFacts, HomeFollowsTheEnvironment) {
    testing::TempDir dir;
    ::setenv("HOME", dir.path().c_str(), 1);
    EXPECT_EQ(linuxSystemFacts()->homeDirectory(), dir.path());
}

}  // namespace
}  // namespace larkspire::diagnostics
