/*
 * Drives a FilterProvider through a fake host and faked neighbours, from start through rule
 * refreshes and reports to stop and destruction. Results are read from the order of noted steps,
 * the rule sets the host was handed, the log and the state's report. Time is manual: nothing that
 * was delayed happens until a test advances the clock, and settling lets the host's answers and
 * the queued work run. Rule applications are the usual measure, so tests that count refreshes turn
 * on distinctSets to make each build differ from the last.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FilterProviderFixture.h"

namespace fenwarden::testing {
namespace {

using platform::NEFilterError;
using platform::NEFilterReport;
using platform::NEFilterReportEvent;
using Steps = std::vector<std::string>;

// The host has never seen these flows; the guard and the traffic checks tell them apart by
// identifier.
std::shared_ptr<platform::NEFilterSocketFlow> someFlow() {
    return std::make_shared<platform::NEFilterSocketFlow>(platform::NEFilterSocketFlow::Facts{});
}

// --- Start.

TEST_F(FilterProviderTest, StartRunsItsStepsInOrderAndCompletesOnlyWhenTheFirstApplicationEnds) {
    host = platform::FakeFlowHost::make();
    state();
    // Has to come before enabling, which starts the provider at once. The fixture's enable()
    // leaves no room for this, so the host is built by hand here.
    host->holdApplications(true);
    host->enable([this] {
        provider = std::make_shared<FilterProvider>(state(), addOn, platform::Logger("tech.tavrin.fenwarden", "filter"),
                                                    fakes(), flowFakes());
        return provider;
    });
    settleAll();
    // The fakes add "after running" once the running file exists, so this list also shows that the
    // file is made after the guard is loaded and before the lineage is.
    EXPECT_EQ(steps.all(), (Steps{"nat64Reader", "watchRoutes", "nativeChanged", "proxyChanged",
                                  "loadGuard", "loadLineage after running", "clientScan", "build"}));
    EXPECT_TRUE(logs.contains("filter started, 0 system rules"));
    EXPECT_EQ(host->startOutcome().completions, 0);
    EXPECT_FALSE(state().report().filtering);

    // Exactly one application was waiting; answering it is what lets the start complete.
    EXPECT_EQ(host->answerHeldApplications(), 1u);
    settleAll();
    EXPECT_EQ(host->startOutcome().completions, 1);
    EXPECT_EQ(host->startOutcome().error, std::nullopt);
    EXPECT_TRUE(state().report().filtering);
    EXPECT_FALSE(state().report().rulesFailed);
    EXPECT_EQ(steps.all().back(), "addOn.started");
    EXPECT_TRUE(host->faults().empty());
}

TEST_F(FilterProviderTest, ARefusedSetIsRetriedWithFewerRulesBeforeTheStartCompletes) {
    wanted = 40;
    host = platform::FakeFlowHost::make();
    // With room for 10 and 40 wanted, each refusal halves the set: 40 and 20 are refused, 10 is
    // taken. The first build has no cap and the next two are capped at 20 and 10.
    host->setRuleRoom(10);
    state();
    host->enable([this] {
        provider = std::make_shared<FilterProvider>(state(), addOn, platform::Logger("tech.tavrin.fenwarden", "filter"),
                                                    fakes(), flowFakes());
        return provider;
    });
    settleAll();

    std::vector<size_t> sizes;
    for (const auto& application : host->applications()) sizes.push_back(application.settings.rules.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{40, 20, 10}));
    EXPECT_EQ(caps, (std::vector<std::optional<int64_t>>{std::nullopt, 20, 10}));
    EXPECT_TRUE(logs.contains("the system took no 40 system rules (too many filter rules): fewer"));
    EXPECT_TRUE(logs.contains("the system took no 20 system rules (too many filter rules): fewer"));
    EXPECT_EQ(host->startOutcome().completions, 1);
    EXPECT_EQ(host->startOutcome().error, std::nullopt);
    EXPECT_TRUE(state().report().filtering);
    // The limit remembers 10 as taken and 20 as refused. The time of refusal is copied from the
    // value under test, so it is not really compared.
    EXPECT_EQ(provider->ruleLimit(), (RuleLimit{10, 20, provider->ruleLimit().refusedAt}));
    EXPECT_EQ(host->settingsInForce()->rules.size(), 10u);
}

TEST_F(FilterProviderTest, AFailedFirstApplicationFailsTheStartAndTellsTheAddOnNothing) {
    host = platform::FakeFlowHost::make();
    // This error does not speak of too many rules, and the start ends with it instead of trying a
    // smaller set.
    host->failNextApplication(NEFilterError{"not permitted"});
    state();
    host->enable([this] {
        provider = std::make_shared<FilterProvider>(state(), addOn, platform::Logger("tech.tavrin.fenwarden", "filter"),
                                                    fakes(), flowFakes());
        return provider;
    });
    settleAll();
    EXPECT_EQ(host->startOutcome().completions, 1);
    EXPECT_EQ(host->startOutcome().error, NEFilterError{"not permitted"});
    EXPECT_FALSE(state().report().filtering);
    EXPECT_TRUE(state().report().rulesFailed);
    for (const auto& step : steps.all()) EXPECT_NE(step, "addOn.started");
    // Nothing is undone.
    EXPECT_TRUE(runningFileExists());
}

TEST_F(FilterProviderTest, StartLogsTheGuardedTargetsTakenOverOnlyWhenThereAreAny) {
    guardTakenOver = 3;
    enable();
    settleAll();
    EXPECT_TRUE(logs.contains("guarding 3 targets of the filter before"));
}

TEST_F(FilterProviderTest, StartWithNoGuardedTargetsLogsNoGuardLine) {
    enable();
    settleAll();
    EXPECT_FALSE(logs.contains("guarding"));
}

TEST_F(FilterProviderTest, ARefreshAskedForDuringTheFirstApplicationFollowsIt) {
    distinctSets = true;
    host = platform::FakeFlowHost::make();
    host->holdApplications(true);
    state();
    host->enable([this] {
        provider = std::make_shared<FilterProvider>(state(), addOn, platform::Logger("tech.tavrin.fenwarden", "filter"),
                                                    fakes(), flowFakes());
        return provider;
    });
    // Enabling has already created the provider, while its first application is still held by the
    // host. The request must wait for that one to end and not be lost.
    provider->refreshRules(0);
    advance(1);
    EXPECT_EQ(applications(), 1u);  // the start's application is still under way

    host->holdApplications(false);
    host->answerHeldApplications();
    settleAll();
    EXPECT_EQ(applications(), 1u);  // at least 0.2 s apart
    advance(0.2);
    EXPECT_EQ(applications(), 2u);
    // Nothing is wanted here, so the one rule is the changing one that distinctSets adds.
    EXPECT_TRUE(logs.contains("1 system rules, 0 ms"));
}

TEST_F(FilterProviderTest, TheInstalledRulesChangeAsksForARefreshOneSecondLater) {
    distinctSets = true;
    enable();
    settleAll();
    ASSERT_EQ(applications(), 1u);
    state().rulesDidChange();
    settleAll();
    ASSERT_EQ(applications(), 1u);
    // Looks just before the second is up as well as at it, so a refresh that came too early would
    // fail the test too.
    expectOneApplicationAfter(1);
}

TEST_F(FilterProviderTest, RequestsWithinOneMomentMakeOneRefresh) {
    distinctSets = true;
    enable();
    settleAll();
    // Right after an application the earliest request waits for the 0.2 s spacing.
    provider->refreshRules(1);
    provider->refreshRules(0);
    provider->refreshRules(65);
    settleAll();
    EXPECT_EQ(applications(), 1u);
    advance(0.2);
    EXPECT_EQ(applications(), 2u);
    // Goes well past the 65 s request, to show that the later requests were absorbed by the
    // earliest and are not still pending.
    advance(100);
    EXPECT_EQ(applications(), 2u);
}

TEST_F(FilterProviderTest, AnUnchangedSetIsNotHandedToTheSystemAgain) {
    enable();
    settleAll();
    provider->refreshRules(0);
    advance(1);
    // The set is built again in order to be compared; only handing it over is skipped.
    EXPECT_EQ(builds, 2);
    EXPECT_EQ(applications(), 1u);
    // The comma and space matter: the start's own line ends in "0 system rules" and must not
    // match.
    EXPECT_FALSE(logs.contains("system rules, "));
}

TEST_F(FilterProviderTest, FailedRefreshesAreRetriedAfterDoublingDelays) {
    startHavingTaken(2);  // never more than the system took
    // The refresh uses up one failure and the six retries below the other six, so the attempt
    // after them succeeds. Delays double from 2 to 32 s and then stop at 60 instead of 64.
    for (int i = 0; i < 7; ++i) host->failNextApplication(NEFilterError{"busy"});
    provider->refreshRules(0);
    advance(0.2);
    ASSERT_EQ(applications(), 2u);
    EXPECT_TRUE(state().report().rulesFailed);
    EXPECT_TRUE(logs.contains("rules: busy"));

    for (double delay : {2.0, 4.0, 8.0, 16.0, 32.0, 60.0}) {
        SCOPED_TRACE(delay);
        expectOneApplicationAfter(delay);
    }
    advance(60);  // the eighth application succeeds
    EXPECT_FALSE(state().report().rulesFailed);
}

// The system has already taken 5 rules, so refusing 5 or 3 says nothing about a size limit. Such a
// refusal is handled like any passing failure: the same number is tried again later and no cap is
// set.
TEST_F(FilterProviderTest, ARefusalOfNoMoreRulesThanTheSystemTookIsRetriedAfterTwoSeconds) {
    startHavingTaken(5);
    struct Row {
        const char* label;
        int64_t rules;
    } rows[] = {{"as many as the system took", 5}, {"fewer", 3}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        {
            // The build fake reads the wanted count under this lock. It is released before the
            // clock moves, because the fake takes it itself.
            std::lock_guard guard(buildLock);
            wanted = row.rules - 1;  // and the changed one
        }
        host->setRuleRoom(1);
        // Otherwise the refusal logged in the first row would satisfy the check in the second.
        logs.clear();
        const size_t before = applications();
        provider->refreshRules(0);
        advance(0.2);
        ASSERT_EQ(applications(), before + 1);
        EXPECT_EQ(host->applications().back().settings.rules.size(), size_t(row.rules));
        EXPECT_TRUE(logs.contains("rules: too many filter rules"));
        EXPECT_FALSE(logs.contains("the system took no"));
        EXPECT_TRUE(state().report().rulesFailed);

        host->setRuleRoom(std::nullopt);
        expectOneApplicationAfter(2);
        EXPECT_FALSE(state().report().rulesFailed);
        // Having 3 rules accepted in the second row does not lower the figure: it stays at the
        // largest set taken.
        EXPECT_EQ(provider->ruleLimit().took, 5);
        EXPECT_EQ(provider->ruleLimit().refusedCount, std::nullopt);
    }
    for (const auto& cap : caps) EXPECT_EQ(cap, std::nullopt) << "no refusal caps the set";
}

// --- Stop.

TEST_F(FilterProviderTest, StopRunsItsStepsInOrderAndCompletesAfterEverythingIsSaved) {
    enable();
    settleAll();
    steps.clear();
    EXPECT_TRUE(host->disable(platform::NEProviderStopReason::userInitiated));
    // "flushBlockLog after clear" is noted when the running file is already gone, so the file is
    // removed before anything is saved. Nothing is settled after disable(), so all of these steps
    // must be done by the time it returns.
    EXPECT_EQ(steps.all(), (Steps{"flushBlockLog after clear", "saveNames", "saveGuard", "saveLineage",
                                  "addOn.stopped"}));
    EXPECT_TRUE(logs.contains("filter stopped: userInitiated"));
    EXPECT_FALSE(state().report().filtering);
    EXPECT_FALSE(runningFileExists());
}

TEST_F(FilterProviderTest, AStoppedProviderAppliesNoMoreRules) {
    distinctSets = true;
    enable();
    settleAll();
    host->disable(platform::NEProviderStopReason::userInitiated);
    provider->refreshRules(0);
    nativeChanged();
    // Longer than the 60 s retry ceiling and the 65 s wait after a guarded flow, so a refresh left
    // pending would show.
    advance(70);
    EXPECT_EQ(applications(), 1u);
}

TEST_F(FilterProviderTest, WithoutAnAddOnTheLineageIsLeftAloneAndNothingIsTold) {
    // Must precede enabling, since the provider is given the add-on when it is constructed.
    addOn = nullptr;
    enable();
    settleAll();
    EXPECT_EQ(host->startOutcome().completions, 1);
    EXPECT_TRUE(state().report().filtering);
    host->disable(platform::NEProviderStopReason::none);
    for (const auto& step : steps.all()) {
        EXPECT_EQ(step.find("Lineage"), std::string::npos) << step;
        EXPECT_EQ(step.find("addOn"), std::string::npos) << step;
    }
}

// --- Reports.

TEST_F(FilterProviderTest, FlowClosedAndStatisticsReportsReachTheAddOnsTrafficHook) {
    enable();
    settleAll();
    struct Case {
        NEFilterReportEvent event;
        bool forwarded;
        bool closed;
    };
    for (const Case& example : {Case{NEFilterReportEvent::statistics, true, false},
                                Case{NEFilterReportEvent::flowClosed, true, true},
                                Case{NEFilterReportEvent::newFlow, false, false},
                                Case{NEFilterReportEvent::dataDecision, false, false}}) {
        const auto flow = someFlow();
        const auto before = providerAddOn->traffic().size();
        host->deliverReport(NEFilterReport{flow, platform::NEFilterAction::allow, example.event, 700, 300});
        const auto traffic = providerAddOn->traffic();
        ASSERT_EQ(traffic.size(), before + (example.forwarded ? 1 : 0)) << static_cast<int>(example.event);
        if (example.forwarded) {
            // The two counts change places: the report carries received bytes before sent ones, so
            // 700 and 300 arrive as 300 sent and 700 received.
            EXPECT_EQ(traffic.back(), (ProviderAddOn::Traffic{flow->identifier(), 300, 700, example.closed}));
        }
    }
    // A closing report without a flow has nothing to identify it by and is dropped, which leaves
    // the two entries forwarded above.
    host->deliverReport(NEFilterReport{nullptr, platform::NEFilterAction::allow, NEFilterReportEvent::flowClosed, 1, 1});
    EXPECT_EQ(providerAddOn->traffic().size(), 2u);
}

TEST_F(FilterProviderTest, AClosedGuardedFlowRefreshesTheRules65SecondsLater) {
    distinctSets = true;
    enable();
    settleAll();
    const auto guarded = someFlow();
    guardedFlows.insert(guarded->identifier());
    steps.clear();

    host->deliverReport(NEFilterReport{guarded, platform::NEFilterAction::allow, NEFilterReportEvent::statistics, 1, 1});
    EXPECT_TRUE(steps.all().empty());  // statistics never ask the guard
    host->deliverReport(NEFilterReport{someFlow(), platform::NEFilterAction::allow, NEFilterReportEvent::flowClosed, 1, 1});
    host->deliverReport(NEFilterReport{guarded, platform::NEFilterAction::allow, NEFilterReportEvent::flowClosed, 1, 1});
    // The guard is asked about both closed flows, but only the one it knows leads to a refresh.
    EXPECT_EQ(steps.all(), (Steps{"guardFlowClosed", "guardFlowClosed"}));
    settleAll();
    ASSERT_EQ(applications(), 1u);
    expectOneApplicationAfter(65, 0.1);
}

// --- Ownership.

TEST_F(FilterProviderTest, InstalledCallbacksDoNothingOnceTheProviderIsGone) {
    distinctSets = true;
    enable();
    settleAll();
    host->disable(platform::NEProviderStopReason::none);
    host.reset();
    std::weak_ptr<FilterProvider> weak = provider;
    provider.reset();
    // The fixture still holds the installed callbacks, so this also proves that they do not keep
    // the provider alive.
    ASSERT_TRUE(weak.expired());
    steps.clear();

    listeners.network();
    listeners.changed();
    nativeChanged();
    proxyChanged();
    state().rulesDidChange();
    // Gives a delayed refresh, such as the one a second after a rules change, time to fall due.
    time.advance(5);
    time.settle();
    EXPECT_TRUE(steps.all().empty());
}

}  // namespace
}  // namespace fenwarden::testing

namespace fenwarden::testing {
namespace {

// --- After each application.

TEST_F(FilterProviderTest, TheProxySelfCheckFollowsSuccessfulApplicationsOnly) {
    distinctSets = true;
    wanted = 1;
    enable();
    settleAll();
    EXPECT_EQ(selfChecks, 1);
    host->failNextApplication(NEFilterError{"busy"});
    provider->refreshRules(0);
    advance(0.2);
    EXPECT_EQ(selfChecks, 1);
    advance(2);  // the retry succeeds
    EXPECT_EQ(selfChecks, 2);
    // The first refresh after this still hands over a new set, because the changing rule has gone;
    // the second finds the set unchanged. Both count as applied, which takes the checks from 2 to
    // 4.
    distinctSets = false;
    provider->refreshRules(0);
    advance(0.2);
    provider->refreshRules(0);
    advance(0.2);
    EXPECT_EQ(selfChecks, 4) << "an unchanged set counts as applied";
    std::lock_guard guard(buildLock);
    EXPECT_EQ(appliedOutcomes, (std::vector<bool>{true, false, true, true, true}));
}

TEST_F(FilterProviderTest, TheEarliestLingeringEndAsksForARefreshFiveSecondsAfterIt) {
    distinctSets = true;
    lingeringEnd = time.clock().now().adding(10);
    enable();
    settleAll();
    {
        std::lock_guard guard(buildLock);
        // Cleared before the next application, which would otherwise read the same end again and
        // could ask for another refresh.
        lingeringEnd.reset();
    }
    // The end lies 10 s ahead and the refresh follows 5 s after it, hence 15.
    expectOneApplicationAfter(15);
    advance(100);
    EXPECT_EQ(applications(), 2u);
}

TEST_F(FilterProviderTest, HeldFlowsAreReleasedNoSoonerThan20MillisecondsAfterHolding) {
    enable();
    settleAll();
    const auto applied = time.clock().now().adding(0.2);  // the refresh below, after the spacing
    auto recent = std::make_shared<platform::NEFilterSocketFlow>(platform::NEFilterSocketFlow::Facts{});
    auto old = std::make_shared<platform::NEFilterSocketFlow>(platform::NEFilterSocketFlow::Facts{});
    const TunnelGuard::Target target{};
    {
        std::lock_guard guard(buildLock);
        // The recent flow was held 5 ms before the application, so 15 of its 20 ms remain and it
        // is released at 0.015 s. The old one has waited a full second and goes at once.
        heldOutcome.released = {{recent, target, platform::NEFilterNewFlowVerdict::allow(), applied.adding(-0.005)},
                                {old, target, platform::NEFilterNewFlowVerdict::allow(), applied.adding(-1)}};
    }
    const size_t faultsBefore = host->faults().size();
    provider->refreshRules(0);
    advance(0.2);
    // Neither flow is known to the host: each resume shows as one fault, when it happens.
    EXPECT_EQ(host->faults().size(), faultsBefore + 1) << "the flow held a second ago at once";
    advance(0.0149);
    EXPECT_EQ(host->faults().size(), faultsBefore + 1);
    advance(0.0011);  // 0.015 s after the application, give or take the clock's rounding
    EXPECT_EQ(host->faults().size(), faultsBefore + 2);
}

TEST_F(FilterProviderTest, RefusedGuardedFlowsAreNamedInOneLine) {
    enable();
    settleAll();
    const auto flow = [] { return std::make_shared<platform::NEFilterSocketFlow>(platform::NEFilterSocketFlow::Facts{}); };
    const auto now = time.clock().now();
    struct Row {
        size_t count;
        const char* line;
    } rows[] = {{1, "1 guarded flow refused: no room for its rule"}, {2, "2 guarded flows refused: no room for their rules"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        {
            std::lock_guard guard(buildLock);
            // The fake hands the outcome over once and leaves an empty one behind, so the second
            // row holds exactly its own two flows.
            for (size_t index = 0; index < row.count; ++index)
                heldOutcome.refused.push_back({flow(), TunnelGuard::Target{}, platform::NEFilterNewFlowVerdict::allow(), now});
        }
        provider->refreshRules(0);
        // Covers the 0.2 s spacing from the previous application. The set itself is unchanged, yet
        // the guard's outcome is still collected and logged.
        advance(1);
        EXPECT_TRUE(logs.contains(row.line));
    }
}

}  // namespace
}  // namespace fenwarden::testing
