// "state.json" in the update folder: the highest feed sequence number accepted
// per channel, the last check, the skipped version and the versions whose
// install failed here. The application keeps one copy in memory and saves it
// whole after each change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "update/date.h"

namespace larkspire::update {

struct UpdateState {
    std::map<std::string, std::int64_t> seq;
    std::optional<Date> lastCheck;
    std::optional<std::string> lastResult;
    std::optional<std::string> skipped;
    std::vector<std::string> failed;

    bool operator==(const UpdateState&) const = default;

    // The state in dir/"state.json"; the empty state when the file is missing,
    // unreadable or does not fit.
    static UpdateState load(const std::filesystem::path& dir);
    // Writes dir/"state.json" privately and atomically; a failed write leaves the
    // old file and is logged.
    void save(const std::filesystem::path& dir) const;

    std::string encode() const;
    static std::optional<UpdateState> decode(std::string_view bytes);
};

}  // namespace larkspire::update
