// The diagnostics export: one zip in a folder the caller names (normally the
// Downloads folder) with a summary of the application, the system and the
// backend, the backend's answers to two requests, the names of the options set
// in the advanced configuration file, the log tails, recent crash reports and a
// README. Every text taken from the machine passes through the Redactor first.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "diagnostics/redactor.h"
#include "diagnostics/system_facts.h"
#include "platform/json.h"
#include "platform/loopback_http.h"

namespace larkspire::diagnostics {

class Diagnostics {
  public:
    using Clock = std::chrono::system_clock;

    // The backend as the caller saw it, on the main thread, when it asked for
    // the export.
    struct BackendState {
        bool running = false;
        std::optional<std::int32_t> pid;
        int port = 0;
        std::optional<Clock::time_point> readySince;
        bool appNap = false;
        std::string token;
    };

    // What the summary's application section says about this build.
    struct AppInfo {
        std::string version;  // Brand::versionString()
        std::string build;    // Brand::buildString(); may be empty
        std::filesystem::path bundle = defaultBundlePath();
    };

    struct Context {
        BackendState backend;
        std::filesystem::path dataDir;
        std::filesystem::path logDir;
        std::filesystem::path crashDir = defaultCrashDirectory();
        std::vector<std::pair<std::string, std::string>> appLines;
        Clock::time_point now = Clock::now();
        AppInfo app;
        std::shared_ptr<const SystemFacts> system = linuxSystemFacts();
    };

    // An export that did not produce an archive, with the text for the user.
    struct Failure {
        std::string errorDescription;
    };
    using Result = std::variant<std::filesystem::path, Failure>;
    using Completion = std::function<void(const Result&)>;

    // The outcome of one backend request.
    struct Answer {
        long status = 0;  // HTTP status; 0 when no HTTP answer came
        std::int64_t ms = 0;
        std::optional<platform::Json> json;  // an object or array body
        std::string error;                   // empty when the transfer completed
    };
    using Answers = std::map<std::string, Answer>;

    static constexpr std::uint64_t logTailBytes = 4194304;
    static constexpr std::chrono::seconds crashMaxAge{2592000};
    static constexpr std::size_t crashMax = 10;
    static constexpr std::chrono::seconds httpTimeout{5};

    // Main thread only. Returns at once; completion runs exactly once, later,
    // on the main queue, with the saved archive or the failure. A request made
    // while an export runs makes no second archive: its completion gets the
    // running export's result, after the completions asked for before it.
    static void exportArchive(const std::filesystem::path& destination,
                              Context context,
                              Completion completion);

    // Blocking: writes the staging folder, zips it and moves the zip into the
    // destination. Any thread.
    static Result write(const std::filesystem::path& destination,
                        const Context& context,
                        const Answers& answers,
                        const Redactor& redactor);

    // The two backend requests, both at once, each with its own time-out;
    // blocking. No request is made when the backend does not run.
    static Answers fetchBackend(const BackendState& state);

    static std::string baseName(Clock::time_point time, const std::string& timeZone);
    static std::string configKeys(const std::filesystem::path& dataDir);
    static std::optional<std::string> tail(const std::filesystem::path& file,
                                           std::uint64_t maxBytes);
    static std::vector<std::filesystem::path> crashReports(const std::filesystem::path& dir,
                                                           Clock::time_point now);
    static std::string readme(const std::vector<std::string>& logs, std::size_t crashes);
    static std::string summary(const Context& context, const Answers& answers);
    static std::string backendAnswersText(const Answers& answers, const Redactor& redactor);
    static Answer answerFrom(const platform::HttpResponse& response, std::int64_t ms);
    static std::string uptimeText(std::int64_t seconds);
    // "yyyy-MM-dd HH:mm:ss Z" and friends, in the locale en_US_POSIX.
    static std::string formatTime(Clock::time_point time,
                                  const std::string& pattern,
                                  const std::string& timeZone);

    // The application bundle this executable runs from ("….app" above
    // Contents/MacOS), else the executable's folder.
    static std::filesystem::path defaultBundlePath();
    // The crash folder of the platform's crash handler.
    static std::filesystem::path defaultCrashDirectory();
    // The redactor for this user, this host and the backend's token.
    static Redactor redactorFor(const BackendState& state, const SystemFacts& system);

    // The requests of the export, in order, with their summary labels.
    static const std::vector<std::pair<std::string, std::string>>& requests();
};

}  // namespace larkspire::diagnostics
