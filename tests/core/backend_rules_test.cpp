// The backend's pure rules: health judgement, the Python environment, the
// stored port, the error texts and the health request.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "core/backend.h"
#include "core/bundle_paths.h"
#include "core/local_ports.h"
#include "listener.h"
#include "platform/paths.h"

namespace larkspire::core {
namespace {

// --- isHealthy ---------------------------------------------------------------

struct HealthCase {
    const char* name;
    std::optional<std::string> transportError;
    long status;
    bool hasBody;
    std::string body;
    bool healthy;
};

// Names the case in test listings instead of a byte dump.
void PrintTo(const HealthCase& c, std::ostream* os) {
    *os << '"' << c.name << '"';
}

class HealthJudgement : public testing::TestWithParam<HealthCase> {};

TEST_P(HealthJudgement, Judges) {
    const HealthCase& c = GetParam();
    platform::HttpResponse response;
    response.transportError = c.transportError;
    response.status = c.status;
    response.body = c.body;
    response.hasBody = c.hasBody;
    EXPECT_EQ(Backend::isHealthy(response), c.healthy);
}

INSTANTIATE_TEST_SUITE_P(
    Answers,
    HealthJudgement,
    testing::Values(
        HealthCase{"OkWithTools", {}, 200, true, R"({"ok":true,"tools":["a"]})", true},
        HealthCase{"ToolsNull", {}, 200, true, R"({"ok":true,"tools":null})", true},
        HealthCase{"ToolsEmptyObject", {}, 200, true, R"({"tools":{},"ok":true,"x":1})", true},
        HealthCase{"NoTools", {}, 200, true, R"({"ok":true})", false},
        HealthCase{"OkFalse", {}, 200, true, R"({"ok":false,"tools":[]})", false},
        HealthCase{"OkMissing", {}, 200, true, R"({"tools":[]})", false},
        HealthCase{"OkAsString", {}, 200, true, R"({"ok":"true","tools":[]})", false},
        HealthCase{"OkAsOne", {}, 200, true, R"({"ok":1,"tools":[]})", false},
        HealthCase{"OkNull", {}, 200, true, R"({"ok":null,"tools":[]})", false},
        HealthCase{"Status500", {}, 500, true, R"({"ok":true,"tools":[]})", false},
        HealthCase{"Status204", {}, 204, true, R"({"ok":true,"tools":[]})", false},
        HealthCase{"Unauthorized", {}, 401, true, R"({"error":"unauthorized"})", false},
        HealthCase{"NoBody", {}, 200, false, "", false},
        HealthCase{"EmptyBody", {}, 200, true, "", false},
        HealthCase{"ArrayBody", {}, 200, true, R"([{"ok":true,"tools":[]}])", false},
        HealthCase{"TrailingGarbage", {}, 200, true, R"({"ok":true,"tools":[]} x)", false},
        HealthCase{"NotJson", {}, 200, true, "ok", false},
        HealthCase{"TransportError", std::string("Connection refused"), 0, false, "", false},
        HealthCase{"TransportErrorDespiteBody", std::string("timeout"), 200, true,
                   R"({"ok":true,"tools":[]})", false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- pythonEnvironment -------------------------------------------------------

class PythonEnvironment : public testing::Test {
  protected:
    void SetUp() override { BundlePaths::overrideBundle("/opt/L.app"); }

    platform::Environment build(const std::map<std::string, std::string>& parent) {
        return Backend::pythonEnvironment([&](const char* name) -> std::optional<std::string> {
            auto it = parent.find(name);
            if (it == parent.end())
                return std::nullopt;
            return it->second;
        });
    }

    const platform::Environment fixed{
        {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
        {"PYTHONHOME", "/opt/L.app/Contents/Resources/python"},
        {"PYTHONPATH", "/opt/L.app/Contents/Resources/app"},
        {"PYTHONDONTWRITEBYTECODE", "1"},
        {"PYTHONNOUSERSITE", "1"},
        {"PYTHONUNBUFFERED", "1"},
        {"PYTHONUTF8", "1"},
    };
};

TEST_F(PythonEnvironment, PassesOnlyTheWhitelistAndFixesTheRest) {
    std::map<std::string, std::string> parent{
        {"HOME", "/home/u"},
        {"USER", "u"},
        {"LOGNAME", "u"},
        {"SHELL", "/bin/zsh"},
        {"TMPDIR", "/tmp/u"},
        {"LANG", "de_DE.UTF-8"},
        {"LC_ALL", "C.UTF-8"},
        {"LC_CTYPE", "C.UTF-8"},
        {"http_proxy", "http://p:1"},
        {"https_proxy", "http://p:2"},
        {"all_proxy", "socks://p:3"},
        {"no_proxy", "localhost"},
        {"HTTP_PROXY", "http://P:1"},
        {"HTTPS_PROXY", "http://P:2"},
        {"ALL_PROXY", "socks://P:3"},
        {"NO_PROXY", "127.0.0.1"},
        // Never passed on:
        {"__CF_USER_TEXT_ENCODING", "0x1F5:0x0:0x0"},
        {"PATH", "/evil/bin"},
        {"PYTHONPATH", "/evil"},
        {"PYTHONHOME", "/evil"},
        {"PYTHONSTARTUP", "/evil/x.py"},
        {"LD_PRELOAD", "/evil.so"},
        {"OPENAI_API_KEY", "sk-secret"},
        {"DISPLAY", ":0"},
        {"LC_MESSAGES", "fr_FR.UTF-8"},
    };
    platform::Environment expected = fixed;
    for (const char* name : {"HOME", "USER", "LOGNAME", "SHELL", "TMPDIR", "LANG", "LC_ALL",
                             "LC_CTYPE", "http_proxy", "https_proxy", "all_proxy", "no_proxy",
                             "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) {
        expected[name] = parent.at(name);
    }
    EXPECT_EQ(build(parent), expected);
}

TEST_F(PythonEnvironment, FillsHomeAndLangWhenMissingOrEmpty) {
    for (const auto& parent : {std::map<std::string, std::string>{},
                               std::map<std::string, std::string>{{"HOME", ""}, {"LANG", ""}}}) {
        platform::Environment expected = fixed;
        expected["HOME"] = platform::systemHomeDirectory().string();
        expected["LANG"] = "zh_CN.UTF-8";  // LC_ALL and LC_CTYPE get no default
        EXPECT_EQ(build(parent), expected);
    }
}

TEST_F(PythonEnvironment, DropsEmptyValues) {
    auto environment = build({{"HOME", "/h"}, {"USER", ""}, {"http_proxy", ""}, {"LC_ALL", ""}});
    EXPECT_FALSE(environment.contains("USER"));
    EXPECT_FALSE(environment.contains("http_proxy"));
    EXPECT_FALSE(environment.contains("LC_ALL"));
    EXPECT_EQ(environment.at("HOME"), "/h");
}

// --- the stored port ---------------------------------------------------------

struct StoredPortCase {
    const char* text;
    int port;
};

// Names the case in test listings instead of a byte dump.
void PrintTo(const StoredPortCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class StoredPortText : public testing::TestWithParam<StoredPortCase> {};

TEST_P(StoredPortText, Reads) {
    EXPECT_EQ(parseStoredPort(GetParam().text), GetParam().port) << '"' << GetParam().text << '"';
}

INSTANTIATE_TEST_SUITE_P(Texts,
                         StoredPortText,
                         testing::Values(StoredPortCase{"4321\n", 4321},
                                         StoredPortCase{"  4321 \r\n", 4321},
                                         StoredPortCase{"+4321", 4321},
                                         StoredPortCase{"-4321", -4321},
                                         StoredPortCase{"", 0},
                                         StoredPortCase{"\n", 0},
                                         StoredPortCase{"abc", 0},
                                         StoredPortCase{"43 21", 0},
                                         StoredPortCase{"4321x", 0},
                                         StoredPortCase{"0x10F1", 0},
                                         StoredPortCase{"+", 0},
                                         StoredPortCase{"+-5", 0},
                                         StoredPortCase{"++5", 0},
                                         StoredPortCase{"4321.0", 0},
                                         StoredPortCase{"99999999999999999999", 0}));

using testing_support::Listener;

int freePort() {
    auto port = ephemeralPort();
    EXPECT_TRUE(port.has_value());
    return port.value_or(0);
}

TEST(PortChoiceTest, TakesAValidFreeStoredPort) {
    int stored = freePort();
    EXPECT_EQ(choosePort(" " + std::to_string(stored) + "\n", {}), stored);
    EXPECT_EQ(choosePort("+" + std::to_string(stored), {}), stored);
}

TEST(PortChoiceTest, IgnoresUnusableStoredPorts) {
    Listener busy;
    ASSERT_TRUE(busy.listening());
    int avoided = freePort();
    const std::string texts[] = {"8848\n",
                                 "1023\n",
                                 "0\n",
                                 "65536\n",
                                 "-3000\n",
                                 "abc\n",
                                 "",
                                 std::to_string(busy.port()) + "\n",
                                 std::to_string(avoided) + "\n"};
    for (const std::string& text : texts) {
        int port = choosePort(text, {avoided});
        EXPECT_GE(port, 1) << text;
        EXPECT_NE(port, 8848) << text;
        EXPECT_NE(port, busy.port()) << text;
        EXPECT_NE(port, avoided) << text;
        EXPECT_NE(std::to_string(port) + "\n", text);
    }
    EXPECT_GE(choosePort(std::nullopt, {}), 1);  // no stored file at all
}

TEST(PortChoiceTest, PortIsFreeSeesListenersAndBadNumbers) {
    Listener busy;
    ASSERT_TRUE(busy.listening());
    EXPECT_FALSE(portIsFree(busy.port()));
    EXPECT_FALSE(portIsFree(-1));
    EXPECT_FALSE(portIsFree(65536));
    auto port = ephemeralPort();
    ASSERT_TRUE(port);
    EXPECT_TRUE(portIsFree(*port));
}

// --- texts and the request ---------------------------------------------------

TEST(BackendErrorTest, Messages) {
    EXPECT_EQ(BackendError::launch("找不到可用的本机端口。").message(),
              "后台服务无法启动：找不到可用的本机端口。");
    // An exit status and a signal of the same number read differently.
    EXPECT_EQ(BackendError::exited({false, 3}).message(), "后台服务启动时意外退出（退出码 3）。");
    EXPECT_EQ(BackendError::exited({false, 9}).message(), "后台服务启动时意外退出（退出码 9）。");
    EXPECT_EQ(BackendError::exited({true, 9}).message(),
              "后台服务启动时意外退出（被信号 SIGKILL 结束，信号编号 9）。");
    EXPECT_EQ(exitStatusText({true, 15}), "被信号 SIGTERM 结束，信号编号 15");
    EXPECT_EQ(exitStatusText({true, 11}), "被信号 SIGSEGV 结束，信号编号 11");
    EXPECT_EQ(exitStatusText({false, 0}), "退出码 0");
    EXPECT_EQ(BackendError::timeout().message(), "后台服务长时间没有响应。");
}

TEST(BackendTokenTest, Is64LowercaseHexDigitsPerObject) {
    Backend a(LaunchOptions{"/d", "/l", false, std::nullopt, false});
    Backend b(LaunchOptions{"/d", "/l", false, std::nullopt, false});
    EXPECT_EQ(a.token().size(), 64u);
    EXPECT_EQ(a.token().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a.token(), b.token());
}

TEST(BackendHealthRequestTest, NoRequestWithoutPort) {
    Backend backend(LaunchOptions{"/d", "/l", false, std::nullopt, false});
    EXPECT_EQ(backend.port(), 0);
    EXPECT_FALSE(backend.healthRequest(std::chrono::seconds(2)).has_value());
    EXPECT_EQ(backend.baseURL(), "http://127.0.0.1:0/");
    EXPECT_FALSE(backend.isRunning());
    EXPECT_FALSE(backend.pid().has_value());
}

}  // namespace
}  // namespace larkspire::core
