/*
 * Turns the text of JSON lines into typed values by two routes. Event, result and recover lines
 * are looked up by their raw member names, with defaults where a member is absent or of the wrong
 * type. Records go through Fields, which converts the names first, and then through a family of
 * read overloads that call each other for nested types and give up at the first misfit. A
 * successful result keeps its raw line, so that line is parsed again when a record or list is
 * taken from it. Unreadable input gives an empty value or a failure result.
 */
#include "import/import_json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

namespace larkspire::import::ImportJSON {

using platform::Json;

// A line holding an array or a bare number gives nothing, so callers can look up members without
// testing the type again.
std::optional<Json> object(std::string_view line) {
    std::optional<Json> value = platform::parseJson(line);
    if (!value || !value->is_object())
        return std::nullopt;
    return value;
}

namespace {

// An event member read as an integer: a number's integer part (cut toward
// zero, kept within 64 bits), true and false as 1 and 0, anything else 0.
std::int64_t lenientInt(const Json& object, const char* key) {
    const Json* member = platform::jsonMember(object, key);
    if (!member)
        return 0;
    if (member->is_boolean())
        return member->get<bool>() ? 1 : 0;
    // is_number_integer is also true for unsigned numbers, so those are left to the next branch,
    // where they can be compared with the signed maximum before the cast.
    if (member->is_number_integer() && !member->is_number_unsigned())
        return member->get<std::int64_t>();
    if (member->is_number_unsigned()) {
        const auto value = member->get<std::uint64_t>();
        // 9223372036854775808 is one more than the signed maximum and becomes 9223372036854775807
        // instead of wrapping to a negative number.
        return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(value);
    }
    if (member->is_number_float()) {
        const double value = std::trunc(member->get<double>());
        // NaN is the one value unequal to itself. It would pass both range tests below, and
        // casting it to an integer is undefined.
        if (!(value == value))
            return 0;
        // 2^63 is exactly representable; everything at or beyond it is clamped.
        if (value >= 9223372036854775808.0)
            return std::numeric_limits<std::int64_t>::max();
        if (value <= -9223372036854775808.0)
            return std::numeric_limits<std::int64_t>::min();
        // The value is now within range, so the cast is defined: 12.9 was cut to 12 and -12.9 to
        // -12.
        return static_cast<std::int64_t>(value);
    }
    return 0;
}

}  // namespace

std::optional<ImportEvent> event(std::string_view line) {
    std::optional<Json> value = object(line);
    if (!value)
        return std::nullopt;
    const Json* kind = platform::jsonMember(*value, "event");
    if (!kind || !kind->is_string())
        return std::nullopt;
    // The reference points into value, which lives until the function returns. get_ref throws on a
    // type mismatch, hence the string test before it.
    const std::string& name = kind->get_ref<const std::string&>();
    if (name == "phase") {
        const Json* text = platform::jsonMember(*value, "text");
        // A phase without readable text is still an event, with an empty text.
        return ImportEvent::phase(text && text->is_string() ? text->get<std::string>()
                                                            : std::string());
    }
    if (name == "progress") {
        // A missing or unreadable number becomes 0 and does not drop the event. The names are
        // matched unconverted here, so "filesTotal" would not be found.
        return ImportEvent::progress(lenientInt(*value, "done"), lenientInt(*value, "total"),
                                     lenientInt(*value, "files"),
                                     lenientInt(*value, "files_total"));
    }
    return std::nullopt;
}

ImportResult result(std::string_view line) {
    std::optional<Json> value = object(line);
    if (!value)
        return ImportResult::failure("internal", kNoResultMessage);
    const Json* ok = platform::jsonMember(*value, "ok");
    // Only a JSON boolean counts: "ok": 1 or "ok": "true" is treated as no answer.
    if (!ok || !ok->is_boolean())
        return ImportResult::failure("internal", kNoResultMessage);
    // The line is kept as bytes, the form that decode and candidates take.
    if (ok->get<bool>())
        return ImportResult::success(std::string(line));
    const Json* code = platform::jsonMember(*value, "error");
    const Json* message = platform::jsonMember(*value, "message");
    // Each part falls back on its own: {"ok": false, "error": "busy"} gives the code "busy" with
    // kFailedMessage.
    return ImportResult::failure(
        code && code->is_string() ? code->get<std::string>() : std::string("internal"),
        message && message->is_string() ? message->get<std::string>()
                                        : std::string(kFailedMessage));
}

// Splits the part between the outer underscores into pieces, lowers each piece and raises the
// first letter of each but the first. "_db_bytes_" has the core "db_bytes", gives "dbBytes" and
// comes out as "_dbBytes_".
std::string convertFromSnakeCase(std::string_view name) {
    const std::size_t first = name.find_first_not_of('_');
    // An empty name, or one made only of underscores, has no core to convert.
    if (first == std::string_view::npos)
        return std::string(name);
    const std::size_t last = name.find_last_not_of('_');
    const std::string_view core = name.substr(first, last - first + 1);
    // Returning before any case change keeps "dbBytes" intact; the loop below would lower it to
    // "dbbytes".
    if (core.find('_') == std::string_view::npos)
        return std::string(name);

    // Only ASCII letters change, whatever the locale, so the bytes of a multi-byte UTF-8 character
    // pass through untouched.
    auto lower = [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    auto upper = [](char c) {
        return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    };
    std::string out(name.substr(0, first));
    bool firstPiece = true;
    std::size_t start = 0;
    while (start <= core.size()) {
        std::size_t end = core.find('_', start);
        if (end == std::string_view::npos)
            end = core.size();
        const std::string_view piece = core.substr(start, end - start);
        // Doubled underscores give an empty piece, which is skipped: "a__b" becomes "aB".
        if (!piece.empty()) {
            for (std::size_t i = 0; i < piece.size(); ++i) {
                out += (i == 0 && !firstPiece) ? upper(piece[i]) : lower(piece[i]);
            }
            firstPiece = false;
        }
        // After the last piece end is core.size(), so start passes it and the loop ends.
        start = end + 1;
    }
    out += name.substr(last + 1);
    return out;
}

namespace {

// A JSON object seen through converted member names. Two members that convert
// to the same name make the object unreadable: which one was meant is unknown.
class Fields {
  public:
    // Stores pointers into value instead of copies, so value must outlive the Fields and stay
    // unchanged.
    static std::optional<Fields> of(const Json& value) {
        if (!value.is_object())
            return std::nullopt;
        Fields fields;
        for (auto it = value.begin(); it != value.end(); ++it) {
            // emplace refuses a key already present: "db_bytes" and "dbBytes" in one object both
            // convert to "dbBytes", and the object is rejected.
            if (!fields.members_.emplace(convertFromSnakeCase(it.key()), &it.value()).second)
                return std::nullopt;
        }
        return fields;
    }
    // A null member is reported as absent, so it fails a required field and leaves an optional one
    // empty.
    const Json* find(const char* name) const {
        auto it = members_.find(name);
        return it == members_.end() || it->second->is_null() ? nullptr : it->second;
    }

  private:
    // The transparent comparator lets find compare a const char* without building a string.
    std::map<std::string, const Json*, std::less<>> members_;
};

// Each reader fills its value from the JSON value and answers false when it
// does not fit; the caller then drops the whole record.
bool read(const Json& json, std::string& out) {
    if (!json.is_string())
        return false;
    out = json.get<std::string>();
    return true;
}

bool read(const Json& json, bool& out) {
    if (!json.is_boolean())
        return false;
    out = json.get<bool>();
    return true;
}

// An integer field takes an integer number that fits in 64 bits; a number
// written with a fraction part of zero (5.0) is that integer, 12.5 is not.
bool read(const Json& json, std::int64_t& out) {
    std::optional<std::int64_t> value = platform::jsonWholeNumber(json);
    if (!value)
        return false;
    out = *value;
    return true;
}

// These declarations must come before the template bodies that call read. The record types live in
// an outer namespace, so argument-dependent lookup would not find overloads declared later in this
// one.
template <class T>
bool read(const Json& json, std::vector<T>& out);
bool read(const Json& json, ImportCount& out);
bool read(const Json& json, ImportSecret& out);
bool read(const Json& json, ImportCandidate& out);
bool read(const Json& json, ImportReport::Source& out);
bool read(const Json& json, ImportReport::Reason& out);
bool read(const Json& json, ImportReport::Target& out);
bool read(const Json& json, ImportReport::Files& out);
bool read(const Json& json, ImportReport::Disk& out);
bool read(const Json& json, ImportReport& out);
bool read(const Json& json, ImportRecord& out);

template <class T>
bool read(const Json& json, std::vector<T>& out) {
    if (!json.is_array())
        return false;
    // Elements are gathered in a local vector, so out stays unchanged when one does not fit. An
    // empty array is valid and gives an empty vector.
    std::vector<T> values;
    values.reserve(json.size());
    for (const Json& element : json) {
        T value{};
        if (!read(element, value))
            return false;
        values.push_back(std::move(value));
    }
    out = std::move(values);
    return true;
}

template <class T>
bool requiredField(const Fields& fields, const char* name, T& out) {
    const Json* member = fields.find(name);
    return member && read(*member, out);
}

// Absent or null succeeds with an empty optional, while a present value of the wrong type fails.
// "kept_model": null is accepted, but "kept_model": "yes" rejects the record.
template <class T>
bool optionalField(const Fields& fields, const char* name, std::optional<T>& out) {
    const Json* member = fields.find(name);
    if (!member) {
        out.reset();
        return true;
    }
    T value{};
    if (!read(*member, value))
        return false;
    out = std::move(value);
    return true;
}

// The chain tests f before using it and stops at the first misfit, which can leave out partly
// filled. Callers must discard out when the answer is false. The record readers below follow the
// same pattern.
bool read(const Json& json, ImportCount& out) {
    auto f = Fields::of(json);
    return f && requiredField(*f, "label", out.label) && requiredField(*f, "n", out.n);
}

bool read(const Json& json, ImportSecret& out) {
    auto f = Fields::of(json);
    return f && requiredField(*f, "name", out.name) && requiredField(*f, "category", out.category);
}

// Names are given in converted form, so "db_bytes" in the text is asked for as "dbBytes".
bool read(const Json& json, ImportCandidate& out) {
    auto f = Fields::of(json);
    return f && requiredField(*f, "path", out.path) && requiredField(*f, "shown", out.shown) &&
           requiredField(*f, "modified", out.modified) &&
           requiredField(*f, "dbBytes", out.dbBytes) &&
           optionalField(*f, "dataShown", out.dataShown) &&
           optionalField(*f, "protected", out.isProtected);
}

bool read(const Json& json, ImportReport::Source& out) {
    auto f = Fields::of(json);
    return f && requiredField(*f, "path", out.path) && requiredField(*f, "shown", out.shown) &&
           requiredField(*f, "dataShown", out.dataShown) && requiredField(*f, "via", out.via);
}

bool read(const Json& json, ImportReport::Reason& out) {
    auto f = Fields::of(json);
    return f && requiredField(*f, "kind", out.kind) && requiredField(*f, "text", out.text);
}

// "secrets" here is an optional list of plain strings, unlike the required list of name and
// category objects in the report itself.
bool read(const Json& json, ImportReport::Target& out) {
    auto f = Fields::of(json);
    return f && requiredField(*f, "path", out.path) && requiredField(*f, "hasData", out.hasData) &&
           requiredField(*f, "counts", out.counts) && optionalField(*f, "secrets", out.secrets);
}

bool read(const Json& json, ImportReport::Files& out) {
    auto f = Fields::of(json);
    return f && requiredField(*f, "count", out.count) && requiredField(*f, "bytes", out.bytes) &&
           requiredField(*f, "cacheBytes", out.cacheBytes) &&
           requiredField(*f, "dbBytes", out.dbBytes);
}

bool read(const Json& json, ImportReport::Disk& out) {
    auto f = Fields::of(json);
    return f && requiredField(*f, "free", out.free) && requiredField(*f, "need", out.need) &&
           requiredField(*f, "enough", out.enough) &&
           requiredField(*f, "enoughWithoutCache", out.enoughWithoutCache);
}

// A misfit in any nested part makes the whole report fail. Members that no reader asks for are
// ignored, unless two names collide after conversion.
bool read(const Json& json, ImportReport& out) {
    auto f = Fields::of(json);
    return f && requiredField(*f, "source", out.source) &&
           requiredField(*f, "blocked", out.blocked) && requiredField(*f, "reasons", out.reasons) &&
           requiredField(*f, "howToStop", out.howToStop) &&
           requiredField(*f, "target", out.target) && requiredField(*f, "settings", out.settings) &&
           requiredField(*f, "secrets", out.secrets) && requiredField(*f, "files", out.files) &&
           requiredField(*f, "disk", out.disk) && requiredField(*f, "counts", out.counts) &&
           requiredField(*f, "warnings", out.warnings);
}

// backup, keptSecrets and keptModel may be absent; a record lacking any other member is refused.
bool read(const Json& json, ImportRecord& out) {
    auto f = Fields::of(json);
    return f && requiredField(*f, "source", out.source) &&
           requiredField(*f, "counts", out.counts) && requiredField(*f, "settings", out.settings) &&
           requiredField(*f, "secretsImported", out.secretsImported) &&
           requiredField(*f, "secrets", out.secrets) &&
           requiredField(*f, "warnings", out.warnings) && optionalField(*f, "backup", out.backup) &&
           requiredField(*f, "paused", out.paused) &&
           optionalField(*f, "keptSecrets", out.keptSecrets) &&
           optionalField(*f, "keptModel", out.keptModel);
}

}  // namespace

// Parses the text and fills a local value, so a partly read record never reaches the caller.
template <class T>
std::optional<T> decode(std::string_view bytes) {
    std::optional<Json> json = platform::parseJson(bytes);
    if (!json)
        return std::nullopt;
    T value{};
    if (!read(*json, value))
        return std::nullopt;
    return value;
}

// The template body is visible only in this source file, so decoding another type from elsewhere
// needs its own instantiation here, or linking fails.
template std::optional<ImportCount> decode<ImportCount>(std::string_view);
template std::optional<ImportSecret> decode<ImportSecret>(std::string_view);
template std::optional<ImportCandidate> decode<ImportCandidate>(std::string_view);
template std::optional<std::vector<ImportCandidate>> decode<std::vector<ImportCandidate>>(
    std::string_view);
template std::optional<ImportReport> decode<ImportReport>(std::string_view);
template std::optional<ImportRecord> decode<ImportRecord>(std::string_view);

// Takes the list from inside an answer object, whereas decode for a candidate vector expects the
// array at the top level. An unreadable answer and an empty list look the same to the caller.
std::vector<ImportCandidate> candidates(std::string_view answer) {
    std::optional<Json> json = object(answer);
    if (!json)
        return {};
    const Json* list = platform::jsonMember(*json, "candidates");
    if (!list || !list->is_array())
        return {};
    std::vector<ImportCandidate> out;
    if (!read(*list, out))
        return {};
    return out;
}

RecoverAnswer recoverAnswer(std::string_view answer) {
    std::optional<Json> json = object(answer);
    // An unreadable answer is treated as an object without members, which ends in Kind::nothing.
    // The named empty object keeps the reference below valid until the function returns.
    const Json empty = Json::object();
    const Json& members = json ? *json : empty;
    // Only a literal true counts; a missing member, 1 or "true" is read as false.
    auto isTrue = [&](const char* key) {
        const Json* member = platform::jsonMember(members, key);
        return member && member->is_boolean() && member->get<bool>();
    };
    auto text = [&](const char* key) -> std::optional<std::string> {
        const Json* member = platform::jsonMember(members, key);
        if (member && member->is_string())
            return member->get<std::string>();
        return std::nullopt;
    };
    RecoverAnswer out;
    // Without "recovered" the other members are not looked at, so a "conflict" on its own changes
    // nothing.
    if (!isTrue("recovered"))
        return out;
    out.keptShown = text("kept_shown");
    if (isTrue("conflict")) {
        out.kind = RecoverAnswer::Kind::recoveredBesideNewData;
        // A missing backup text becomes an empty string, while a missing kept_shown stays an empty
        // optional.
        out.backupShown = text("backup_shown").value_or("");
    } else {
        out.kind = RecoverAnswer::Kind::recovered;
    }
    return out;
}

}  // namespace larkspire::import::ImportJSON
