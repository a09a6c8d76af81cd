// The redactor over a generated 4 MiB log tail rich in matches (paths, keys,
// URLs, e-mail addresses, UUIDs, long tokens), in both profiles, beside the
// same user patterns and rules run with Python's re over the same text.
// Reports bytes per second; the log profile should stay well under a second
// for the 4 MiB and at least twice as fast as Python.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "diagnostics/redactor.h"
#include "platform/child_process.h"

namespace {

namespace fs = std::filesystem;
using larkspire::diagnostics::Redactor;
namespace platform = larkspire::platform;

const std::string kToken(64, 'c');

const std::string& logTail() {
    static const std::string text = [] {
        std::mt19937 random(7);
        auto pick = [&](std::initializer_list<const char*> list) {
            return std::string(*(list.begin() + random() % list.size()));
        };
        auto hex = [&](int n) {
            std::string out;
            while (static_cast<int>(out.size()) < n)
                out += "0123456789abcdef"[random() % 16];
            return out;
        };
        auto token = [&](int n) {
            static constexpr char alphabet[] =
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
            std::string out;
            while (static_cast<int>(out.size()) < n)
                out += alphabet[random() % 62];
            return out;
        };
        std::string log;
        int line = 0;
        while (log.size() < (4u << 20)) {
            log += "2025-03-14 09:" + std::to_string(10 + line % 50) + ":" +
                   std::to_string(10 + line % 49) + " ";
            switch (line % 12) {
                case 0:
                    log += "INFO [desktop] 数据目录 /home/demo/.local/share/Larkspire ok";
                    break;
                case 1:
                    log += "INFO llm key sk-ant-api03-" + token(40) + " model claude";
                    break;
                case 2:
                    log += "WARN fetch https://api.example.com/v1/quotes?symbol=600519 200";
                    break;
                case 3:
                    log += "INFO notify " + pick({"bob", "alice", "li.si"}) + "@example.com";
                    break;
                case 4:
                    log += "DEBUG task " + hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) +
                           "-" + hex(12) + " finished in 12 ms";
                    break;
                case 5:
                    log += "DEBUG session " + token(40) + " refreshed";
                    break;
                case 6:
                    log += "INFO push https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=" +
                           hex(32) + " sent";
                    break;
                case 7:
                    log += "DEBUG request headers Authorization: Bearer " + token(48);
                    break;
                case 8:
                    log += "INFO config api_key=" + token(24) + " retries=3 timeout=30";
                    break;
                case 9:
                    log += "ERROR Traceback: File \"/home/demo/app/larkspire/web.py\", line 88";
                    break;
                case 10:
                    log += "INFO 行情更新 600519 贵州茅台 收盘 1523.50 涨跌 +0.8%";
                    break;
                default:
                    log += "INFO db postgres://larkspire:" + token(12) + "@127.0.0.1:5432/main";
                    break;
            }
            log += "\n";
            ++line;
        }
        return log;
    }();
    return text;
}

Redactor benchRedactor() {
    return Redactor(kToken, "/home/demo", "demo", "Demo Person", "myhost");
}

void redactLog(benchmark::State& state) {
    const Redactor redactor = benchRedactor();
    const std::string& text = logTail();
    for (auto _ : state)
        benchmark::DoNotOptimize(redactor.apply(text, Redactor::Profile::log));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void redactCrash(benchmark::State& state) {
    const Redactor redactor = benchRedactor();
    const std::string& text = logTail();
    for (auto _ : state)
        benchmark::DoNotOptimize(redactor.apply(text, Redactor::Profile::crash));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The same replacements in Python's re, as a reference point.
constexpr const char* kPythonRedactor = R"PY(
import re, sys, time
text = open(sys.argv[1], encoding="utf-8").read()
B, A = r"(?<![A-Za-z0-9_])", r"(?![A-Za-z0-9_])"
hosts = (r"sctapi\.ftqq\.com|push\.ft07\.com|qyapi\.weixin\.qq\.com|oapi\.dingtalk\.com|"
         r"open\.feishu\.cn|open\.larksuite\.com|pushplus\.plus|api\.day\.app|ntfy\.sh|"
         r"hooks\.slack\.com|discord\.com|discordapp\.com|api\.telegram\.org")
prefixes = ("sk-ant-|sk-proj-|sk-|nvapi-|ntn_|secret_|ghp_|gho_|ghs_|github_pat_|glpat-|xox[abprs]-|"
            "hf_|AKIA|AIza|SCT|sctp|gsk_")
harmless = re.compile(r"^(-?[0-9][0-9.,]*|true|false|null|none|\*+|<.*>)$", re.I)
def long_token(m):
    s = m.group(0)
    mixed = re.search("[0-9]", s) and re.search("[a-z]", s) and re.search("[A-Z]", s)
    return "<已隐藏>" if mixed else s
def key_value(m):
    if harmless.match(m.group(3)): return m.group(0)
    return m.group(1) + m.group(2) + "<已隐藏>"
chinese_harmless = re.compile(r"^(true|false|null|none|\*+|<.*>|[\u3000-\u303f\u3400-\u9fff\uff01-\uff0f\uff1a-\uff20]+)$", re.I)
def chinese_key_value(m):
    if chinese_harmless.match(m.group(3)): return m.group(0)
    return m.group(1) + m.group(2) + "<已隐藏>"
private_key = re.compile(r"-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----[\t\r\n -!#-~]{0,65536}?-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----")
rules = [
    (r"/(Users|home)/(?!Shared/)[^/\s\"'<>:;,)]+", 0, lambda m: "/" + m.group(1) + "/<用户>"),
    (r"%2F(Users|home)%2F(?!Shared%2F)[^%&\s\"'<>]+", re.I, lambda m: "%2F" + m.group(1) + "%2F<用户>"),
    (B + r"[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?\.local" + A, 0, lambda m: "<本机>.local"),
    (B + "(" + prefixes + ")[A-Za-z0-9_-]{8,}", 0, lambda m: m.group(1) + "<已隐藏>"),
    (B + r"([a-zA-Z][a-zA-Z0-9+.-]*://)[^/\s:@\"'<>]*:[^/\s@\"'<>]+@", 0, lambda m: m.group(1) + "<已隐藏>@"),
    (B + r"[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,}" + A, 0, lambda m: "<邮箱>"),
    (B + r"[0-9a-fA-F]{32,}(?:\.[A-Za-z0-9_-]{6,})?" + A, 0, lambda m: "<已隐藏>"),
    (B + r"(https?://(?:[A-Za-z0-9-]+\.)*(?:" + hosts + r"))[^\s\"'<>，。、；）)]*", re.I, lambda m: m.group(1) + "/<已隐藏>"),
    (B + r"(https?://(?:[A-Za-z0-9-]+\.)*(?:ntfy|gotify|bark|webhooks?|hooks?)[A-Za-z0-9-]*(?:\.[A-Za-z0-9-]+)*(?::[0-9]+)?)/[^\s\"'<>，。、；）)]+", re.I, lambda m: m.group(1) + "/<已隐藏>"),
    (B + r"(authorization|proxy-authorization|cookie|set-cookie|x-api-key|api-key|x-auth-token)([\"']?\s*[:=：＝]\s*)[^\r\n]*", re.I, lambda m: m.group(1) + m.group(2) + "<已隐藏>"),
    (B + r"(bearer|basic)\s+[A-Za-z0-9._~+/=-]{8,}", re.I, lambda m: m.group(1) + " <已隐藏>"),
    (r"(?<![A-Za-z0-9_.-])([A-Za-z0-9_.-]*(?:key|token|secret|passw(?:or)?d|pwd|credential|cookie|signature|_sid)[A-Za-z0-9_.-]*)(\\?[\"']?\s*[:=：＝]\s*\\?[\"']?)([^\s\"'&,;)}\]<>\\]+)", re.I, key_value),
    (r"(?<![A-Za-z0-9_.\-\u3400-\u9fff])([A-Za-z0-9_.\-\u3400-\u9fff]*(?:密码|口令|密钥|秘钥|私钥|令牌|验证码|授权码|凭证|凭据))(\\?[\"']?[\t \u3000]*[:=：＝][\t \u3000]*\\?[\"']?)([^\s\"'&,;)}\]<>\\，。、；）！？]+)", 0, chinese_key_value),
    (B + r"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}" + A, 0, lambda m: "<已隐藏>"),
    (r"(?<![A-Za-z0-9_+=-])[A-Za-z0-9_+=-]{32,}(?![A-Za-z0-9_+=-])", 0, long_token),
]
compiled = [(re.compile(p, f), r) for p, f, r in rules]
home = re.compile(r"(?:/System/Volumes/Data)?/home/demo(?=[/\s\"'<>:;,)\]}]|$)", re.M)
user = re.compile(r"(?<![A-Za-z0-9_.-])demo(?![A-Za-z0-9_-])", re.I)
host = re.compile(r"(?<![A-Za-z0-9_.-])myhost(?![A-Za-z0-9_-])", re.I)
start = time.perf_counter()
out = private_key.sub("<已隐藏>", text)
out = out.replace("c" * 64, "<访问令牌>").replace("Demo Person", "<用户>")
out = host.sub("<本机>", user.sub("<用户>", home.sub("~", out)))
for pattern, replace in compiled:
    out = pattern.sub(replace, out)
print(time.perf_counter() - start)
)PY";

void pythonRe(benchmark::State& state) {
    char folder[] = "/tmp/larkspire-redactor-bench-XXXXXX";
    if (!::mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const fs::path input = fs::path(folder) / "log.txt";
    const fs::path output = fs::path(folder) / "seconds.txt";
    std::ofstream(input, std::ios::binary) << logTail();
    for (auto _ : state) {
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        platform::SpawnOptions options;
        options.executable = "/usr/bin/python3";
        options.arguments = {"-c", kPythonRedactor, input.string()};
        options.environment = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
        options.out = platform::Stdio::from(out);
        auto child = platform::ChildProcess::spawn(std::move(options));
        ::close(out);
        if (!child.ok()) {
            state.SkipWithError("python3 cannot be started");
            break;
        }
        const auto status = (*child)->waitFor(std::chrono::minutes(10));
        std::ifstream in(output);
        double seconds = 0;
        if (!status || status->value() != 0 || !(in >> seconds)) {
            state.SkipWithError("python3 failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * logTail().size()));
    fs::remove_all(folder);
}

}  // namespace

BENCHMARK(redactLog)->Name("redactor/log_profile_4MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(redactCrash)->Name("redactor/crash_profile_4MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(pythonRe)
    ->Name("python_re/same_rules_4MiB")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
