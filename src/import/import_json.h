// Reading the import program's output: one JSON value per line, any number of
// event lines while it works, then one answer line. Event lines are read
// leniently by their exact member names; records are decoded strictly and
// whole, with member names converted from snake_case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/import_records.h"
#include "platform/json.h"

namespace larkspire::import::ImportJSON {

// The failure texts of an unreadable answer.
inline constexpr const char* kNoResultMessage =
    "导入程序没有给出结果，原来的数据没有改动。请导出诊断信息联系我们。";
inline constexpr const char* kFailedMessage = "导入失败，原来的数据没有改动。";

// The line parsed as one JSON text whose top-level value is an object.
std::optional<platform::Json> object(std::string_view line);

// A "phase" or "progress" event line; nothing for every other line.
std::optional<ImportEvent> event(std::string_view line);

// The answer line: success with the line's bytes when "ok" is true, else the
// failure it names (or "internal" when the line is no answer at all).
ImportResult result(std::string_view line);

// A JSON member name converted from snake_case: "db_bytes" → "dbBytes"; a name
// without an inner underscore stays as it is; leading and trailing underscores
// are kept.
std::string convertFromSnakeCase(std::string_view name);

// Strict, all-or-nothing decoding of a record (or a list of records) from the
// bytes of a JSON text. Nothing when any field at any depth does not fit.
template <class T>
std::optional<T> decode(std::string_view bytes);

// The candidates of a "detect" answer, in the program's order; empty when the
// answer holds no readable list (one bad candidate empties the whole list).
std::vector<ImportCandidate> candidates(std::string_view answer);

// The answer of "recover".
struct RecoverAnswer {
    enum class Kind {
        nothing,                 // no unfinished import was settled
        recovered,               // the data from before the import is back in place
        recoveredBesideNewData,  // found, but new data arrived since: both copies kept
    };
    Kind kind = Kind::nothing;
    std::string backupShown;               // recoveredBesideNewData only
    std::optional<std::string> keptShown;  // where the unfinished copy was kept
    bool operator==(const RecoverAnswer&) const = default;
};
RecoverAnswer recoverAnswer(std::string_view answer);

}  // namespace larkspire::import::ImportJSON
