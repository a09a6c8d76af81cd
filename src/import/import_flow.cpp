/*
 * Moves an import from one dialog or command to the next: the current step selects a visitor, and
 * the visitor tests which event arrived. It hands back a new step or nothing, and handle() stores
 * the result only after the visit. Cancel is taken before that, so it works from whatever step is
 * current. The chosen path, the last report and the replace answer live beside the step, because
 * later transitions need them after the step that produced them is gone. The static helpers at the
 * end touch no flow state.
 */
#include "import/import_flow.h"

#include "import/import_text.h"

namespace larkspire::import {

namespace {

// Merges the lambdas into one callable for std::visit, which needs a match for each alternative of
// Step. A step added to the variant without a lambda in handle() therefore fails to compile.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

ImportRequest requestFor(const ImportReport& report, bool withSecrets, bool replacing) {
    return ImportRequest{report.source.path, withSecrets, replacing};
}

}  // namespace

// Both branches are converted to Step because Welcome and Detecting have no common type for the
// conditional operator.
ImportFlow::ImportFlow(bool firstRun)
    : firstRun_(firstRun), step_(firstRun ? Step(Welcome{}) : Step(Detecting{})) {}

// Review and ConfirmReplace both continue here, so the secrets question is decided in one place. A
// report without secrets skips the question and runs with withSecrets false.
ImportFlow::Step ImportFlow::afterConfirm(const ImportReport& report) const {
    if (!report.secrets.empty())
        return AskSecrets{report};
    return Running{requestFor(report, false, replacing_)};
}

const ImportFlow::Step& ImportFlow::handle(const Event& event) {
    // Even Finished and Failed become Cancelled here. A command result that arrives later finds
    // Cancelled and changes nothing.
    if (std::holds_alternative<Cancel>(event)) {
        step_ = Cancelled{};
        return step_;
    }
    // Each visitor answers the new step, or nothing when the pair changes nothing.
    std::optional<Step> next = std::visit(
        Overload{
            [&](const Welcome&) -> std::optional<Step> {
                if (std::holds_alternative<Begin>(event) ||
                    std::holds_alternative<ImportChosen>(event)) {
                    return Detecting{};
                }
                if (std::holds_alternative<StartFresh>(event))
                    return Cancelled{};
                return std::nullopt;
            },
            [&](const Detecting&) -> std::optional<Step> {
                if (const auto* detected = std::get_if<Detected>(&event)) {
                    // An empty list would leave nothing to choose from, so the folder picker comes
                    // next instead.
                    if (detected->candidates.empty())
                        return PickFolder{};
                    return Choose{detected->candidates};
                }
                return std::nullopt;
            },
            [&](const Choose&) -> std::optional<Step> {
                if (const auto* taken = std::get_if<Candidate>(&event)) {
                    source_ = taken->path;
                    return Inspecting{taken->path};
                }
                if (std::holds_alternative<PickOther>(event))
                    return PickFolder{};
                return std::nullopt;
            },
            [&](const PickFolder&) -> std::optional<Step> {
                if (const auto* picked = std::get_if<Picked>(&event)) {
                    source_ = picked->path;
                    return Inspecting{picked->path};
                }
                return std::nullopt;
            },
            [&](const Failed& failed) -> std::optional<Step> {
                // When another pick is not allowed, only Cancel leaves this step.
                if (!failed.canPickAgain)
                    return std::nullopt;
                if (const auto* picked = std::get_if<Picked>(&event)) {
                    source_ = picked->path;
                    return Inspecting{picked->path};
                }
                if (std::holds_alternative<PickOther>(event))
                    return PickFolder{};
                return std::nullopt;
            },
            [&](const Inspecting&) -> std::optional<Step> {
                if (const auto* inspected = std::get_if<Inspected>(&event)) {
                    const ImportReport& report = inspected->report;
                    report_ = report;
                    // Blocked is tested before disk space, so a report with both problems gives
                    // Blocked, which Recheck can leave. The disk failure below allows neither a
                    // recheck nor another pick.
                    if (report.blocked)
                        return Blocked{report};
                    if (report.disk.enoughWithoutCache)
                        return Review{report};
                    return Failed{ImportText::diskFull(report), false};
                }
                if (const auto* failed = std::get_if<InspectFailed>(&event)) {
                    return Failed{failed->failure.message, canPickAgain(failed->failure.code)};
                }
                return std::nullopt;
            },
            [&](const Blocked&) -> std::optional<Step> {
                if (!std::holds_alternative<Recheck>(event))
                    return std::nullopt;
                // Each transition into Inspecting from a choice stores source_ first, so a recheck
                // inspects the same folder again.
                if (source_)
                    return Inspecting{*source_};
                return PickFolder{};
            },
            [&](const Review& review) -> std::optional<Step> {
                if (!std::holds_alternative<Confirm>(event))
                    return std::nullopt;
                if (review.report.target.hasData)
                    return ConfirmReplace{review.report};
                return afterConfirm(review.report);
            },
            [&](const ConfirmReplace& confirm) -> std::optional<Step> {
                const auto* replace = std::get_if<Replace>(&event);
                if (!replace)
                    return std::nullopt;
                replacing_ = replace->answer;
                if (!replace->answer)
                    return Cancelled{};
                return afterConfirm(confirm.report);
            },
            [&](const AskSecrets& ask) -> std::optional<Step> {
                const auto* secrets = std::get_if<Secrets>(&event);
                if (!secrets)
                    return std::nullopt;
                // Answering no here still starts the run, just without secrets, whereas a no to
                // Replace cancels the import.
                return Running{requestFor(ask.report, secrets->answer, replacing_)};
            },
            [&](const Running&) -> std::optional<Step> {
                if (std::holds_alternative<Done>(event))
                    return Finished{};
                return std::nullopt;
            },
            [&](const Finished&) -> std::optional<Step> { return std::nullopt; },
            [&](const Cancelled&) -> std::optional<Step> { return std::nullopt; },
        },
        step_);
    // The assignment waits until the visit is over because the visitors hold references into
    // step_, such as review.report, which it would destroy.
    if (next)
        step_ = std::move(*next);
    return step_;
}

bool ImportFlow::canPickAgain(std::string_view code) {
    // The codes are compared exactly, so an unlisted code gives false and the failure offers no
    // other folder.
    return code == "not_found" || code == "same_dir" || code == "corrupt" || code == "permission";
}

ImportFlow::Next ImportFlow::afterPrepare(bool cancelled, bool quitting) {
    // Quitting outranks cancelling: with both flags true the answer is leave, not discard.
    if (quitting)
        return Next::leave;
    if (cancelled)
        return Next::discard;
    return Next::proceed;
}

std::vector<std::string> ImportFlow::prepareArguments(
    const ImportRequest& request,
    const std::filesystem::path& target,
    const std::optional<std::filesystem::path>& envTemplate,
    std::optional<int> ownPort) {
    std::vector<std::string> arguments{"prepare", "--source", request.source, "--target",
                                       target.string()};
    if (envTemplate) {
        arguments.emplace_back("--env-template");
        arguments.push_back(envTemplate->string());
    }
    // A port below 1 is left out like a missing one: 0 adds nothing, while 8080 adds "--own-port"
    // and "8080" as two separate elements.
    if (ownPort && *ownPort >= 1) {
        arguments.emplace_back("--own-port");
        arguments.push_back(std::to_string(*ownPort));
    }
    if (request.withSecrets)
        arguments.emplace_back("--with-secrets");
    return arguments;
}

}  // namespace larkspire::import
