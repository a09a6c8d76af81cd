/*
 * Checks ImportFlow as a state machine: events go in through handle, and the tests compare the
 * step that comes back, the recorded source and report, and the replacing flag. flowAt drives a
 * fresh flow with real events until it stands in a wanted step. The table test then crosses
 * kEveryStep with kEveryEvent and asks moves whether the pair may change anything. The other flow
 * tests follow single paths with exact payloads, and the last two check static functions that need
 * no flow.
 */
#include "import/import_flow.h"

#include <gtest/gtest.h>

#include "import/import_text.h"

namespace larkspire::import {
namespace {

using F = ImportFlow;

// With the defaults, Confirm takes this report straight to Running: it is not blocked, has room
// enough, and lists neither data at the target nor secrets. Its source path differs from the paths
// the tests pick, so a step shows which of the two it carries.
ImportReport report(bool blocked = false,
                    bool enoughWithoutCache = true,
                    bool hasData = false,
                    bool secrets = false) {
    ImportReport r;
    r.source = {"/reported/source", "~/source", "~/source/var", "run.sh"};
    r.blocked = blocked;
    r.target.path = "/d/Larkspire";
    r.target.hasData = hasData;
    // 100 free against 200 needed, with enough fixed at false, so the last member alone decides
    // between Review and the disk space failure.
    r.disk = {100, 200, false, enoughWithoutCache};
    if (secrets)
        r.secrets = {{"K", "模型"}};
    return r;
}

const ImportCandidate kCandidate{"/c", "~/c", "today", 1, std::nullopt, std::nullopt};

// A flow brought into the given step through real transitions.
F flowAt(const F::Step& step) {
    // F(false) starts in Detecting and F(true) in Welcome, so Welcome needs a flow of its own. The
    // checks below follow the order of the path: each returns as soon as the wanted step is
    // reached, and moving one would return a flow that stands elsewhere.
    F flow(false);
    if (std::holds_alternative<F::Welcome>(step))
        return F(true);
    if (std::holds_alternative<F::Detecting>(step))
        return flow;
    // A detection with a candidate leads to Choose, an empty one to PickFolder. The path to the
    // later steps uses the empty one, so Choose branches off here.
    if (std::holds_alternative<F::Choose>(step)) {
        flow.handle(F::Detected{{kCandidate}});
        return flow;
    }
    flow.handle(F::Detected{{}});
    if (std::holds_alternative<F::PickFolder>(step))
        return flow;
    flow.handle(F::Picked{"/picked"});
    if (std::holds_alternative<F::Inspecting>(step))
        return flow;
    // The error code decides canPickAgain, not the caller: same_dir yields true and crashed yields
    // false. Choosing the code from the wanted flag reproduces either kind of Failed.
    if (const auto* failed = std::get_if<F::Failed>(&step)) {
        flow.handle(
            F::InspectFailed{{failed->canPickAgain ? "same_dir" : "crashed", failed->message}});
        return flow;
    }
    if (std::holds_alternative<F::Blocked>(step)) {
        flow.handle(F::Inspected{report(true)});
        return flow;
    }
    // Data at the target and a listed secret make the flow stop at both questions. With a plain
    // report Confirm would go straight to Running, and asking for ConfirmReplace or AskSecrets
    // would return a flow that is already past them.
    flow.handle(F::Inspected{report(false, true, true, true)});
    if (std::holds_alternative<F::Review>(step))
        return flow;
    flow.handle(F::Confirm{});
    if (std::holds_alternative<F::ConfirmReplace>(step))
        return flow;
    flow.handle(F::Replace{true});
    if (std::holds_alternative<F::AskSecrets>(step))
        return flow;
    flow.handle(F::Secrets{false});
    if (std::holds_alternative<F::Running>(step))
        return flow;
    flow.handle(F::Done{});
    if (std::holds_alternative<F::Finished>(step))
        return flow;
    // Cancelled is the one step left, reached here from Finished.
    flow.handle(F::Cancel{});
    return flow;
}

// Only the kind of step counts here, and for Failed also its flag and message, since flowAt builds
// the other payloads itself. Failed is listed twice because canPickAgain changes which events it
// accepts.
const F::Step kEveryStep[] = {F::Choose{},          F::Inspecting{},       F::Blocked{},
                              F::Failed{"m", true}, F::Failed{"m", false}, F::Review{},
                              F::ConfirmReplace{},  F::AskSecrets{},       F::Running{},
                              F::Welcome{},         F::Detecting{},        F::PickFolder{},
                              F::Finished{},        F::Cancelled{}};

// Replace appears with both answers because each has to move the flow: true goes on to the secrets
// question, false to Cancelled.
const F::Event kEveryEvent[] = {F::Detected{{kCandidate}},
                                F::Candidate{"/c"},
                                F::Picked{"/p2"},
                                F::Inspected{report()},
                                F::InspectFailed{{"not_found", "没有"}},
                                F::Replace{true},
                                F::Replace{false},
                                F::Secrets{true},
                                F::Begin{},
                                F::ImportChosen{},
                                F::StartFresh{},
                                F::PickOther{},
                                F::Recheck{},
                                F::Confirm{},
                                F::Done{},
                                F::Cancel{}};

// Which (step kind, event kind) pairs move the flow; every other pair must
// leave it exactly as it was.
bool moves(const F::Step& step, const F::Event& event) {
    // cancel leads to cancelled from everywhere; there it changes nothing.
    if (std::holds_alternative<F::Cancel>(event))
        return !std::holds_alternative<F::Cancelled>(step);
    // The arguments are passed for their types alone: decltype turns each value into the
    // alternative to look for, so a pair reads as one call.
    auto is = [&](auto stepTag, auto eventTag) {
        return std::holds_alternative<decltype(stepTag)>(step) &&
               std::holds_alternative<decltype(eventTag)>(event);
    };
    // Failed depends on a member and not just on its kind, so it cannot be written as a plain pair
    // below.
    const auto* failed = std::get_if<F::Failed>(&step);
    // Finished and Cancelled have no entry, so Cancel alone moves Finished and nothing moves
    // Cancelled. Running accepts Done and, through the check above, Cancel.
    return is(F::Welcome{}, F::Begin{}) || is(F::Welcome{}, F::ImportChosen{}) ||
           is(F::Welcome{}, F::StartFresh{}) || is(F::Detecting{}, F::Detected{}) ||
           is(F::Choose{}, F::Candidate{}) || is(F::Choose{}, F::PickOther{}) ||
           is(F::PickFolder{}, F::Picked{}) ||
           (failed && failed->canPickAgain &&
            (std::holds_alternative<F::Picked>(event) ||
             std::holds_alternative<F::PickOther>(event))) ||
           is(F::Inspecting{}, F::Inspected{}) || is(F::Inspecting{}, F::InspectFailed{}) ||
           is(F::Blocked{}, F::Recheck{}) || is(F::Review{}, F::Confirm{}) ||
           is(F::ConfirmReplace{}, F::Replace{}) || is(F::AskSecrets{}, F::Secrets{}) ||
           is(F::Running{}, F::Done{});
}

TEST(ImportFlowTable, PairsOutsideTheTableChangeNothing) {
    for (const F::Step& stepKind : kEveryStep) {
        for (const F::Event& event : kEveryEvent) {
            F flow = flowAt(stepKind);
            // Stops if flowAt did not arrive, as the pair would otherwise be judged from the wrong
            // step.
            ASSERT_EQ(flow.step().index(), stepKind.index());
            // The copy has to come before handle, which changes the flow in place.
            const F before = flow;
            const F::Step& after = flow.handle(event);
            // The numbers in a failure are variant indexes. They follow the order of alternatives
            // in Step and Event, not the order of the two arrays.
            SCOPED_TRACE(testing::Message()
                         << "step " << stepKind.index() << " event " << event.index());
            if (moves(stepKind, event)) {
                // Only the fact of a change is checked here; the destination of each move is left
                // to the tests below.
                EXPECT_NE(flow, before);
            } else {
                EXPECT_EQ(flow, before);
                EXPECT_EQ(after, before.step());
            }
        }
    }
}

TEST(ImportFlowTable, Start) {
    F first(true), menu(false);
    EXPECT_EQ(first.step(), F::Step(F::Welcome{}));
    EXPECT_EQ(menu.step(), F::Step(F::Detecting{}));
    for (const F& f : {first, menu}) {
        EXPECT_EQ(f.source(), std::nullopt);
        EXPECT_EQ(f.report(), std::nullopt);
        EXPECT_FALSE(f.replacing());
    }
    // Each of the three events leaves Welcome, so each needs a fresh flow.
    F a(true), b(true), c(true);
    EXPECT_EQ(a.handle(F::Begin{}), F::Step(F::Detecting{}));
    EXPECT_EQ(b.handle(F::ImportChosen{}), F::Step(F::Detecting{}));
    EXPECT_EQ(c.handle(F::StartFresh{}), F::Step(F::Cancelled{}));
}

TEST(ImportFlowTable, DetectionAndChoice) {
    F empty(false);
    EXPECT_EQ(empty.handle(F::Detected{{}}), F::Step(F::PickFolder{}));
    F found(false);
    EXPECT_EQ(found.handle(F::Detected{{kCandidate}}), F::Step(F::Choose{{kCandidate}}));
    EXPECT_EQ(found.handle(F::Candidate{"/c"}), F::Step(F::Inspecting{"/c"}));
    // The source is recorded as soon as a candidate or folder is taken, before any report exists.
    EXPECT_EQ(found.source(), "/c");
    F other(false);
    other.handle(F::Detected{{kCandidate}});
    EXPECT_EQ(other.handle(F::PickOther{}), F::Step(F::PickFolder{}));
    EXPECT_EQ(other.handle(F::Picked{"/p"}), F::Step(F::Inspecting{"/p"}));
    EXPECT_EQ(other.source(), "/p");
}

TEST(ImportFlowTable, InspectionOutcomes) {
    struct Case {
        const char* name;
        ImportReport report;
        F::Step expected;
    };
    // Used both as input and to build the expected text, so the test does not depend on the
    // wording of diskFull.
    const ImportReport shortOfSpace = report(false, false);
    // The first report is blocked and also short of space, which shows that blocked is looked at
    // first. The second has enough false and still reaches Review.
    const Case cases[] = {
        {"blocked wins over disk space", report(true, false), F::Blocked{report(true, false)}},
        {"enough without cache is enough", report(false, true), F::Review{report(false, true)}},
        {"short of space", shortOfSpace, F::Failed{ImportText::diskFull(shortOfSpace), false}},
    };
    for (const Case& c : cases) {
        F flow = flowAt(F::Inspecting{});
        EXPECT_EQ(flow.handle(F::Inspected{c.report}), c.expected) << c.name;
        // The report is kept for all three outcomes, including the failure.
        EXPECT_EQ(flow.report(), c.report) << c.name;
    }
}

TEST(ImportFlowTable, InspectionFailureAndPickingAgain) {
    F retry = flowAt(F::Inspecting{});
    retry.handle(F::Inspected{report(true)});
    retry.handle(F::Recheck{});
    EXPECT_EQ(retry.step(),
              F::Step(F::Inspecting{"/picked"}));  // the recorded source, not the report's
    EXPECT_EQ(retry.handle(F::InspectFailed{{"same_dir", "同一个"}}),
              F::Step(F::Failed{"同一个", true}));
    EXPECT_EQ(retry.report(), report(true));  // a failure keeps the previous report
    EXPECT_EQ(retry.handle(F::Picked{"/again"}), F::Step(F::Inspecting{"/again"}));
    EXPECT_EQ(retry.source(), "/again");

    F stuck = flowAt(F::Inspecting{});
    EXPECT_EQ(stuck.handle(F::InspectFailed{{"crashed", "崩了"}}),
              F::Step(F::Failed{"崩了", false}));
    // With canPickAgain false, neither a new folder nor the wish to pick one may change anything;
    // Cancel remains the way out.
    const F before = stuck;
    stuck.handle(F::Picked{"/x"});
    stuck.handle(F::PickOther{});
    EXPECT_EQ(stuck, before);
    EXPECT_EQ(stuck.handle(F::Cancel{}), F::Step(F::Cancelled{}));

    for (const char* code : {"not_found", "same_dir", "corrupt", "permission"})
        EXPECT_TRUE(F::canPickAgain(code));
    // Codes are compared exactly, so NOT_FOUND in capitals does not count as not_found.
    for (const char* code : {"crashed", "internal", "launch", "", "NOT_FOUND", "cancelled"}) {
        EXPECT_FALSE(F::canPickAgain(code));
    }
}

TEST(ImportFlowTable, ReplaceAndSecretsPaths) {
    struct Case {
        const char* name;
        bool hasData, secrets;
        // Events sent after Confirm, in order; a question that is not asked has no entry.
        std::vector<F::Event> answers;
        F::Step expected;
        bool replacing;
    };
    // The request in Running holds the reported source path, then the secrets answer, then the
    // replace answer. Replace true followed by Secrets false gives false, true. A question that
    // was not asked counts as no.
    const Case cases[] = {
        {"plain", false, false, {}, F::Running{{"/reported/source", false, false}}, false},
        {"secrets only, yes",
         false,
         true,
         {F::Secrets{true}},
         F::Running{{"/reported/source", true, false}},
         false},
        {"replace yes, then no secrets",
         true,
         true,
         {F::Replace{true}, F::Secrets{false}},
         F::Running{{"/reported/source", false, true}},
         true},
        {"replace yes, no secrets listed",
         true,
         false,
         {F::Replace{true}},
         F::Running{{"/reported/source", false, true}},
         true},
        {"replace refused", true, true, {F::Replace{false}}, F::Cancelled{}, false},
    };
    for (const Case& c : cases) {
        F flow = flowAt(F::Inspecting{});
        const ImportReport r = report(false, true, c.hasData, c.secrets);
        flow.handle(F::Inspected{r});
        const F::Step afterConfirm = flow.handle(F::Confirm{});
        // Replacing is asked about before secrets: when the report has both, Confirm must stop at
        // ConfirmReplace first.
        if (c.hasData) {
            EXPECT_EQ(afterConfirm, F::Step(F::ConfirmReplace{r})) << c.name;
        } else if (c.secrets) {
            EXPECT_EQ(afterConfirm, F::Step(F::AskSecrets{r})) << c.name;
        }
        // The plain case has no answers, so there Confirm alone must already have reached Running.
        for (const F::Event& e : c.answers)
            flow.handle(e);
        EXPECT_EQ(flow.step(), c.expected) << c.name;
        EXPECT_EQ(flow.replacing(), c.replacing) << c.name;
    }
    F done = flowAt(F::Running{});
    EXPECT_EQ(done.handle(F::Done{}), F::Step(F::Finished{}));
    EXPECT_EQ(done.handle(F::Cancel{}), F::Step(F::Cancelled{}));
}

TEST(ImportFlowStatics, AfterPrepare) {
    // The second argument outranks the first: whenever it is true the result is leave. Otherwise
    // the first chooses between discard and proceed.
    EXPECT_EQ(F::afterPrepare(false, false), F::Next::proceed);
    EXPECT_EQ(F::afterPrepare(true, false), F::Next::discard);
    EXPECT_EQ(F::afterPrepare(false, true), F::Next::leave);
    EXPECT_EQ(F::afterPrepare(true, true), F::Next::leave);
}

TEST(ImportFlowStatics, PrepareArguments) {
    using V = std::vector<std::string>;
    // The second member adds --with-secrets when true. The third is true here and yet no argument
    // comes of it. The path has a space to show that it stays one list element without quotes.
    const ImportRequest plain{"/src dir", false, true};
    EXPECT_EQ(F::prepareArguments(plain, "/d/Larkspire", std::nullopt, std::nullopt),
              (V{"prepare", "--source", "/src dir", "--target", "/d/Larkspire"}));
    // A port of 0 is treated like a missing one and adds no --own-port; the negative port below
    // behaves the same.
    EXPECT_EQ(
        F::prepareArguments(plain, "/d", std::filesystem::path("/b/larkspire.env.template"), 0),
        (V{"prepare", "--source", "/src dir", "--target", "/d", "--env-template",
           "/b/larkspire.env.template"}));
    EXPECT_EQ(F::prepareArguments({"/s", true, false}, "/d", std::filesystem::path("/t"), 8123),
              (V{"prepare", "--source", "/s", "--target", "/d", "--env-template", "/t",
                 "--own-port", "8123", "--with-secrets"}));
    EXPECT_EQ(F::prepareArguments({"/s", true, false}, "/d", std::nullopt, -4),
              (V{"prepare", "--source", "/s", "--target", "/d", "--with-secrets"}));
}

}  // namespace
}  // namespace larkspire::import
