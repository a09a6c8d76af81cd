// The texts of the diagnostics archive: summary, backend answers, option
// names, log tails, crash-report selection and README.
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <set>

#include "diagnostics/diagnostics.h"
#include "diagnostics/text_util.h"
#include "platform/crash_handler.h"
#include "platform/number_text.h"
#include "platform/paths.h"

namespace larkspire::diagnostics {

namespace {

namespace fs = std::filesystem;
using platform::Json;

// Turns the state gathered for an export into the texts of the archive, and picks the crash
// reports that go with them. The methods give back text or paths and leave the writing to the
// caller. summary and tail return unredacted text, which the caller must pass through the
// Redactor, while backendAnswersText redacts its own. answerFrom shapes an HTTP response into an
// Answer, which summary and backendAnswersText later look up by the request paths from requests().
// configKeys, tail and crashReports read the disk themselves and answer an absent file or folder
// with a sentence, nothing or an empty list.
constexpr std::string_view kConfigFileName = "larkspire.env";
constexpr std::string_view kBundleMarker = "Larkspire.app/Contents/";
constexpr std::size_t kMarkerWindow = 65536;

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += separator;
        out += parts[i];
    }
    return out;
}

void section(std::vector<std::string>& lines,
             std::string_view title,
             const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string heading = "[";
    heading += title;
    heading += "]";
    lines.push_back(std::move(heading));
    for (const auto& [label, value] : pairs) {
        std::string line = label;
        line += "：";
        line += value;
        lines.push_back(std::move(line));
    }
    lines.emplace_back();
}

// Blanks of the configuration syntax: spaces and tabs only.
std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Bytes of the newline character at text[i] (LF, CR, CRLF, VT, FF, NEL, LS,
// PS), or 0.
std::size_t newlineWidth(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t at) {
        return at < text.size() ? static_cast<unsigned char>(text[at]) : 0u;
    };
    const unsigned c = byte(i);
    if (c == '\r')
        return byte(i + 1) == '\n' ? 2 : 1;
    if (c == '\n' || c == 0x0B || c == 0x0C)
        return 1;
    if (c == 0xC2 && byte(i + 1) == 0x85)
        return 2;
    if (c == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9))
        return 3;
    return 0;
}

// The non-empty lines of text, split at every newline character.
std::vector<std::string_view> newlineSeparated(std::string_view text) {
    // The views point into text and copy nothing, so the string behind it must outlive them;
    // configKeys keeps decoded for that reason.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t width = newlineWidth(text, i);
        if (width == 0) {
            ++i;
            continue;
        }
        // For "a\n\nb" the first newline closes "a" and sets start to 2; the second sits at start,
        // so the empty line between them is dropped; the rest from 3 is added after the loop.
        if (i > start)
            lines.push_back(text.substr(start, i - start));
        i += width;
        start = i;
    }
    if (text.size() > start)
        lines.push_back(text.substr(start));
    return lines;
}

// Accepts ASCII letters, digits and underscores with no digit in front: A_1 passes, 1A and A-B do
// not.
bool isOptionName(std::string_view key) {
    if (key.empty())
        return false;
    const auto letter = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    };
    if (!letter(key.front()))
        return false;
    return std::all_of(key.begin(), key.end(),
                       [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// Copies four members and drops the rest of the item. Absent ones get a fixed default, which is an
// empty string, null or an empty object, so each problem in backend.json has the same four names.
Json problemOf(const Json& item) {
    auto member = [&](const char* key) -> const Json* { return platform::jsonMember(item, key); };
    Json problem = Json::object();
    const Json* key = member("key");
    problem["key"] = key ? *key : Json("");
    const Json* enabled = member("enabled");
    problem["enabled"] = enabled ? *enabled : Json(nullptr);
    const Json* ready = member("ready");
    problem["ready"] = ready ? *ready : Json(nullptr);
    const Json* errors = member("errors");
    problem["errors"] = errors ? *errors : Json::object();
    return problem;
}

// Anything but a boolean true in ready makes a problem, also when it is missing or of another
// type. A ready module still counts when errors is an object with members. enabled plays no part,
// so a disabled module that is not ready is listed.
bool isProblem(const Json& item) {
    const Json* ready = platform::jsonMember(item, "ready");
    if (!ready || !ready->is_boolean() || !ready->get<bool>())
        return true;
    const Json* errors = platform::jsonMember(item, "errors");
    return errors && errors->is_object() && !errors->empty();
}

Json answerObject(const Diagnostics::Answer& answer) {
    Json object = Json::object();
    object["status"] = answer.status;
    object["ms"] = answer.ms;
    object["error"] = answer.error;
    return object;
}

// One JSON text redacted, when the result is still JSON; nothing otherwise.
std::optional<Json> redactedJson(const Json& value, const Redactor& redactor) {
    std::string text;
    try {
        // The replace handler puts a replacement character where a string is not valid UTF-8,
        // which would otherwise throw. Non-ASCII characters are left as they are, so the redactor
        // meets names in their plain form and not as numeric escapes.
        text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return platform::parseJson(redactor.apply(text, Redactor::Profile::log));
}

// The same redaction value by value, for a text that its redaction as a whole
// left no JSON (a replacement can swallow the backslash of an escape). Each
// member is redacted with its name, so that names which mark a secret still
// hide their values; a member or element whose redaction is no JSON any more
// is hidden whole.
Json redactedValues(const Json& value, const Redactor& redactor) {
    const auto hiddenText = [] { return Json(std::string(Redactor::hidden)); };
    const auto redactedName = [&](const std::string& name) {
        const auto redacted = redactedJson(Json(name), redactor);
        return redacted && redacted->is_string() ? redacted->get<std::string>()
                                                 : std::string(Redactor::hidden);
    };
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [name, member] : value.items()) {
            if (member.is_structured()) {
                out[redactedName(name)] = redactedValues(member, redactor);
                continue;
            }
            // Redacting {"token": "abc"} as one text lets the name decide about the value; "abc"
            // alone would give the redactor no name to go by. The result is used only while it is
            // still an object with exactly one member.
            const auto pair = redactedJson(Json{{name, member}}, redactor);
            if (pair && pair->is_object() && pair->size() == 1)
                out[pair->begin().key()] = pair->begin().value();
            else
                out[redactedName(name)] = hiddenText();
        }
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& element : value)
            out.push_back(element.is_structured()
                              ? redactedValues(element, redactor)
                              : redactedJson(element, redactor).value_or(hiddenText()));
        return out;
    }
    return redactedJson(value, redactor).value_or(hiddenText());
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& Diagnostics::requests() {
    // The paths are also the keys of Answers, and backendAnswersText looks them up as literals, so
    // a changed path must be changed there too. fetchBackend uses element 0 without a test, so the
    // list must not become empty.
    static const std::vector<std::pair<std::string, std::string>> list = {
        {"api/health", "健康检查（导出时）"},
        {"api/modules", "模块接口"},
    };
    return list;
}

fs::path Diagnostics::defaultBundlePath() {
    const fs::path executable = platform::currentExecutable();
    // With /opt/App.app/Contents/MacOS/app the two further parent steps give /opt/App.app; with
    // /usr/bin/app the test fails and /usr/bin is returned.
    fs::path macos = executable.parent_path();
    if (macos.filename() == "MacOS" && macos.parent_path().filename() == "Contents")
        return macos.parent_path().parent_path();
    return macos;
}

fs::path Diagnostics::defaultCrashDirectory() {
    return platform::crashReportsDirectory();
}

Redactor Diagnostics::redactorFor(const BackendState& state, const SystemFacts& system) {
    std::optional<std::string> token;
    if (!state.token.empty())
        token = state.token;
    return Redactor(token, system.homeDirectory().string(), system.userName(), system.fullName(),
                    system.hostName());
}

std::string Diagnostics::formatTime(Clock::time_point time,
                                    const std::string& pattern,
                                    const std::string& timeZone) {
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(icu::UnicodeString::fromUTF8(pattern), icu::Locale("en_US_POSIX"),
                                 status);
    if (U_FAILURE(status))
        return {};
    // The formatter takes ownership of the new zone. ICU gives a zone that behaves as GMT for an
    // unknown name, so a bad timeZone shifts the text but does not fail.
    format.adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    icu::UnicodeString text;
    format.format(static_cast<UDate>(millis), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string Diagnostics::baseName(Clock::time_point time, const std::string& timeZone) {
    return "Larkspire-诊断信息-" + formatTime(time, "yyyyMMdd-HHmmss", timeZone);
}

std::string Diagnostics::configKeys(const fs::path& dataDir) {
    const std::string name(kConfigFileName);
    std::optional<std::string> text = readWholeFile(dataDir / name);
    if (!text)
        return "高级配置 " + name + "：不存在（全部用默认值）\n";
    const std::string decoded = decodeUtf8Lossy(*text);
    std::vector<std::string> keys;
    std::set<std::string> seen;
    for (std::string_view line : newlineSeparated(decoded)) {
        line = trimBlanks(line);
        if (line.empty() || line.front() == '#')
            continue;
        // A shell-style prefix is dropped: "export A_B = 1" loses its first seven characters, and
        // the part before the equals sign, trimmed, is A_B. With a tab after export the prefix
        // does not match and isOptionName then refuses the key.
        if (line.starts_with("export "))
            line = trimBlanks(line.substr(7));
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string key(trimBlanks(line.substr(0, equals)));
        // The name test comes first, so rejected keys are not put into seen. insert reports false
        // for a repeat, so an option set twice is listed once, at its first place, and the count
        // matches the list.
        if (isOptionName(key) && seen.insert(key).second)
            keys.push_back(key);
    }
    std::string out = "高级配置 " + name + " 里生效的选项：" + std::to_string(keys.size()) +
                      " 项（只有名称，不含值）\n";
    for (const std::string& key : keys)
        out += "  " + key + "\n";
    return out;
}

std::optional<std::string> Diagnostics::tail(const fs::path& file, std::uint64_t maxBytes) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (!in || end < 0)
        return std::nullopt;
    const auto size = static_cast<std::uint64_t>(end);
    // For a file of 5000000 bytes and the limit 4194304, reading starts at 805696; a file within
    // the limit is read from 0, which also avoids an unsigned wrap.
    const std::uint64_t start = size > maxBytes ? size - maxBytes : 0;
    in.seekg(static_cast<std::streamoff>(start), std::ios::beg);
    std::string bytes;
    if (in) {
        bytes.resize(static_cast<std::size_t>(size - start));
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // The file may have shrunk since its size was taken, so the buffer is cut to the bytes
        // that were read; the surplus would be zero bytes in the text.
        bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    }
    std::string note;
    if (size > maxBytes) {
        // The cut can land inside a line, even inside a character, so everything through the first
        // newline goes. With no newline the bytes are kept as they are, and the lossy decoding
        // deals with a split character.
        if (const std::size_t newline = bytes.find('\n'); newline != std::string::npos)
            bytes.erase(0, newline + 1);
        note = "（只保留最后 " + std::to_string(maxBytes / 1048576) + " MB）\n";
    }
    return note + decodeUtf8Lossy(bytes);
}

std::vector<fs::path> Diagnostics::crashReports(const fs::path& dir, Clock::time_point now) {
    struct Candidate {
        fs::path path;
        Clock::time_point modified;
    };
    static const std::vector<std::string> prefixes = {"Larkspire", "python3", "scrivex", "parchex"};
    std::vector<Candidate> kept;
    std::error_code error;
    fs::directory_iterator entries(dir, error);
    if (error)
        return {};
    for (const fs::directory_entry& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.front() == '.')
            continue;
        const std::string extension = entry.path().extension().string();
        if (extension != ".ips" && extension != ".crash")
            continue;
        if (std::none_of(prefixes.begin(), prefixes.end(),
                         [&](const std::string& prefix) { return name.starts_with(prefix); }))
            continue;
        // Only plain files: a link could carry any file of the user into the archive.
        std::error_code statusError;
        if (!fs::is_regular_file(entry.symlink_status(statusError)) || statusError)
            continue;
        std::error_code timeError;
        const fs::file_time_type modified = entry.last_write_time(timeError);
        if (timeError)
            continue;
        const Clock::time_point when = std::chrono::time_point_cast<Clock::duration>(
            std::chrono::file_clock::to_sys(modified));
        // crashMaxAge is 30 days (2592000 s); a report exactly that old is already out, while one
        // dated after now has a negative age and stays.
        if (now - when >= crashMaxAge)
            continue;
        kept.push_back({entry.path(), when});
    }
    // Directory order first, so that equal dates keep a stable, reproducible order.
    std::stable_sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) {
        return a.path.filename() < b.path.filename();
    });
    // This pass decides the order, newest first. Being stable, it leaves equal times in the name
    // order of the first pass, so the passes must not be swapped or made unstable.
    std::stable_sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) {
        return a.modified > b.modified;
    });
    std::vector<fs::path> chosen;
    for (const Candidate& candidate : kept) {
        // The limit counts accepted reports, not candidates: after three python3 reports without
        // the marker, ten others can still be taken. As the list runs from new to old, the oldest
        // are the ones left out.
        if (chosen.size() >= crashMax)
            break;
        if (candidate.path.filename().string().starts_with("Larkspire")) {
            chosen.push_back(candidate.path);
            continue;
        }
        // Another program's report needs the bundle path in its first 65536 bytes; one that cannot
        // be read, or names the path only later, is left out.
        std::optional<std::string> head = readFilePrefix(candidate.path, kMarkerWindow);
        if (head && head->find(kBundleMarker) != std::string::npos)
            chosen.push_back(candidate.path);
    }
    return chosen;
}

// logs must hold the names that were really staged. The limits in the text, 4 MB and 30 days, and
// the option file's name are written out here, so a change of logTailBytes, crashMaxAge or
// kConfigFileName must be repeated by hand.
std::string Diagnostics::readme(const std::vector<std::string>& logs, std::size_t crashes) {
    const std::string logList = logs.empty() ? "（没有日志）" : joined(logs, "、");
    const std::vector<std::string> lines = {
        "Larkspire 诊断信息",
        "==================",
        "",
        // One line, split only to fit the source width.
        "这个压缩包是「帮助 → 导出诊断信息…」生成的，用来帮你排查 Larkspire "  // NOLINT(bugprone-suspicious-missing-comma)
        "的问题。需要时把它发给发行方。",
        "",
        "里面有：",
        "  summary.txt      版本、构建号、系统版本、机型、后台服务状态、磁盘可用空间",
        "  backend.json     导出时后台服务的健康检查结果，以及有问题的模块",
        "  config-keys.txt  高级配置 larkspire.env 里设置了哪些选项（只有名称，没有值）",
        "  logs/            后台日志：" + logList + "，每份最多最后 4 MB",
        "  crash/           最近 30 天 Larkspire 的崩溃报告：" + std::to_string(crashes) + " 份",
        "",
        "没有：",
        "  你的数据库、研究资料、工作区文件，以及 larkspire.env 里的任何值。",
        "",
        "已经隐藏：",
        "  API Key、访问令牌、密码、Cookie、推送地址、邮箱，写成 <已隐藏>；",
        "  你的用户名和个人文件夹路径写成 <用户> 和 ~，这台电脑的局域网名称写成 <本机>.local。",
        "",
        "日志本来就不写：自选股和分组、模拟盘的账户和成交、预警条件、任务名称和指令、对话和资料的标"
        "题、",
        "网址里的查询内容（只写参数名）。",
        "日志里仍可能有：股票代码、出错的文件名和网址、报错文字。发送前可以先打开看一看。",
    };
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

std::string Diagnostics::uptimeText(std::int64_t seconds) {
    // A clock set back between start and export would make the time negative; it then reads as 0
    // minutes 0 seconds.
    seconds = std::max<std::int64_t>(seconds, 0);
    // 3725 seconds give 1 hour 2 minutes: 3725 % 3600 is 125, and 125 / 60 is 2, the rest being
    // dropped. 125 seconds, below the hour, give 2 minutes 5 seconds.
    if (seconds >= 3600)
        return std::to_string(seconds / 3600) + " 小时 " + std::to_string(seconds % 3600 / 60) +
               " 分";
    return std::to_string(seconds / 60) + " 分 " + std::to_string(seconds % 60) + " 秒";
}

std::string Diagnostics::summary(const Context& context, const Answers& answers) {
    // context.system must not be null, as it is used here without a test. The lines built from it
    // hold paths and names in the clear until write applies the redactor.
    const SystemFacts& system = *context.system;
    const std::string timeZone = system.timeZoneIdentifier();
    std::vector<std::string> lines;
    lines.emplace_back("Larkspire 诊断信息");
    lines.push_back("导出时间：" + formatTime(context.now, "yyyy-MM-dd HH:mm:ss Z", timeZone) +
                    "（" + timeZone + "）");
    lines.emplace_back();

    std::vector<std::pair<std::string, std::string>> app;
    std::string version = context.app.version;
    if (!context.app.build.empty())
        version += "（构建 " + context.app.build + "）";
    app.emplace_back("版本", version);
    app.emplace_back("位置", context.app.bundle.string());
    app.emplace_back("数据目录", context.dataDir.string());
    app.emplace_back("日志目录", context.logDir.string());
    for (const auto& line : context.appLines)
        app.push_back(line);
    section(lines, "应用", app);

    std::vector<std::pair<std::string, std::string>> machine;
    std::string os = system.distributionName();
    if (auto release = system.distributionRelease())
        os += " " + *release;
    os += " · 内核 " + system.kernelRelease() + " · " + system.architecture();
    machine.emplace_back("系统", os);
    std::string model =
        system.machineModel().value_or("?") + " · " + system.processorName().value_or("?");
    if (auto count = system.processorCount())
        model += " · " + std::to_string(*count) + " 核";
    if (auto memory = system.memoryBytes())
        model += " · 内存 " + std::to_string(*memory / 1073741824) + " GB";
    machine.emplace_back("机型", model);
    std::vector<std::string> languages = system.preferredLanguages();
    if (languages.size() > 3)
        languages.resize(3);
    machine.emplace_back("语言与地区",
                         (languages.empty() ? "（未设置）" : joined(languages, ", ")) + " · " +
                             system.localeIdentifier());
    if (auto free = system.availableBytes(context.dataDir))
        machine.emplace_back(
            "数据所在磁盘可用空间",
            platform::fixedDecimal(static_cast<double>(*free) / 1073741824.0, 1) + " GB");
    std::vector<std::string> databases;
    // A file that is absent or cannot be measured is skipped without failing the summary; the line
    // itself stays, with its own text when none is found.
    for (const char* name : {"larkspire.db", "larkspire.db-wal", "harness.db"}) {
        std::error_code error;
        const fs::path file = context.dataDir / name;
        if (!fs::exists(file, error) || error)
            continue;
        const std::uintmax_t size = fs::file_size(file, error);
        if (error)
            continue;
        databases.push_back(std::string(name) + " " +
                            platform::fixedDecimal(static_cast<double>(size) / 1048576.0, 1) +
                            " MB");
    }
    machine.emplace_back("数据库大小",
                         databases.empty() ? "（还没有数据库）" : joined(databases, " · "));
    section(lines, "系统", machine);

    const BackendState& backend = context.backend;
    std::vector<std::pair<std::string, std::string>> service;
    if (backend.running) {
        std::string uptime;
        // Measured up to context.now, which the context carries from before the backend was asked,
        // so waiting for its answers does not lengthen the time. Without readySince the part is
        // left out.
        if (backend.readySince) {
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(context.now - *backend.readySince)
                    .count();
            uptime = " · 已运行 " + uptimeText(seconds);
        }
        service.emplace_back("状态",
                             "运行中（PID " + (backend.pid ? std::to_string(*backend.pid) : "?") +
                                 " · 127.0.0.1:" + std::to_string(backend.port) + uptime + "）");
    } else {
        service.emplace_back("状态", "未运行");
    }
    service.emplace_back("防 App Nap", backend.appNap ? "已开启" : "未开启");
    // Walking requests() rather than the map gives the lines a fixed order and their labels. An
    // entry is missing when the backend was not asked, and then has no line.
    for (const auto& [path, label] : requests()) {
        auto it = answers.find(path);
        if (it == answers.end())
            continue;
        const Answer& answer = it->second;
        if (answer.status >= 1)
            service.emplace_back(label, "HTTP " + std::to_string(answer.status) + "，" +
                                            std::to_string(answer.ms) + " ms");
        else
            service.emplace_back(label, "没有回应（" + answer.error + "）");
    }
    section(lines, "后台服务", service);
    return joined(lines, "\n");
}

Diagnostics::Answer Diagnostics::answerFrom(const platform::HttpResponse& response,
                                            std::int64_t ms) {
    Answer answer;
    answer.ms = ms;
    // A transport error wins over a status that may have arrived before it, so summary can take 0
    // as no answer and show the error text.
    answer.status = response.transportError ? 0 : response.status;
    if (response.hasBody && !response.body.empty()) {
        std::optional<Json> body = platform::parseJson(response.body);
        // Bare strings, numbers and text that is not JSON are dropped; the status is not
        // consulted, so the JSON body of an error answer is kept.
        if (body && (body->is_object() || body->is_array()))
            answer.json = std::move(body);
    }
    if (response.transportError) {
        answer.error = response.timedOut ? std::to_string(httpTimeout.count()) + " 秒内没有回应"
                                         : *response.transportError;
    }
    return answer;
}

std::string Diagnostics::backendAnswersText(const Answers& answers, const Redactor& redactor) {
    Json object = Json::object();
    if (auto it = answers.find("api/health"); it != answers.end()) {
        Json health = answerObject(it->second);
        health["body"] = it->second.json ? *it->second.json : Json(nullptr);
        object["health"] = std::move(health);
    }
    if (auto it = answers.find("api/modules"); it != answers.end()) {
        Json modules = answerObject(it->second);
        const Json* items =
            it->second.json ? platform::jsonMember(*it->second.json, "items") : nullptr;
        // The whole list is checked before any item is used: one element that is not an object
        // leaves count and problems out, while status, ms and error stay. An empty list passes,
        // with count 0 and no problems.
        if (items && items->is_array() &&
            std::all_of(items->begin(), items->end(),
                        [](const Json& i) { return i.is_object(); })) {
            Json problems = Json::array();
            for (const Json& item : *items)
                if (isProblem(item))
                    problems.push_back(problemOf(item));
            modules["count"] = items->size();
            modules["problems"] = std::move(problems);
        }
        object["modules"] = std::move(modules);
    }
    if (object.empty())
        return "{\"note\": \"导出时后台没有运行\"}\n";
    std::string text;
    try {
        text = object.dump(2, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "{}\n";
    }
    std::string redacted = redactor.apply(text, Redactor::Profile::log);
    // The parse only tests the redacted text, whose own layout is what is returned. If a
    // replacement broke the JSON, the object is redacted again value by value, starting from the
    // unredacted object and not from the broken text.
    if (!platform::parseJson(redacted))
        redacted =
            redactedValues(object, redactor).dump(2, ' ', false, Json::error_handler_t::replace);
    return redacted + "\n";
}

}  // namespace larkspire::diagnostics
