#include "update/update_state.h"

#include "platform/json.h"
#include "platform/private_file.h"
#include "update/json_rules.h"
#include "update/private_write.h"
#include "update/record_json.h"
#include "update/update_log.h"

namespace larkspire::update {

using platform::Json;

namespace {

constexpr std::size_t kMaxStateBytes = std::size_t{4} * 1024 * 1024;

// Optional members may be missing or null; present, they must have their type.
template <class F>
bool readOptional(const Json& object, const char* key, F&& read) {
    const Json* value = platform::jsonMember(object, key);
    if (!value || value->is_null())
        return true;
    return read(*value);
}

}  // namespace

std::string UpdateState::encode() const {
    Json object = Json::object();
    Json seqObject = Json::object();
    for (const auto& [channel, number] : seq)
        seqObject[channel] = number;
    object["seq"] = std::move(seqObject);
    if (lastCheck)
        object["lastCheck"] = lastCheck->secondsSince1970;
    if (lastResult)
        object["lastResult"] = *lastResult;
    if (skipped)
        object["skipped"] = *skipped;
    object["failed"] = failed;
    return encodeRecordJson(object);
}

std::optional<UpdateState> UpdateState::decode(std::string_view bytes) {
    const auto document = platform::parseJson(bytes);
    if (!document || !document->is_object())
        return std::nullopt;
    UpdateState state;

    const Json* seqValue = platform::jsonMember(*document, "seq");
    if (!seqValue || !seqValue->is_object())
        return std::nullopt;
    for (auto it = seqValue->begin(); it != seqValue->end(); ++it) {
        const auto number = wholeNumberInRange(it.value(), INT64_MIN, INT64_MAX);
        if (!number)
            return std::nullopt;
        state.seq[it.key()] = *number;
    }

    const Json* failedValue = platform::jsonMember(*document, "failed");
    if (!failedValue || !failedValue->is_array())
        return std::nullopt;
    for (const Json& entry : *failedValue) {
        if (!entry.is_string())
            return std::nullopt;
        state.failed.push_back(entry.get<std::string>());
    }

    const bool ok = readOptional(*document, "lastCheck",
                                 [&](const Json& v) {
                                     const auto seconds = finiteNumber(v);
                                     if (seconds)
                                         state.lastCheck = Date{*seconds};
                                     return seconds.has_value();
                                 }) &&
                    readOptional(*document, "lastResult",
                                 [&](const Json& v) {
                                     if (v.is_string())
                                         state.lastResult = v.get<std::string>();
                                     return v.is_string();
                                 }) &&
                    readOptional(*document, "skipped", [&](const Json& v) {
                        if (v.is_string())
                            state.skipped = v.get<std::string>();
                        return v.is_string();
                    });
    if (!ok)
        return std::nullopt;
    return state;
}

UpdateState UpdateState::load(const std::filesystem::path& dir) {
    // The failed list and the skipped version steer what is offered: only a
    // file of ours, in a folder only we can change, counts.
    auto folder = platform::openPrivateFolder(dir, platform::MissingFolder::Fail);
    if (!folder)
        return {};
    const std::filesystem::path file = dir / "state.json";
    auto bytes = platform::readOwnFileAt(folder->get(), file, kMaxStateBytes);
    if (!bytes) {
        if (bytes.error().code == 0)
            UpdateLog::log("不采用 " + file.string() + "：" + bytes.error().message);
        return {};
    }
    return decode(*bytes).value_or(UpdateState{});
}

void UpdateState::save(const std::filesystem::path& dir) const {
    // The application and the update helper's markFailed both write this file,
    // but never at the same time: the helper writes it only once the application
    // has exited. So each writer saves its own whole copy without re-reading.
    if (!writePrivateAtomically(encode(), dir / "state.json")) {
        UpdateLog::log("无法保存更新状态文件 " + (dir / "state.json").string());
    }
}

}  // namespace larkspire::update
