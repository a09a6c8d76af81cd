// The import's dialog sequence as a pure value: the current step, what the user
// has chosen so far, and how each dialog answer or command result moves it on.
// No user interface, no command, no file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "import/import_records.h"

namespace larkspire::import {

// Holds one current step and the few facts that outlive it. The owner carries out what the step
// asks for, then passes the outcome to handle(), which answers with the next step. Steps and
// events carry their own copies of their data, so a step can be read without the event that led to
// it.
class ImportFlow {
  public:
    // The steps, in the order of the design's table.
    struct Choose {
        std::vector<ImportCandidate> candidates;
        bool operator==(const Choose&) const = default;
    };
    struct Inspecting {
        std::string path;
        bool operator==(const Inspecting&) const = default;
    };
    // Left by Recheck, which leads back to Inspecting, or by Cancel.
    struct Blocked {
        ImportReport report;
        bool operator==(const Blocked&) const = default;
    };
    struct Failed {
        std::string message;
        // Comes from canPickAgain() when the inspection failed, and is false when the disk is too
        // full.
        bool canPickAgain = false;
        bool operator==(const Failed&) const = default;
    };
    struct Review {
        ImportReport report;
        bool operator==(const Review&) const = default;
    };
    // Reached only when the report says the target already has data; otherwise Review goes
    // straight on to the secrets question or the run.
    struct ConfirmReplace {
        ImportReport report;
        bool operator==(const ConfirmReplace&) const = default;
    };
    struct AskSecrets {
        ImportReport report;
        bool operator==(const AskSecrets&) const = default;
    };
    // Left only by Done or Cancel, since no event stands for a failed run.
    struct Running {
        ImportRequest request;
        bool operator==(const Running&) const = default;
    };
    struct Welcome {
        bool operator==(const Welcome&) const = default;
    };
    struct Detecting {
        bool operator==(const Detecting&) const = default;
    };
    struct PickFolder {
        bool operator==(const PickFolder&) const = default;
    };
    struct Finished {
        bool operator==(const Finished&) const = default;
    };
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    using Step = std::variant<Choose,
                              Inspecting,
                              Blocked,
                              Failed,
                              Review,
                              ConfirmReplace,
                              AskSecrets,
                              Running,
                              Welcome,
                              Detecting,
                              PickFolder,
                              Finished,
                              Cancelled>;

    // The events: dialog answers and command results.
    struct Detected {
        std::vector<ImportCandidate> candidates;
        bool operator==(const Detected&) const = default;
    };
    // Means something only in Choose, while Picked is accepted in PickFolder and in a Failed step
    // that allows another pick. All three routes store the path as the source.
    struct Candidate {
        std::string path;
        bool operator==(const Candidate&) const = default;
    };
    struct Picked {
        std::string path;
        bool operator==(const Picked&) const = default;
    };
    struct Inspected {
        ImportReport report;
        bool operator==(const Inspected&) const = default;
    };
    // The message becomes the text of the Failed step, and the code decides whether another folder
    // may be picked.
    struct InspectFailed {
        ImportFailure failure;
        bool operator==(const InspectFailed&) const = default;
    };
    struct Replace {
        bool answer = false;
        bool operator==(const Replace&) const = default;
    };
    struct Secrets {
        bool answer = false;
        bool operator==(const Secrets&) const = default;
    };
    struct Begin {
        bool operator==(const Begin&) const = default;
    };
    struct ImportChosen {
        bool operator==(const ImportChosen&) const = default;
    };
    struct StartFresh {
        bool operator==(const StartFresh&) const = default;
    };
    struct PickOther {
        bool operator==(const PickOther&) const = default;
    };
    struct Recheck {
        bool operator==(const Recheck&) const = default;
    };
    struct Confirm {
        bool operator==(const Confirm&) const = default;
    };
    struct Done {
        bool operator==(const Done&) const = default;
    };
    // The one event accepted in every step.
    struct Cancel {
        bool operator==(const Cancel&) const = default;
    };
    using Event = std::variant<Detected,
                               Candidate,
                               Picked,
                               Inspected,
                               InspectFailed,
                               Replace,
                               Secrets,
                               Begin,
                               ImportChosen,
                               StartFresh,
                               PickOther,
                               Recheck,
                               Confirm,
                               Done,
                               Cancel>;

    // What to do once a preparation has succeeded.
    enum class Next { proceed, discard, leave };

    explicit ImportFlow(bool firstRun);

    // Moves the flow by the event and returns the new step (the unchanged one
    // when the event means nothing in the current step).
    const Step& handle(const Event& event);

    bool firstRun() const { return firstRun_; }
    const Step& step() const { return step_; }
    const std::optional<std::string>& source() const { return source_; }
    const std::optional<ImportReport>& report() const { return report_; }
    bool replacing() const { return replacing_; }

    // The failure codes after which the user may pick another folder.
    static bool canPickAgain(std::string_view code);
    // Reads neither the step nor any other member, so the caller has to supply both flags and act
    // on the answer itself.
    static Next afterPrepare(bool cancelled, bool quitting);
    static std::vector<std::string> prepareArguments(
        const ImportRequest& request,
        const std::filesystem::path& target,
        const std::optional<std::filesystem::path>& envTemplate,
        std::optional<int> ownPort);

    // Compares the current step with its contents and the remembered values too, so two flows in
    // the same kind of step can still differ. A field added to the class joins the comparison
    // automatically.
    bool operator==(const ImportFlow&) const = default;

  private:
    Step afterConfirm(const ImportReport& report) const;

    bool firstRun_;
    // Decides which events count; handle() ignores an event that the current step does not expect.
    Step step_;
    // Empty until a candidate or folder is taken, then overwritten by each later pick.
    std::optional<std::string> source_;
    // Set by each successful inspection, blocked or not, and left alone by a failed one. It can
    // lag behind source_: if A is blocked, its recheck fails with "not_found" and B is picked,
    // this still holds the report on A until B has been inspected.
    std::optional<ImportReport> report_;
    // Stays false when the target has no data, because the question is then never asked. Its value
    // is copied into the request when Running is built.
    bool replacing_ = false;
};

}  // namespace larkspire::import
