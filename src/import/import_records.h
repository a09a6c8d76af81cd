// The values exchanged with the import program: what its answers decode into,
// its progress events, the failure of a command and the request the flow hands
// to the preparation. Plain values, compared member by member.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace larkspire::import {

// One record kind with its number ("自选" 3).
struct ImportCount {
    std::string label;
    std::int64_t n = 0;
    bool operator==(const ImportCount&) const = default;
};

// A stored secret, by name and category only; its value never passes through
// the application.
struct ImportSecret {
    std::string name;
    std::string category;
    bool operator==(const ImportSecret&) const = default;
};

// A terminal-edition folder that "detect" found.
struct ImportCandidate {
    std::string path;
    std::string shown;
    std::string modified;
    std::int64_t dbBytes = 0;
    std::optional<std::string> dataShown;
    // JSON member "protected": the data lies where the system may ask for
    // permission during the import. Absent counts as false.
    std::optional<bool> isProtected;
    bool operator==(const ImportCandidate&) const = default;
};

// The answer of "inspect".
struct ImportReport {
    struct Source {
        std::string path;
        std::string shown;
        std::string dataShown;
        std::string via;
        bool operator==(const Source&) const = default;
    };
    struct Reason {
        std::string kind;
        std::string text;
        bool operator==(const Reason&) const = default;
    };
    struct Target {
        std::string path;
        bool hasData = false;
        std::vector<ImportCount> counts;
        std::optional<std::vector<std::string>> secrets;
        bool operator==(const Target&) const = default;
    };
    struct Files {
        std::int64_t count = 0;
        std::int64_t bytes = 0;
        std::int64_t cacheBytes = 0;
        std::int64_t dbBytes = 0;
        bool operator==(const Files&) const = default;
    };
    struct Disk {
        std::int64_t free = 0;
        std::int64_t need = 0;
        bool enough = false;
        bool enoughWithoutCache = false;
        bool operator==(const Disk&) const = default;
    };

    Source source;
    bool blocked = false;
    std::vector<Reason> reasons;
    std::vector<std::string> howToStop;
    Target target;
    std::vector<std::string> settings;
    std::vector<ImportSecret> secrets;
    Files files;
    Disk disk;
    std::vector<ImportCount> counts;
    std::vector<std::string> warnings;
    bool operator==(const ImportReport&) const = default;
};

// The answer of "finish": what was imported.
struct ImportRecord {
    std::string source;
    std::vector<ImportCount> counts;
    std::vector<std::string> settings;
    bool secretsImported = false;
    std::vector<ImportSecret> secrets;
    std::vector<std::string> warnings;
    std::optional<std::string> backup;
    bool paused = false;
    std::optional<std::vector<std::string>> keptSecrets;
    std::optional<bool> keptModel;
    bool operator==(const ImportRecord&) const = default;
};

// A progress event of the import program: a new phase, or bytes and files
// copied so far out of all.
struct ImportEvent {
    struct Phase {
        std::string text;
        bool operator==(const Phase&) const = default;
    };
    struct Progress {
        std::int64_t done = 0;
        std::int64_t total = 0;
        std::int64_t files = 0;
        std::int64_t filesTotal = 0;
        bool operator==(const Progress&) const = default;
    };

    std::variant<Phase, Progress> value;

    static ImportEvent phase(std::string text) { return {Phase{std::move(text)}}; }
    static ImportEvent progress(std::int64_t done,
                                std::int64_t total,
                                std::int64_t files,
                                std::int64_t filesTotal) {
        return {Progress{done, total, files, filesTotal}};
    }
    const Phase* asPhase() const { return std::get_if<Phase>(&value); }
    const Progress* asProgress() const { return std::get_if<Progress>(&value); }
    bool operator==(const ImportEvent&) const = default;
};

// Why a command failed: a short machine word and the Chinese text shown to the
// user.
struct ImportFailure {
    std::string code;
    std::string message;
    bool operator==(const ImportFailure&) const = default;
};

// What the preparation runs with, once the user has answered the replace and
// secrets questions.
struct ImportRequest {
    std::string source;
    bool withSecrets = false;
    bool replacing = false;
    bool operator==(const ImportRequest&) const = default;
};

// The result of one command: the UTF-8 bytes of its answer line, or a failure.
class ImportResult {
  public:
    static ImportResult success(std::string data) { return ImportResult(std::move(data)); }
    static ImportResult failure(ImportFailure failure) { return ImportResult(std::move(failure)); }
    static ImportResult failure(std::string code, std::string message) {
        return ImportResult(ImportFailure{std::move(code), std::move(message)});
    }

    bool ok() const { return value_.index() == 0; }
    const std::string& data() const { return std::get<0>(value_); }
    const ImportFailure& failure() const { return std::get<1>(value_); }
    bool operator==(const ImportResult&) const = default;

  private:
    explicit ImportResult(std::string data) : value_(std::in_place_index<0>, std::move(data)) {}
    explicit ImportResult(ImportFailure failure)
        : value_(std::in_place_index<1>, std::move(failure)) {}
    std::variant<std::string, ImportFailure> value_;
};

}  // namespace larkspire::import
