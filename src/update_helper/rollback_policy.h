// The rule that turns a trial record into what happens next to the new
// version: keep it, keep watching, decide at its next launch, or roll it back.
// The watching update helper applies it in its loop; a self-watching
// application applies it on its own deadline timer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "update/date.h"
#include "update_helper/update_records.h"

namespace larkspire::update_helper {

struct TrialDecision {
    enum class Kind { rollback, wait, commit, deferToNextLaunch };

    Kind kind = Kind::wait;
    std::string
        reason;  // rollback only: shown in logs, the rollback plan and the rolled-back record

    static TrialDecision rollback(std::string reason) {
        return {Kind::rollback, std::move(reason)};
    }
    static TrialDecision wait() { return {Kind::wait, {}}; }
    static TrialDecision commit() { return {Kind::commit, {}}; }
    // The user quit the new version before it became ready.
    static TrialDecision deferToNextLaunch() { return {Kind::deferToNextLaunch, {}}; }

    bool operator==(const TrialDecision&) const = default;
};

namespace RollbackPolicy {

// Seconds a new version's backend gets to become ready: what every install
// plan carries, and the default of TrialRecord::deadline.
inline constexpr double deadline = 180;
// Launches without becoming healthy that a trial allows; the next one fails it.
inline constexpr std::int64_t maxLaunches = 3;

// In this order: healthy → commit; more than maxLaunches launches → rollback;
// the application gone (appAlive false; nullopt when there is no process to
// test) → deferToNextLaunch when the user quit it, else rollback; the record's
// own deadline reached since watchStart → rollback; else wait.
TrialDecision decide(const TrialRecord& trial,
                     update::Date now,
                     update::Date watchStart,
                     std::optional<bool> appAlive);

// "新版本前 3 次打开都没有正常启动": the reason when a trial ran out of launches.
std::string tooManyLaunchesReason();

}  // namespace RollbackPolicy

}  // namespace larkspire::update_helper
