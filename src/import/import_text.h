// The Chinese texts of the import's dialogs, progress panel and results, made
// from the import program's records, and the formatting rules they share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/import_records.h"

namespace larkspire::import::ImportText {

struct Dialog {
    std::string title;
    std::string body;
    bool operator==(const Dialog&) const = default;
};

inline constexpr const char* kNoRecords = "没有自选、报告、对话等记录";
inline constexpr const char* kPickMessage =
    "选择终端版 Larkspire 的文件夹（里面有 run.sh），或者它的数据文件夹 var";

Dialog welcome();
std::string choose(const std::vector<ImportCandidate>& candidates);
std::string candidate(const ImportCandidate& candidate);
inline std::string pickMessage() {
    return kPickMessage;
}
Dialog review(const ImportReport& report);
Dialog blocked(const ImportReport& report);
Dialog replace(const ImportReport& report);
Dialog secrets(const ImportReport& report);
Dialog finished(const ImportRecord& record);
std::string progress(const ImportEvent& event, std::string_view phase);
std::string diskFull(const ImportReport& report);
std::string recovered(const std::optional<std::string>& kept);
std::string recoveredBesideNewData(std::string_view backup, const std::optional<std::string>& kept);

// "0 MB", "不到 1 MB", whole MB below 1 GiB, GB with one decimal from 1 GiB;
// the same digits in every locale.
std::string size(std::int64_t bytes);
// The entries with n above 0 as "label n", joined with " · "; empty when none.
std::string counts(const std::vector<ImportCount>& counts, std::string_view empty = kNoRecords);
// Categories up to their first "（", in order of first appearance, repeated
// ones with " ×" and their number, joined with "、".
std::string categories(const std::vector<ImportSecret>& secrets);
// The same for a list of plain names, each name standing for its category.
std::string categories(const std::vector<std::string>& names);

}  // namespace larkspire::import::ImportText
