/*
 * Drives the fake flow host with a scripted provider and checks that it treats verdicts as a
 * content filter's system side would. A test arranges the provider's answers, opens a flow and
 * moves bytes through it. It then compares what the provider was shown with what the host let
 * pass, and with the stage each direction reached. Answers have to be arranged before the bytes
 * they apply to are sent, and resumes, settings and other deferred work need settle() before their
 * outcome is read. The tests cover peeking and passing, pauses, reports, settings, and stopping
 * the filter.
 */
#include "Support/Platform/FakeFlowHost.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "Platform/Dispatch/ManualTimeScope.h"
#include "ScriptedProvider.h"

using namespace std::string_literals;
using platform::asBytes;
using platform::FakeFlowHost;
using platform::NEFilterDataVerdict;
using platform::NEFilterError;
using platform::NEFilterNewFlowVerdict;
using platform::NEFilterReportEvent;
using platform::NEFilterSocketFlow;
using platform::NETrafficDirection;
using Stage = FakeFlowHost::Stage;
using Seen = ScriptedProvider::Seen;

namespace {

NEFilterSocketFlow::Facts tcpFlow() {
    return {.socketFamily = AF_INET,
            .socketType = SOCK_STREAM,
            .socketProtocol = IPPROTO_TCP,
            .localEndpoint = platform::NWHostEndpoint{"192.0.2.10", "50000"},
            .remoteEndpoint = platform::NWHostEndpoint{"198.51.100.7", "443"}};
}

std::string text(const platform::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Expected showing of outbound data. The offset counts from the start of the stream, not from the
// last showing, and the closing false marks data rather than the end of the direction.
Seen out(uint64_t offset, std::string bytes) {
    return Seen{NETrafficDirection::outbound, offset, std::move(bytes), false};
}

Seen in(uint64_t offset, std::string bytes) {
    return Seen{NETrafficDirection::inbound, offset, std::move(bytes), false};
}

// The question asked when the program finishes sending carries no bytes and offset 0, however much
// was sent.
Seen outboundComplete() {
    return Seen{NETrafficDirection::outbound, 0, "", true};
}

// Passes passBytes counted from the offset last shown, then asks to see up to peekBytes from
// there. With passBytes 0 the same bytes are shown again with more behind them. After out(4,
// "456"), for example, pass(2, 3) would pass "45" and show from offset 6.
NEFilterDataVerdict pass(size_t passBytes, size_t peekBytes) {
    return NEFilterDataVerdict(passBytes, peekBytes);
}

class FakeFlowHostTest : public testing::Test {
protected:
    void SetUp() override {
        provider = std::make_shared<ScriptedProvider>();
        // The host gets the provider through this callback. Tests can still change the provider's
        // answers afterwards, since it is the same shared object.
        host->enable([this] { return provider; });
    }
    void TearDown() override {
        // Settling first lets faults from deferred work show up too. A test that expects faults
        // can't use this fixture and makes its own host. The message's front() is evaluated only
        // on failure, when the list has an entry.
        host->settle();
        EXPECT_TRUE(host->faults().empty()) << host->faults().front();
    }

    void peekOutbound(size_t bytes) {
        // Filters outbound only: the first pair of arguments leaves inbound unfiltered, the second
        // asks for the peek.
        provider->newFlowVerdict = [bytes] { return NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, bytes); };
    }

    std::shared_ptr<FakeFlowHost> host = FakeFlowHost::make();
    std::shared_ptr<ScriptedProvider> provider;
};

// --- How peek and pass move the outbound bytes.

struct PeekCase {
    const char* name;
    size_t firstPeek;                          // the new-flow verdict peeks this many outbound bytes
    std::vector<std::string> chunks;           // the program sends these, one by one
    std::vector<NEFilterDataVerdict> answers;  // the provider's answers, in order; allow afterwards
    std::vector<Seen> shown;                   // what the provider is shown
    std::string passed;                        // what went on to the server
    // The outbound stage after the last chunk: filtering means the host still waits to show or
    // pass more.
    Stage stage;
};

class PeekAndPass : public FakeFlowHostTest, public testing::WithParamInterface<PeekCase> {};

TEST_P(PeekAndPass, ShowsAndPassesTheBytesTheVerdictsAskFor) {
    const auto& c = GetParam();
    peekOutbound(c.firstPeek);
    // Has to come before the first send, which already uses up answers.
    provider->answerOutbound(c.answers);
    auto flow = host->openSocketFlow(tcpFlow());
    for (const auto& chunk : c.chunks) host->sendOutbound(flow, asBytes(chunk));

    EXPECT_EQ(provider->seen(), c.shown);
    auto status = host->status(flow);
    EXPECT_EQ(text(status.outboundPassed), c.passed);
    EXPECT_EQ(status.outbound, c.stage);
    // The host's own record of deliveries must agree in number with what the provider saw.
    EXPECT_EQ(status.deliveries.size(), c.shown.size());
}

// A peek shows what has arrived without waiting to fill its size, but the same bytes are not shown
// again until more come. In the case that passes beyond the shown bytes, pass(10, 1) lets "abcd"
// and six unseen bytes go, then shows "k" at offset 10. pass(3, 1) then passes "kl" and one byte
// yet to come, so the flow stays in filtering. The length-prefixed case peeks at a 2-byte length,
// then at the whole message: 2 + 3 bytes, then 2 + 2 at offset 5.
INSTANTIATE_TEST_SUITE_P(
    FakeFlowHost, PeekAndPass,
    testing::Values(
        PeekCase{"AllowAfterTheFirstPeekPassesEverything", 4, {"abcdefgh", "ij"},
                 {NEFilterDataVerdict::allow()}, {out(0, "abcd")}, "abcdefghij", Stage::passing},
        PeekCase{"RePeekWithPassZeroShowsTheSameBytesWithMoreAppended", 4096, {"hel", "lo"},
                 {pass(0, 16384)}, {out(0, "hel"), out(0, "hello")}, "hello", Stage::passing},
        PeekCase{"RePeekWaitsForMoreAndPassesNothingMeanwhile", 4096, {"ab"},
                 {pass(0, 16384)}, {out(0, "ab")}, "", Stage::filtering},
        PeekCase{"RePeekCapsTheBytesShownAtTheNewPeekSize", 2, {"abcdef"},
                 {pass(0, 4)}, {out(0, "ab"), out(0, "abcd")}, "abcdef", Stage::passing},
        PeekCase{"PassingPartOfTheShownBytesShowsTheRestFromTheirOffset", 10, {"0123456789ABCDEF"},
                 {pass(4, 3)}, {out(0, "0123456789"), out(4, "456")}, "0123456789ABCDEF", Stage::passing},
        PeekCase{"PassingBeyondTheShownBytesLetsLaterBytesGoUnseenUpToTheLimit", 4, {"abcd", "efgh", "ijkl"},
                 {pass(10, 1), pass(3, 1)}, {out(0, "abcd"), out(10, "k")}, "abcdefghijkl", Stage::filtering},
        PeekCase{"PassingExactlyTheShownBytesShowsTheNextBytesWhenTheyCome", 4096, {"ab", "cd"},
                 {pass(2, 4096)}, {out(0, "ab"), out(2, "cd")}, "abcd", Stage::passing},
        PeekCase{"ALengthPrefixedStreamIsReadOneMessageAtATime", 1024, {"\000"s, "\003abc\000\002xy"s},
                 {pass(0, 2), pass(0, 5), pass(5, 2), pass(0, 4), pass(4, 2)},
                 {out(0, "\000"s), out(0, "\000\003"s), out(0, "\000\003abc"s), out(5, "\000\002"s),
                  out(5, "\000\002xy"s)},
                 "\000\003abc\000\002xy"s, Stage::filtering},
        PeekCase{"DropPassesNothingMore", 4, {"abcd", "efgh"},
                 {NEFilterDataVerdict::drop()}, {out(0, "abcd")}, "", Stage::dropped},
        PeekCase{"DropAfterAPassKeepsWhatWasPassed", 2, {"abcd"},
                 {pass(2, 2), NEFilterDataVerdict::drop()}, {out(0, "ab"), out(2, "cd")}, "ab", Stage::dropped}),
    [](const auto& info) { return std::string(info.param.name); });

// --- New-flow verdicts.

TEST_F(FakeFlowHostTest, AllowedFlowsPassBothWaysUnseen) {
    // No verdict is arranged, so this rests on the scripted provider answering allow by default.
    auto flow = host->openSocketFlow(tcpFlow());
    host->sendOutbound(flow, asBytes("hello"));
    host->receiveInbound(flow, asBytes("world"));
    auto status = host->status(flow);
    EXPECT_EQ(text(status.outboundPassed), "hello");
    EXPECT_EQ(text(status.inboundPassed), "world");
    EXPECT_TRUE(provider->seen().empty());
    ASSERT_EQ(status.newFlowVerdicts.size(), 1u);
    EXPECT_EQ(status.newFlowVerdicts[0], NEFilterNewFlowVerdict::allow());
}

TEST_F(FakeFlowHostTest, ADroppedFlowIsClosedAndPassesNothing) {
    provider->newFlowVerdict = [] { return NEFilterNewFlowVerdict::drop(); };
    auto flow = host->openSocketFlow(tcpFlow());
    host->sendOutbound(flow, asBytes("hello"));
    auto status = host->status(flow);
    EXPECT_TRUE(status.closed);
    // Bytes sent to a dropped flow vanish without a fault, which TearDown confirms.
    EXPECT_EQ(status.outbound, Stage::dropped);
    EXPECT_EQ(status.inbound, Stage::dropped);
    EXPECT_TRUE(status.outboundPassed.empty());
}

TEST_F(FakeFlowHostTest, EachDirectionIsFilteredOnlyWhenAsked) {
    // The outbound peek of 4096 has no effect, because the flag before it is false.
    provider->newFlowVerdict = [] { return NEFilterNewFlowVerdict::filterDataVerdict(true, 3, false, 4096); };
    provider->answerInbound({pass(3, 3)});
    auto flow = host->openSocketFlow(tcpFlow());
    host->sendOutbound(flow, asBytes("question"));
    host->receiveInbound(flow, asBytes("answer"));
    // The first three bytes are shown and passed by pass(3, 3), which shows the other three from
    // offset 3. The answers then run out, and the default allow passes those.
    EXPECT_EQ(provider->seen(), (std::vector<Seen>{in(0, "ans"), in(3, "wer")}));
    auto status = host->status(flow);
    EXPECT_EQ(text(status.outboundPassed), "question");
    EXPECT_EQ(text(status.inboundPassed), "answer");
    EXPECT_EQ(status.outbound, Stage::passing);
}

TEST_F(FakeFlowHostTest, FinishingWhileFilteredAsksForTheCompleteVerdictOnce) {
    peekOutbound(4);
    // The first answer shows "abcd" again grown to "abcdef". The second finds nothing new to show,
    // so all six bytes are held until the finish.
    provider->answerOutbound({pass(0, 100), pass(0, 100)});
    auto flow = host->openSocketFlow(tcpFlow());
    host->sendOutbound(flow, asBytes("abcdef"));
    EXPECT_TRUE(host->status(flow).outboundPassed.empty());
    host->finishOutbound(flow);
    // A second finish must not ask again, so the list below has a single complete entry. The
    // default answer to it is allow, which releases the held bytes.
    host->finishOutbound(flow);
    EXPECT_EQ(provider->seen(), (std::vector<Seen>{out(0, "abcd"), out(0, "abcdef"), outboundComplete()}));
    EXPECT_EQ(text(host->status(flow).outboundPassed), "abcdef");
}

// --- Pauses and resumes.

TEST_F(FakeFlowHostTest, BytesWaitWhileAFlowIsPausedAtItsStartAndMoveWhenItIsResumed) {
    provider->newFlowVerdict = [] { return NEFilterNewFlowVerdict::pause(); };
    auto flow = host->openSocketFlow(tcpFlow());
    host->sendOutbound(flow, asBytes("GET / HTTP/1.1\r\n"));
    host->receiveInbound(flow, asBytes("early"));
    EXPECT_EQ(host->status(flow).outbound, Stage::paused);
    EXPECT_EQ(host->status(flow).inbound, Stage::paused);
    EXPECT_TRUE(host->status(flow).outboundPassed.empty());

    // The resume stands in for the new-flow verdict, so the waiting bytes are handled as if it had
    // been given at the start. Outbound is peeked at three bytes, while inbound, not filtered, is
    // released at once.
    provider->resumeFlow(flow, NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, 3));
    host->settle();
    EXPECT_EQ(provider->seen(), (std::vector<Seen>{out(0, "GET")}));
    auto status = host->status(flow);
    EXPECT_EQ(text(status.outboundPassed), "GET / HTTP/1.1\r\n");
    EXPECT_EQ(text(status.inboundPassed), "early");
    // The resume that was applied is recorded in the flow's status.
    EXPECT_EQ(status.resumes.size(), 1u);
}

TEST_F(FakeFlowHostTest, ADataResumeCountsFromTheOffsetThatWasPaused) {
    peekOutbound(2);
    // "ab" is shown and passed, then "cd" is shown at offset 2 and answered with a pause, so the
    // flow stops with two bytes passed.
    provider->answerOutbound({pass(2, 2), NEFilterDataVerdict::pause()});
    auto flow = host->openSocketFlow(tcpFlow());
    host->sendOutbound(flow, asBytes("abcdefgh"));
    EXPECT_EQ(host->status(flow).outbound, Stage::paused);
    EXPECT_EQ(text(host->status(flow).outboundPassed), "ab");

    // Counted from offset 2, this passes "c" and shows three bytes from offset 3. The default
    // allow then passes the rest.
    provider->resumeFlow(flow, pass(1, 3));
    host->settle();
    EXPECT_EQ(provider->seen(), (std::vector<Seen>{out(0, "ab"), out(2, "cd"), out(3, "def")}));
    EXPECT_EQ(text(host->status(flow).outboundPassed), "abcdefgh");
}

TEST_F(FakeFlowHostTest, ResumesFromManyThreadsSettleEveryFlow) {
    provider->newFlowVerdict = [] { return NEFilterNewFlowVerdict::pause(); };
    // Filled before the threads start and only read by them, so the vector needs no lock.
    std::vector<std::shared_ptr<NEFilterSocketFlow>> flows;
    for (int i = 0; i < 64; ++i) {
        flows.push_back(host->openSocketFlow(tcpFlow()));
        host->sendOutbound(flows.back(), asBytes("x"));
    }
    std::vector<std::thread> resumers;
    for (size_t first = 0; first < 4; ++first) {
        resumers.emplace_back([&, first] {
            // Each thread takes every fourth flow: the first gets 0, 4, 8 and so on up to 60. No
            // flow is resumed twice, which would be a fault.
            for (size_t i = first; i < flows.size(); i += 4) {
                provider->resumeFlow(flows[i], NEFilterNewFlowVerdict::allow());
            }
        });
    }
    // All resumes must have been made before settling, or settle() could return with some still to
    // come.
    for (auto& resumer : resumers) resumer.join();
    host->settle();
    for (const auto& flow : flows) EXPECT_EQ(text(host->status(flow).outboundPassed), "x");
}

TEST(FakeFlowHost, RecordsResumesItCannotApplyAsFaultsAndIgnoresThoseOfClosedFlows) {
    // Made here rather than in the fixture, whose TearDown fails on any fault.
    auto host = FakeFlowHost::make();
    auto provider = std::make_shared<ScriptedProvider>();
    host->enable([&] { return provider; });
    auto running = host->openSocketFlow(tcpFlow());
    provider->resumeFlow(running, NEFilterNewFlowVerdict::allow());
    provider->resumeFlow(running, NEFilterDataVerdict::allow());
    provider->resumeFlow(std::make_shared<NEFilterSocketFlow>(tcpFlow()), NEFilterNewFlowVerdict::allow());

    provider->newFlowVerdict = [] { return NEFilterNewFlowVerdict::pause(); };
    auto paused = host->openSocketFlow(tcpFlow());
    provider->resumeFlow(paused, NEFilterNewFlowVerdict::pause());
    provider->resumeFlow(paused, NEFilterDataVerdict::allow());
    host->settle();
    // Two faults come from resuming a flow that was not paused and one from a flow the host never
    // opened. The last two come from answering a paused new flow with another pause and with a
    // data verdict.
    EXPECT_EQ(host->faults().size(), 5u);

    // The provider still answers pause, so this flow is closed while it waits for a resume. That
    // resume, and the one made after the filter is disabled, add no fault.
    auto closing = host->openSocketFlow(tcpFlow());
    host->close(closing);
    provider->resumeFlow(closing, NEFilterNewFlowVerdict::allow());
    host->disable(platform::NEProviderStopReason::providerDisabled);
    provider->resumeFlow(paused, NEFilterNewFlowVerdict::allow());
    host->settle();
    EXPECT_EQ(host->faults().size(), 5u);
    EXPECT_TRUE(host->status(closing).resumes.empty());
    // Resumes that were refused are not recorded either: this flow was given three and none was
    // applied.
    EXPECT_TRUE(host->status(paused).resumes.empty());
}

TEST(FakeFlowHost, AQuietHostKeepsNoHistoryAndAForgottenFlowIsGone) {
    // The last send below leaves a fault on purpose, so the fixture's host can't be used.
    auto host = FakeFlowHost::make();
    auto provider = std::make_shared<ScriptedProvider>();
    host->enable([&] { return provider; });
    host->setQuiet(true);
    provider->newFlowVerdict = [] {
        auto verdict = NEFilterNewFlowVerdict::allow();
        // Asks for reports, so that an empty report list shows the quiet setting at work and not
        // just a flow without reports.
        verdict.shouldReport = true;
        return verdict;
    };
    auto flow = host->openSocketFlow(tcpFlow());
    host->sendOutbound(flow, asBytes("hello"));
    host->close(flow);
    auto status = host->status(flow);
    // Quiet drops the history of verdicts and reports, while the passed bytes and the closed state
    // are still kept.
    EXPECT_EQ(text(status.outboundPassed), "hello");
    EXPECT_TRUE(status.closed);
    EXPECT_TRUE(status.newFlowVerdicts.empty());
    EXPECT_TRUE(status.reports.empty());
    EXPECT_TRUE(host->faults().empty());

    host->forget(flow);
    // Asking about a forgotten flow gives a blank status, but sending on it is a fault.
    EXPECT_TRUE(host->status(flow).outboundPassed.empty());
    host->sendOutbound(flow, asBytes("more"));
    EXPECT_EQ(host->faults().size(), 1u);
}

// --- Reports.

TEST_F(FakeFlowHostTest, AFlowThatAsksForReportsGetsThemWithItsByteCounts) {
    provider->newFlowVerdict = [] {
        auto verdict = NEFilterNewFlowVerdict::allow();
        verdict.shouldReport = true;
        verdict.statisticsReportFrequency = platform::NEFilterReportFrequency::high;
        return verdict;
    };
    auto flow = host->openSocketFlow(tcpFlow());
    host->sendOutbound(flow, asBytes("12345"));
    host->receiveInbound(flow, asBytes("123"));
    // True tells that a statistics report was delivered. It comes between the new-flow report and
    // the closing one.
    EXPECT_TRUE(host->reportStatistics(flow));
    host->close(flow);

    auto reports = provider->reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].event, NEFilterReportEvent::newFlow);
    EXPECT_EQ(reports[0].action, platform::NEFilterAction::allow);
    EXPECT_EQ(reports[1].event, NEFilterReportEvent::statistics);
    EXPECT_EQ(reports[2].event, NEFilterReportEvent::flowClosed);
    // Both later reports carry the totals so far, 5 out and 3 in, as nothing moved between them.
    for (size_t i : {1, 2}) {
        EXPECT_EQ(reports[i].flow, flow);
        EXPECT_EQ(reports[i].bytesOutboundCount, 5u);
        EXPECT_EQ(reports[i].bytesInboundCount, 3u);
    }
}

TEST_F(FakeFlowHostTest, AFollowedFlowDroppedInItsDataIsReportedClosed) {
    peekOutbound(4);
    auto dropping = NEFilterDataVerdict::drop();
    dropping.shouldReport = true;
    // Only the drop asks for reports, so neither the new flow nor the first pass is reported.
    provider->answerOutbound({pass(2, 2), dropping});
    auto flow = host->openSocketFlow(tcpFlow());
    host->sendOutbound(flow, asBytes("abcdef"));

    auto reports = provider->reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].event, NEFilterReportEvent::dataDecision);
    EXPECT_EQ(reports[0].action, platform::NEFilterAction::drop);
    EXPECT_EQ(reports[1].event, NEFilterReportEvent::flowClosed);
    // "ab" was passed before "cd" was shown and dropped, so only two of the six bytes sent count.
    EXPECT_EQ(reports[1].bytesOutboundCount, 2u);
    // The drop ended the flow, so there is nothing left to report on.
    EXPECT_FALSE(host->reportStatistics(flow));
}

TEST_F(FakeFlowHostTest, AFlowThatDidNotAskForReportsGetsNone) {
    auto flow = host->openSocketFlow(tcpFlow());
    EXPECT_FALSE(host->reportStatistics(flow));
    host->close(flow);
    EXPECT_TRUE(provider->reports().empty());

    // A report handed over directly reaches the provider even though it names no flow.
    host->deliverReport(platform::NEFilterReport{});
    ASSERT_EQ(provider->reports().size(), 1u);
    EXPECT_FALSE(provider->reports()[0].flow);
}

// --- The filter's life and its settings.

TEST_F(FakeFlowHostTest, StartsThenStopsAndAfterwardsFlowsPassUnfiltered) {
    EXPECT_EQ(host->startOutcome().completions, 1);
    EXPECT_FALSE(host->startOutcome().error);
    peekOutbound(2);
    // Asks to see four bytes where only two have come, so "ab" is held when the filter stops.
    provider->answerOutbound({pass(0, 4)});
    auto flow = host->openSocketFlow(tcpFlow());
    host->sendOutbound(flow, asBytes("ab"));
    EXPECT_TRUE(host->status(flow).outboundPassed.empty());

    EXPECT_TRUE(host->disable(platform::NEProviderStopReason::userInitiated));
    // Stopping the filter releases what it held rather than losing it.
    EXPECT_EQ(text(host->status(flow).outboundPassed), "ab");
    auto later = host->openSocketFlow(tcpFlow());
    host->sendOutbound(later, asBytes("cd"));
    EXPECT_EQ(text(host->status(later).outboundPassed), "cd");
}

TEST_F(FakeFlowHostTest, AnswersSettingsAsArrangedAndKeepsTheLastAcceptedInForce) {
    auto settings = [](size_t rules) {
        platform::NEFilterSettings made;
        // The rules are blank, since only their number matters to the room check and to comparing
        // settings.
        made.rules.resize(rules);
        return made;
    };
    std::vector<std::optional<NEFilterError>> answers;
    auto record = [&answers](std::optional<NEFilterError> error) { answers.push_back(std::move(error)); };

    // With room for three, the first application fits, the second is one rule too many, and the
    // third would fit but is made to fail.
    host->setRuleRoom(3);
    provider->apply(settings(3), record);
    provider->apply(settings(4), record);
    host->failNextApplication(NEFilterError{"busy"});
    provider->apply(settings(1), record);
    host->settle();
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_FALSE(answers[0]);
    ASSERT_TRUE(answers[1]);
    ASSERT_TRUE(answers[2]);
    EXPECT_EQ(answers[2]->localizedDescription, "busy");
    // Neither refusal disturbs the settings accepted before them.
    EXPECT_EQ(host->settingsInForce(), settings(3));

    host->holdApplications(true);
    provider->apply(settings(2), record);
    host->settle();
    // While held, an application is recorded but its callback has not run, so there are still
    // three answers.
    EXPECT_EQ(answers.size(), 3u);
    EXPECT_FALSE(host->applications().back().answered);
    EXPECT_EQ(host->answerHeldApplications(), 1u);
    host->settle();
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_FALSE(answers[3]);
    EXPECT_EQ(host->settingsInForce(), settings(2));
    // Refused applications are kept in the record as well as accepted ones.
    EXPECT_EQ(host->applications().size(), 4u);
}

TEST(NEFilterDataProvider, WithoutAHostSettingsFailAndResumesDoNothing) {
    platform::ManualTimeScope time;
    platform::NEFilterDataProvider provider;
    std::optional<NEFilterError> answer;
    provider.apply(platform::NEFilterSettings{}, [&](std::optional<NEFilterError> error) { answer = error; });
    provider.resumeFlow(std::make_shared<NEFilterSocketFlow>(tcpFlow()), NEFilterNewFlowVerdict::allow());
    // The failure is delivered later and not from within apply(), so the answer is there only
    // after settling.
    time.settle();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->localizedDescription, "no filter host");
}

}  // namespace
