/*
 * Builds each dialog or status string afresh from its arguments, so the calls can come in any
 * order and share no state. Longer dialog bodies are collected as a list of lines, with empty
 * entries as blank lines, and put together by one joining helper. Optional or empty fields mostly
 * drop their line or clause, while a few get a fallback word. Byte sizes, record counts and secret
 * categories go through the shared formatters, which keeps a value worded alike in every dialog
 * that shows it.
 */
#include "import/import_text.h"

#include <algorithm>
#include <map>

#include "platform/number_text.h"

namespace larkspire::import::ImportText {

namespace {

std::string decimal(std::int64_t value) {
    return std::to_string(value);
}

// The separator goes only between pieces, and an empty piece still gets one on each side: "a", "",
// "b" joined with a line feed leaves one blank line. No pieces give an empty string.
std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i)
            out += separator;
        out += pieces[i];
    }
    return out;
}

// The last component of a path written as text, trailing separators ignored.
std::string lastComponent(std::string_view path) {
    // Stops at one character, so a path of slashes alone shrinks to "/" and not to nothing.
    // "/data/Larkspire/" becomes "/data/Larkspire", then "Larkspire".
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Works in two passes, because a repeat number is known only once all names are counted. "模型（甲）",
// "推送", "模型（乙）" give "模型 ×2、推送".
std::string categoryList(const std::vector<std::string>& categories) {
    // The map sorts its keys, so this list is what keeps the order of first appearance.
    std::vector<std::string> order;
    std::map<std::string, int> seen;
    for (const std::string& category : categories) {
        // Only the full-width parenthesis cuts the name; an ASCII "(" stays in the key. The search
        // is on bytes, but a UTF-8 match begins on a character boundary, so no character is split.
        const std::size_t paren = category.find("（");
        std::string key = paren == std::string::npos ? category : category.substr(0, paren);
        // The old count is compared: zero means the first sighting, and only then is the key
        // listed.
        if (seen[key]++ == 0)
            order.push_back(key);
    }
    std::vector<std::string> pieces;
    for (const std::string& key : order) {
        const int n = seen[key];
        pieces.push_back(n > 1 ? key + " ×" + std::to_string(n) : key);
    }
    return join(pieces, "、");
}

constexpr const char* kNotBoth =
    "请不要同时运行终端版和桌面版：两边用同一个知识星球账号抓取，会超出每天的请求上限，推送也会重复"
    "。";
// The two halves enclose a path. The leading line feeds make the sentence a paragraph of its own
// after either recovery text.
constexpr const char* kUnfinishedCopy = "\n\n没完成的那份导入数据保留在 ";
constexpr const char* kUnfinishedCopyEnd = "，确认不需要后可以删除。";

}  // namespace

// The steps are binary though the labels read MB and GB: 1048575 bytes is still "不到 1 MB", 5242880
// is "5 MB" and 1610612736 is "1.5 GB". Zero and negative sizes share "0 MB".
std::string size(std::int64_t bytes) {
    constexpr std::int64_t mib = 1048576;
    constexpr std::int64_t gib = 1073741824;
    if (bytes <= 0)
        return "0 MB";
    if (bytes < mib)
        return "不到 1 MB";
    if (bytes < gib)
        return platform::fixedDecimal(static_cast<double>(bytes) / static_cast<double>(mib), 0) +
               " MB";
    return platform::fixedDecimal(static_cast<double>(bytes) / static_cast<double>(gib), 1) + " GB";
}

// Zero and negative counts are dropped, so 3, 0 and 2 leave two entries. The fallback is used when
// nothing remains, even if the list itself had entries.
std::string counts(const std::vector<ImportCount>& counts, std::string_view empty) {
    std::vector<std::string> pieces;
    for (const ImportCount& count : counts) {
        if (count.n > 0)
            pieces.push_back(count.label + " " + decimal(count.n));
    }
    return pieces.empty() ? std::string(empty) : join(pieces, " · ");
}

std::string categories(const std::vector<ImportSecret>& secrets) {
    std::vector<std::string> names;
    names.reserve(secrets.size());
    for (const ImportSecret& secret : secrets)
        names.push_back(secret.category);
    return categoryList(names);
}

std::string categories(const std::vector<std::string>& names) {
    return categoryList(names);
}

Dialog welcome() {
    // One comma separates title from body; the literals after it have none between them and are
    // joined into a single body.
    return {
        "欢迎使用 Larkspire 桌面版",
        "用过终端版 Larkspire（./run.sh "
        "启动的那个）吗？可以把它的自选股、报告、对话、卖方观点、自动任务和设置导入进来。"
        "\n\n只复制，不会改动终端版原来的数据。以后也可以从菜单「文件 → 导入终端版数据…」导入。"};
}

std::string choose(const std::vector<ImportCandidate>& candidates) {
    return "找到 " + std::to_string(candidates.size()) +
           " 个终端版 Larkspire "
           "的文件夹。选一个导入，或者选择其他文件夹（终端版通常解压在「下载」或「文稿」里）。";
}

// An unset protection flag counts as unprotected. A protected candidate shows where its data is in
// place of the last use and database size.
std::string candidate(const ImportCandidate& candidate) {
    // Both middle pieces begin with an ideographic space (U+3000).
    if (candidate.isProtected.value_or(false)) {
        return candidate.shown + "　· 数据在 " + candidate.dataShown.value_or("其他位置") +
               "（导入时系统可能会询问权限）";
    }
    return candidate.shown + "　· 最近使用 " + candidate.modified + " · 数据库 " +
           size(candidate.dbBytes);
}

Dialog review(const ImportReport& report) {
    std::vector<std::string> lines;
    std::string from = "来自：" + report.source.shown;
    // The data folder is named only when its path does not begin with the source folder plus
    // "/var": "~/Larkspire" with "~/Larkspire/var" adds nothing, with "/data/var" it does.
    if (!startsWith(report.source.dataShown, report.source.shown + "/var")) {
        from += "（数据文件夹 " + report.source.dataShown + "）";
    }
    lines.push_back(from);
    lines.emplace_back();
    lines.push_back(counts(report.counts));
    // The number counts files without the database, while the size adds both byte totals.
    lines.push_back("文件 " + decimal(report.files.count) + " 个，连同数据库共 " +
                    size(report.files.bytes + report.files.dbBytes));
    if (!report.settings.empty()) {
        // The cap keeps the end iterator inside the list when there are fewer than four settings.
        std::vector<std::string> firstFour(
            report.settings.begin(),
            report.settings.begin() +
                static_cast<std::ptrdiff_t>(std::min<std::size_t>(4, report.settings.size())));
        // The number is the full count. Four settings are all named; with five, four are named and
        // "等" stands for the rest.
        lines.push_back("设置 " + std::to_string(report.settings.size()) + " 项写进高级配置（" +
                        join(firstFour, "、") + (report.settings.size() >= 5 ? " 等" : "") + "）");
    }
    for (const std::string& warning : report.warnings)
        lines.push_back(warning);
    lines.emplace_back();
    lines.emplace_back(
        "只复制，终端版原来的数据不会改动。导入后，自动任务和自动抓取会先暂停，等你确认终端版已经停"
        "用后再恢复。");
    return {"导入终端版数据", join(lines, "\n")};
}

Dialog blocked(const ImportReport& report) {
    std::vector<std::string> reasons;
    for (const ImportReport::Reason& reason : report.reasons)
        reasons.push_back("· " + reason.text);
    std::vector<std::string> steps;
    for (std::size_t i = 0; i < report.howToStop.size(); ++i) {
        steps.push_back(std::to_string(i + 1) + ". " + report.howToStop[i]);
    }
    return {"请先退出终端版 Larkspire", join(reasons, "\n") +
                                            "\n\n两个版本同时开着、又用同一份数据或同一个知识星球账"
                                            "号，数据会互相覆盖，抓取会超出每天的请求上限。\n\n" +
                                            join(steps, "\n")};
}

Dialog replace(const ImportReport& report) {
    // Only the folder's own name is shown, since the backup is described as lying beside it. The
    // date and time in that name are literal words, not a value.
    const std::string name = lastComponent(report.target.path);
    std::string secretsClause;
    if (report.target.secrets && !report.target.secrets->empty()) {
        secretsClause = "桌面版已保存的密钥（" + categories(*report.target.secrets) + "）会留用；";
    }
    // The target may hold no countable records, so the fallback here says it has settings instead
    // of the usual "no records" text.
    return {"替换桌面版现有的数据？",
            "桌面版里已经有数据（" + counts(report.target.counts, "有设置") + "）。\n\n" +
                "替换后，现在的数据会整个改名保留为「" + name + ".before-import-日期时间」，" +
                "就在同一个文件夹旁边，不会删除。暂时不能把两边的数据合并。\n\n" + secretsClause +
                "高级配置保留，并合并进终端版的设置。"};
}

Dialog secrets(const ImportReport& report) {
    // Counts every secret, whereas the category list merges repeats: two of one category read as 2
    // items, one category with "×2", and two lines below.
    const std::string n = std::to_string(report.secrets.size());
    std::vector<std::string> lines;
    for (const ImportSecret& secret : report.secrets)
        lines.push_back("· " + secret.category + "：" + secret.name);
    return {"要一并导入 " + n + " 项密钥吗？",
            "终端版里保存了 " + n + " 项密钥（" + categories(report.secrets) + "）：\n" +
                join(lines, "\n") + "\n\n" +
                "这里只列名称，不显示内容。默认不导入：之后可以在左下角的模型选择、消息推送和知识库"
                "与集成里重新填写。"};
}

Dialog finished(const ImportRecord& record) {
    std::vector<std::string> lines;
    lines.push_back("已从 " + record.source + " 导入：" + counts(record.counts));
    if (!record.settings.empty()) {
        lines.push_back("设置 " + std::to_string(record.settings.size()) + " 项已写进高级配置。");
    }
    // An absent list and an empty one mean the same here: nothing was kept.
    const bool hasKept = record.keptSecrets && !record.keptSecrets->empty();
    // At most one secrets line is added, and the order of the tests decides which. The advice to
    // reconnect a model appears only if secrets were listed, not imported, and none were kept.
    // With none listed or kept and no import, the text says nothing about them.
    if (record.secretsImported) {
        lines.push_back("密钥已一并导入（" + categories(record.secrets) + "）" +
                        (hasKept ? "；桌面版原有的其他密钥也保留。" : "。"));
    } else if (hasKept) {
        lines.push_back("终端版的密钥没有导入；桌面版原有的密钥（" +
                        categories(*record.keptSecrets) + "）" +
                        (record.keptModel.value_or(false) ? "和模型选择" : "") + "继续使用。");
    } else if (!record.secrets.empty()) {
        lines.emplace_back("密钥没有导入：请在左下角的模型选择里重新接入模型。");
    }
    for (const std::string& warning : record.warnings)
        lines.push_back(warning);
    if (record.backup)
        lines.push_back("导入前桌面版的数据保留在 " + *record.backup + "，不会自动删除。");
    if (record.paused) {
        lines.emplace_back(
            "自动任务和自动抓取已暂停（紧急停止）。确认终端版已经退出、不再使用后，到「自动任务」页"
            "点「解除紧急停止」。");
    }
    lines.emplace_back(kNotBoth);
    return {"导入完成", join(lines, "\n")};
}

std::string progress(const ImportEvent& event, std::string_view phase) {
    if (const ImportEvent::Phase* p = event.asPhase())
        return p->text;
    // An event that is not a phase must be a progress event, as the pointer is dereferenced
    // directly. With phase "复制", 5242880 of 1610612736 bytes and 3 of 40 files, the text is "复制 5
    // MB / 1.5 GB（3/40 个文件）".
    const ImportEvent::Progress& p = *event.asProgress();
    return std::string(phase) + " " + size(p.done) + " / " + size(p.total) + "（" +
           decimal(p.files) + "/" + decimal(p.filesTotal) + " 个文件）";
}

std::string diskFull(const ImportReport& report) {
    // Each amount picks its own unit, so the need may read in GB and the free space in MB.
    return "磁盘空间不足：导入约需 " + size(report.disk.need) + "，可用空间只有 " +
           size(report.disk.free) + "。请清理磁盘后再导入，原来的数据没有改动。";
}

std::string recovered(const std::optional<std::string>& kept) {
    std::string text =
        "上次导入终端版数据时 Larkspire "
        "中途退出，导入没有完成。已经恢复到导入前的数据，可以从「文件 → "
        "导入终端版数据…」重新导入。";
    if (kept)
        text += kUnfinishedCopy + *kept + kUnfinishedCopyEnd;
    return text;
}

std::string recoveredBesideNewData(std::string_view backup,
                                   const std::optional<std::string>& kept) {
    std::string text =
        "上次导入终端版数据时 Larkspire "
        "中途退出，导入没有完成。之后数据文件夹里又有了新的数据，所以没有自动换回，"
        "两份都原样保留：\n\n导入前的数据在 " +
        std::string(backup) +
        "。需要换回的话，先退出 "
        "Larkspire，把现在的「Larkspire」文件夹改名，再把它改回「Larkspire」。";
    if (kept)
        text += kUnfinishedCopy + *kept + kUnfinishedCopyEnd;
    return text;
}

}  // namespace larkspire::import::ImportText
