/*
 * Turns the install plan, the trial record and the rollback result into JSON and back. Encoding
 * fills an object key by key and leaves out optional fields that are empty. Decoding parses the
 * bytes into an object and passes it to one Reader, whose calls share a single success flag that
 * is tested after the last field, so a record comes back whole or not at all. The keys are written
 * out separately in encode and decode, and a field survives the round trip only while both use the
 * same key and a matching type.
 */
#include "update_helper/update_records.h"

#include <limits>

#include "platform/json.h"
#include "update/json_rules.h"
#include "update/record_json.h"

namespace larkspire::update_helper {

using platform::Json;

namespace {

// Reads the fields of one record; the first field that does not fit fails the
// whole record.
class Reader {
  public:
    // Keeps a reference, not a copy, so the object must outlive the reader; the decoders hold it
    // in a local variable for that reason.
    explicit Reader(const Json& object) : object_(object) {}
    bool ok() const { return ok_; }

    // The type of out picks the rule: a plain member must be present, while a std::optional one
    // may be missing or null. The flag and integer pairs work the same way, so making a member
    // optional in the record also relaxes its decoding.
    void text(const char* key, std::string& out) {
        if (const Json* v = required(key)) {
            if (v->is_string())
                out = v->get<std::string>();
            else
                ok_ = false;
        }
    }
    // Being optional excuses only absence: a value of the wrong type still fails the record.
    void text(const char* key, std::optional<std::string>& out) {
        if (const Json* v = optional(key)) {
            if (v->is_string())
                out = v->get<std::string>();
            else
                ok_ = false;
        }
    }
    // Appends to out, which is expected to start empty. For ["a", 3] the "a" is already stored
    // when the 3 fails the record; that does no harm, as decode then drops the whole record.
    void texts(const char* key, std::vector<std::string>& out) {
        if (const Json* v = required(key)) {
            if (!v->is_array()) {
                ok_ = false;
                return;
            }
            for (const Json& element : *v) {
                if (!element.is_string()) {
                    ok_ = false;
                    return;
                }
                out.push_back(element.get<std::string>());
            }
        }
    }
    void flag(const char* key, bool& out) {
        if (const Json* v = required(key)) {
            if (v->is_boolean())
                out = v->get<bool>();
            else
                ok_ = false;
        }
    }
    void flag(const char* key, std::optional<bool>& out) {
        if (const Json* v = optional(key)) {
            if (v->is_boolean())
                out = v->get<bool>();
            else
                ok_ = false;
        }
    }
    template <class Int>
    void integer(const char* key, Int& out) {
        if (const Json* v = required(key))
            store(*v, out);
    }
    // Read into a temporary first, because store leaves it at 0 on failure and out must not end up
    // holding a 0 that was never in the file.
    template <class Int>
    void integer(const char* key, std::optional<Int>& out) {
        if (const Json* v = optional(key)) {
            Int value{};
            store(*v, value);
            if (ok_)
                out = value;
        }
    }
    void number(const char* key, double& out) {
        if (const Json* v = required(key)) {
            if (auto n = update::finiteNumber(*v))
                out = *n;
            else
                ok_ = false;
        }
    }
    // When the number is missing or unfit, out becomes 0 seconds, the start of 1970. That date
    // stays inside decode, since ok_ is false by then.
    void date(const char* key, Date& out) {
        double seconds = 0;
        number(key, seconds);
        out = Date{seconds};
    }

  private:
    // An explicit null counts as missing. After an earlier failure this returns null even for a
    // good field, so the remaining reads do nothing.
    const Json* required(const char* key) {
        const Json* v = platform::jsonMember(object_, key);
        if (!v || v->is_null()) {
            ok_ = false;
            return nullptr;
        }
        return ok_ ? v : nullptr;
    }
    // A missing key leaves ok_ alone, so out keeps its empty default.
    const Json* optional(const char* key) {
        const Json* v = platform::jsonMember(object_, key);
        if (!v || v->is_null() || !ok_)
            return nullptr;
        return v;
    }
    // The limits come from the member's own type, so the cast cannot cut anything off: for a
    // 32-bit member, 2147483648 fails the record instead of wrapping to a negative number.
    template <class Int>
    void store(const Json& v, Int& out) {
        const auto value = update::wholeNumberInRange(v, std::numeric_limits<Int>::min(),
                                                      std::numeric_limits<Int>::max());
        if (value)
            out = static_cast<Int>(*value);
        else
            ok_ = false;
    }

    const Json& object_;
    // Goes from true to false and not back, so one test after the last field covers them all.
    bool ok_ = true;
};

// Tests whether a value is present, not what it is: an optional<bool> holding false is written as
// false, and only an empty one leaves its key out.
template <class T>
void put(Json& object, const char* key, const std::optional<T>& value) {
    if (value)
        object[key] = *value;
}

// Valid JSON that is not an object, such as [] or 3, is refused here, because the reader looks
// fields up by name.
std::optional<Json> parseObject(std::string_view bytes) {
    auto document = platform::parseJson(bytes);
    if (!document || !document->is_object())
        return std::nullopt;
    return document;
}

}  // namespace

std::string InstallPlan::encode() const {
    Json o = Json::object();
    o["appPath"] = appPath;
    put(o, "stagedPath", stagedPath);
    o["fromVersion"] = fromVersion;
    o["toVersion"] = toVersion;
    o["appPID"] = appPID;
    o["relaunch"] = relaunch;
    o["deadline"] = deadline;
    // Written even when empty, since decode fails a plan without this key.
    o["launchArgs"] = launchArgs;
    put(o, "logPath", logPath);
    put(o, "reason", reason);
    put(o, "pinnedTeam", pinnedTeam);
    put(o, "minMacOS", minMacOS);
    return update::encodeRecordJson(o);
}

std::optional<InstallPlan> InstallPlan::decode(std::string_view bytes) {
    const auto object = parseObject(bytes);
    if (!object)
        return std::nullopt;
    // Optional fields that the JSON lacks keep the values this object starts with. Keys that no
    // call below asks for are ignored.
    InstallPlan plan;
    Reader r(*object);
    r.text("appPath", plan.appPath);
    r.text("stagedPath", plan.stagedPath);
    r.text("fromVersion", plan.fromVersion);
    r.text("toVersion", plan.toVersion);
    r.integer("appPID", plan.appPID);
    r.flag("relaunch", plan.relaunch);
    r.number("deadline", plan.deadline);
    r.texts("launchArgs", plan.launchArgs);
    r.text("logPath", plan.logPath);
    r.text("reason", plan.reason);
    r.text("pinnedTeam", plan.pinnedTeam);
    r.text("minMacOS", plan.minMacOS);
    // The one place where failures surface. A read added after this test would go unchecked.
    if (!r.ok())
        return std::nullopt;
    return plan;
}

std::string TrialRecord::encode() const {
    Json o = Json::object();
    o["fromVersion"] = fromVersion;
    o["toVersion"] = toVersion;
    o["appPath"] = appPath;
    o["backupPath"] = backupPath;
    o["snapshotFiles"] = snapshotFiles;
    put(o, "helperPID", helperPID);
    // Stored as a plain number of seconds, fractions included, which Reader::date turns back into
    // a Date.
    o["started"] = started.secondsSince1970;
    o["launches"] = launches;
    put(o, "appPID", appPID);
    put(o, "backendPID", backendPID);
    o["healthy"] = healthy;
    o["quitByUser"] = quitByUser;
    o["deadline"] = deadline;
    o["launchArgs"] = launchArgs;
    put(o, "snapshotDir", snapshotDir);
    // This field and the ones after it are optional, so a trial with no rollback under way can
    // leave them out and still decode.
    put(o, "rollingBack", rollingBack);
    put(o, "rollbackFailed", rollbackFailed);
    put(o, "rollbackReason", rollbackReason);
    put(o, "dataRestored", dataRestored);
    return update::encodeRecordJson(o);
}

std::optional<TrialRecord> TrialRecord::decode(std::string_view bytes) {
    const auto object = parseObject(bytes);
    if (!object)
        return std::nullopt;
    TrialRecord trial;
    Reader r(*object);
    r.text("fromVersion", trial.fromVersion);
    r.text("toVersion", trial.toVersion);
    r.text("appPath", trial.appPath);
    r.text("backupPath", trial.backupPath);
    r.texts("snapshotFiles", trial.snapshotFiles);
    // A trial without this PID is still valid, and the same goes for appPID and backendPID; a PID
    // outside the member's range fails the whole record.
    r.integer("helperPID", trial.helperPID);
    r.date("started", trial.started);
    r.integer("launches", trial.launches);
    r.integer("appPID", trial.appPID);
    r.integer("backendPID", trial.backendPID);
    r.flag("healthy", trial.healthy);
    r.flag("quitByUser", trial.quitByUser);
    r.number("deadline", trial.deadline);
    r.texts("launchArgs", trial.launchArgs);
    r.text("snapshotDir", trial.snapshotDir);
    r.flag("rollingBack", trial.rollingBack);
    r.flag("rollbackFailed", trial.rollbackFailed);
    r.text("rollbackReason", trial.rollbackReason);
    // Empty when the key is missing, which stays distinct from a stored false.
    r.flag("dataRestored", trial.dataRestored);
    if (!r.ok())
        return std::nullopt;
    return trial;
}

std::string RolledBack::encode() const {
    Json o = Json::object();
    o["fromVersion"] = fromVersion;
    o["toVersion"] = toVersion;
    o["reason"] = reason;
    // A plain bool here, unlike the optional of the same name in TrialRecord: a rollback result
    // has to say whether the data was restored, and decode refuses one that does not.
    o["dataRestored"] = dataRestored;
    o["at"] = at.secondsSince1970;
    put(o, "appRestored", appRestored);
    put(o, "notInstalled", notInstalled);
    put(o, "snapshotPath", snapshotPath);
    put(o, "previousApp", previousApp);
    return update::encodeRecordJson(o);
}

std::optional<RolledBack> RolledBack::decode(std::string_view bytes) {
    const auto object = parseObject(bytes);
    if (!object)
        return std::nullopt;
    RolledBack record;
    Reader r(*object);
    r.text("fromVersion", record.fromVersion);
    r.text("toVersion", record.toVersion);
    r.text("reason", record.reason);
    r.flag("dataRestored", record.dataRestored);
    r.date("at", record.at);
    // From here on the fields are optional, so a result without them decodes, and its reader must
    // allow for empty values.
    r.flag("appRestored", record.appRestored);
    r.flag("notInstalled", record.notInstalled);
    r.text("snapshotPath", record.snapshotPath);
    r.text("previousApp", record.previousApp);
    if (!r.ok())
        return std::nullopt;
    return record;
}

}  // namespace larkspire::update_helper
