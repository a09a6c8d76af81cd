// Where the installed application may be replaced, and the names of the bundles
// an update keeps beside it: the staged copy of a new version, the previous
// version during a trial run, and leftovers of earlier updates.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspire::update {

class UpdatePlacement {
  public:
    enum class Kind { notWritable, ok, translocated };

    static constexpr std::string_view appName = "Larkspire.app";
    static constexpr std::string_view backupName = ".Larkspire-previous.app";
    // ".Larkspire-" + version + "-update.app".
    static std::string stagingName(std::string_view version);

    static UpdatePlacement ok() { return UpdatePlacement(Kind::ok, {}); }
    static UpdatePlacement translocated() { return UpdatePlacement(Kind::translocated, {}); }
    static UpdatePlacement notWritable(std::string reason) {
        return UpdatePlacement(Kind::notWritable, std::move(reason));
    }

    // The placement of app (the running application's bundle when not given).
    static UpdatePlacement check();
    static UpdatePlacement check(const std::filesystem::path& app);

    // The bundles beside next that earlier updates left behind, in listing order;
    // trialBackup is the backupPath of the current trial record, when there is
    // one (its bundle is kept). Only lists; the caller removes them.
    static std::vector<std::filesystem::path> leftovers(
        const std::filesystem::path& next,
        const std::optional<std::filesystem::path>& trialBackup);
    // The same for a trial record (any type with a backupPath text).
    template <class Trial>
    static std::vector<std::filesystem::path> leftovers(const std::filesystem::path& next,
                                                        const std::optional<Trial>& trial) {
        std::optional<std::filesystem::path> backup;
        if (trial)
            backup = std::filesystem::path(trial->backupPath);
        return leftovers(next, backup);
    }

    Kind kind() const { return kind_; }
    const std::string& reason() const { return reason_; }  // notWritable
    bool operator==(const UpdatePlacement&) const = default;

  private:
    UpdatePlacement(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}

    Kind kind_;
    std::string reason_;
};

}  // namespace larkspire::update
