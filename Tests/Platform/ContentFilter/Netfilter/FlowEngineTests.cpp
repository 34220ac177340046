/*
 * Drives FlowEngine with hand-made packets and a clock that moves when a test advances it. A
 * packet that needs a decision is held and raises a question; the answer, sent back under the
 * question's number, yields verdicts for held packets and may raise the next question. The fixture
 * gathers questions, log lines and reports as they come and hands the verdicts back for
 * comparison. Its answers go to the newest question, so the order of feeding and answering
 * matters. Packet ids count up from 1 in each Traffic, and expected ids follow the order in which
 * packets were made.
 */
#include "Platform/ContentFilter/Netfilter/FlowEngine.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "Platform/ContentFilter/Netfilter/NetfilterRules.h"
#include "Platform/Dispatch/ManualTimeScope.h"

using platform::FlowEngine;
using platform::NEFilterDataVerdict;
using platform::NEFilterNewFlowVerdict;
using platform::NetfilterRules;
using Kind = FlowEngine::PacketVerdict::Kind;
using QuestionKind = FlowEngine::Question::Kind;
using Verdict = FlowEngine::PacketVerdict;
using Verdicts = std::vector<Verdict>;

namespace {

// Outbound test packets carry this mark, so a verdict that overwrote it instead of adding bits
// would fail the comparison.
constexpr uint32_t foreignMark = 0x00000ca6;  // a VPN's routing mark: ours go beside it
constexpr uint16_t localPort = 40000;

Verdict accepted(uint32_t id) {
    return {id, Kind::accept, 0};
}
Verdict dropped(uint32_t id) {
    return {id, Kind::drop, 0};
}
// The expected mark is the whole value, foreign bits included, because a repeat verdict sets the
// packet's full mark.
Verdict marked(uint32_t id, uint32_t bits) {
    return {id, Kind::repeat, foreignMark | bits};
}

std::string text(const platform::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Packets of one flow from 192.0.2.10 to 198.51.100.7.
struct Traffic {
    uint8_t protocol = IPPROTO_TCP;
    uint16_t remotePort = 443;
    uint32_t outboundBase = 1000;  // the first byte after the SYN
    uint32_t inboundBase = 7000;
    // Making a packet uses up an id even if it is not fed: after a SYN with id 1, the first data
    // packet has id 2.
    uint32_t nextId = 1;

    FlowEngine::Packet make(bool outbound) {
        FlowEngine::Packet packet;
        packet.id = nextId++;
        packet.outbound = outbound;
        packet.family = AF_INET;
        packet.protocol = protocol;
        FlowEngine::Address local{192, 0, 2, 10};
        FlowEngine::Address remote{198, 51, 100, 7};
        // The ends swap with the direction while local and remote stay put, so both directions
        // must be matched to one flow.
        packet.source = outbound ? local : remote;
        packet.destination = outbound ? remote : local;
        packet.sourcePort = outbound ? localPort : remotePort;
        packet.destinationPort = outbound ? remotePort : localPort;
        // Inbound packets come without a mark, which is why their verdicts are plain accepts or
        // drops in these tests.
        packet.mark = outbound ? foreignMark : 0;
        return packet;
    }
    FlowEngine::Packet syn() {
        auto packet = make(true);
        packet.uid = 1000;
        packet.syn = true;
        // A SYN takes up one sequence number. With a base of 1000 it is sent as 999, and stream
        // offset 0 falls on 1000.
        packet.sequence = outboundBase - 1;
        return packet;
    }
    FlowEngine::Packet synAck() {
        auto packet = make(false);
        packet.syn = packet.ack = true;
        // The same step back as for the outbound SYN: 6999 here, so the first inbound byte is
        // 7000.
        packet.sequence = inboundBase - 1;
        return packet;
    }
    // Bytes at `offset` of a direction's stream (a datagram for UDP).
    FlowEngine::Packet data(uint64_t offset, const std::string& bytes, bool outbound = true) {
        auto packet = make(outbound);
        packet.ack = protocol == IPPROTO_TCP;
        // The cast keeps the low 32 bits, so streams can run past the end of the sequence space:
        // base 0xfffffffe with offset 4 gives 2.
        packet.sequence = static_cast<uint32_t>((outbound ? outboundBase : inboundBase) + offset);
        packet.payload.assign(bytes.begin(), bytes.end());
        return packet;
    }
    // An empty segment with FIN set; the offset is where the stream ends, which is the count of
    // bytes sent before it.
    FlowEngine::Packet fin(uint64_t offset) {
        auto packet = data(offset, "");
        packet.fin = true;
        return packet;
    }
};

class FlowEngineTest : public testing::Test {
protected:
    // Until ready() is called, packets wait and raise no question.
    void SetUp() override { engine.ready(); }

    // Feeds a packet; keeps the questions it raised and answers its verdicts.
    Verdicts feed(FlowEngine::Packet packet) { return take(engine.packet(std::move(packet))); }
    // Needs a question in the list. After openPeeking, which clears it, a packet must raise a new
    // one before an answer can be given.
    Verdicts answerFlow(const NEFilterNewFlowVerdict& verdict) { return take(engine.answer(lastQuestion().number, verdict)); }
    Verdicts answerData(const NEFilterDataVerdict& verdict) { return take(engine.answer(lastQuestion().number, verdict)); }
    Verdicts tick() { return take(engine.tick()); }

    // Moves the side results into the fixture's lists, where they pile up over the test, and
    // returns the verdicts of this one step. The shrank flag is not kept, so tests of it call
    // engine.tick() directly.
    Verdicts take(FlowEngine::Actions actions) {
        for (auto& question : actions.questions) questions.push_back(std::move(question));
        for (auto& line : actions.logLines) logLines.push_back(std::move(line));
        for (auto& report : actions.reports) reports.push_back(std::move(report));
        return actions.verdicts;
    }
    // The reference holds until the list next changes; copy what is needed before feeding or
    // answering again.
    const FlowEngine::Question& lastQuestion() { return questions.back(); }

    // Opens a TCP flow whose outbound bytes are peeked `peek` at a time.
    void openPeeking(size_t peek) {
        // The SYN takes id 1, so the first packet a test makes afterwards has id 2. Inbound bytes
        // are not filtered.
        feed(traffic.syn());
        ASSERT_EQ(answerFlow(NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, peek)),
                  Verdicts{marked(1, NetfilterRules::inspectMark)});
        // Drops the new-flow question, so that tests can count data questions from zero.
        questions.clear();
    }

    // Declared before the engine, so the manual clock is in place when the engine is built and
    // still there when it is destroyed.
    platform::ManualTimeScope time;
    FlowEngine engine;
    Traffic traffic;
    std::vector<FlowEngine::Question> questions;
    std::vector<std::string> logLines;
    std::vector<FlowEngine::Report> reports;
};

// Works for new-flow and data verdicts alike, as both have these two fields. The template
// parameter hides the Verdict alias above.
template <typename Verdict>
Verdict reporting(Verdict verdict, platform::NEFilterReportFrequency frequency) {
    verdict.shouldReport = true;
    verdict.statisticsReportFrequency = frequency;
    return verdict;
}

using platform::NEFilterAction;
using platform::NEFilterReportEvent;
using platform::NEFilterReportFrequency;

// The parts of a report that can be listed in a table. Flow and key are left out and are checked
// separately where they matter.
struct Reported {
    NEFilterReportEvent event;
    NEFilterAction action;
    NEFilterReportFrequency frequency;

    bool operator==(const Reported&) const = default;
};

std::vector<Reported> reported(const std::vector<FlowEngine::Report>& reports) {
    std::vector<Reported> result;
    for (const auto& each : reports) result.push_back({each.report.event, each.report.action, each.frequency});
    return result;
}

}  // namespace

TEST_F(FlowEngineTest, NewFlowVerdictsBecomeMarkBitsOnTheFirstPacket) {
    struct Case {
        const char* name;
        NEFilterNewFlowVerdict verdict;
        uint32_t bits;
    };
    for (const auto& row : {Case{"allow", NEFilterNewFlowVerdict::allow(), NetfilterRules::allowMark},
                            Case{"drop", NEFilterNewFlowVerdict::drop(), NetfilterRules::dropMark},
                            Case{"filter data", NEFilterNewFlowVerdict::filterDataVerdict(true, 10, false, 0),
                                 NetfilterRules::inspectMark}}) {
        // A new engine and Traffic per row keep the flows apart and start the ids at 1 again.
        FlowEngine fresh;
        fresh.ready();
        Traffic flow;
        auto asked = fresh.packet(flow.syn());
        // The SYN is held while the question is open: no verdict comes out until the answer.
        ASSERT_EQ(asked.verdicts, Verdicts{}) << row.name;
        ASSERT_EQ(asked.questions.size(), 1u);
        const auto& question = asked.questions.front();
        EXPECT_EQ(question.kind, QuestionKind::newFlow);
        EXPECT_EQ(question.flow->socketType(), SOCK_STREAM);
        EXPECT_EQ(question.flow->remoteEndpoint(), (platform::NWHostEndpoint{"198.51.100.7", "443"}));
        EXPECT_EQ(question.flow->localEndpoint(), (platform::NWHostEndpoint{"192.0.2.10", "40000"}));
        // What the host needs to find the flow's process.
        EXPECT_EQ(question.ends, (platform::SocketEnds{AF_INET, IPPROTO_TCP, platform::Bytes{192, 0, 2, 10},
                                                       platform::Bytes{198, 51, 100, 7}, 40000, 443}));
        EXPECT_EQ(question.uid, 1000u);
        EXPECT_EQ(fresh.answer(question.number, row.verdict).verdicts, Verdicts{marked(1, row.bits)}) << row.name;

        // A later packet reaches the queue only when the mark lost our bits:
        // it is marked again, never asked again.
        auto again = fresh.packet(flow.data(0, "x"));
        EXPECT_TRUE(again.questions.empty()) << row.name;
        EXPECT_EQ(again.verdicts, Verdicts{marked(2, row.bits)}) << row.name;
        // Replies of a dropped flow go nowhere; others go on.
        auto reply = fresh.packet(flow.synAck());
        EXPECT_EQ(reply.verdicts.front().kind, row.bits == NetfilterRules::dropMark ? Kind::drop : Kind::accept);
    }
}

TEST_F(FlowEngineTest, PacketsWaitForTheFirstRulesUpToALimit) {
    for (bool failsClosed : {false, true}) {
        FlowEngine early;
        early.setFailsClosed(failsClosed);
        // The question is put off along with the packet; ready() raises it below.
        EXPECT_TRUE(early.packet(traffic.syn()).questions.empty());
        // The SYN was the first waiting packet and this adds 4095, which fills the 4096 places.
        // The next packet is settled by the fail policy at once.
        for (size_t count = 1; count < 4096; ++count) early.packet(traffic.data(0, "x"));
        auto beyond = traffic.data(0, "x");
        EXPECT_EQ(early.packet(beyond).verdicts,
                  Verdicts{failsClosed ? dropped(beyond.id) : accepted(beyond.id)});
        // The waiting packets belong to one flow, so 4096 of them raise a single question.
        EXPECT_EQ(early.ready().questions.size(), 1u);
    }
}

TEST_F(FlowEngineTest, APausedFlowDropsResentSynsAndSettlesWhenResumed) {
    feed(traffic.syn());
    // A pause settles nothing: the SYN stays held, and no verdict goes out for it.
    EXPECT_EQ(answerFlow(NEFilterNewFlowVerdict::pause()), Verdicts{});
    auto flow = lastQuestion().flow;
    auto resent = traffic.syn();
    // The first SYN still stands for the flow, so the copy is dropped rather than held beside it,
    // and resuming later gives a verdict for id 1 alone.
    EXPECT_EQ(feed(resent), Verdicts{dropped(resent.id)});
    EXPECT_EQ(take(engine.resume(flow, NEFilterNewFlowVerdict::allow())),
              Verdicts{marked(1, NetfilterRules::allowMark)});
}

TEST_F(FlowEngineTest, AResumeThatOvertakesItsPauseAnswerWaitsForIt) {
    feed(traffic.syn());
    auto flow = lastQuestion().flow;
    // The question is still open, so the resume gives no verdict yet. It is remembered, and the
    // pause answer that follows releases the SYN with the allow bits instead of leaving it paused.
    EXPECT_EQ(take(engine.resume(flow, NEFilterNewFlowVerdict::allow())), Verdicts{});
    EXPECT_EQ(answerFlow(NEFilterNewFlowVerdict::pause()), Verdicts{marked(1, NetfilterRules::allowMark)});
}

TEST_F(FlowEngineTest, APausedUDPFlowHoldsSixtyFourDatagrams) {
    traffic.protocol = IPPROTO_UDP;
    traffic.remotePort = 53;
    // The first datagram raises the question and the others queue behind it. The pause answer
    // releases none, so the limit spans the time before and after it.
    for (int index = 0; index < 64; ++index) EXPECT_EQ(feed(traffic.data(0, "query")), Verdicts{});
    EXPECT_EQ(answerFlow(NEFilterNewFlowVerdict::pause()), Verdicts{});
    // Ids 1 to 64 are held, so 65 is over the limit.
    EXPECT_EQ(feed(traffic.data(0, "query")), Verdicts{dropped(65)});
    EXPECT_EQ(take(engine.resume(lastQuestion().flow, NEFilterNewFlowVerdict::allow())).size(), 64u);
}

TEST_F(FlowEngineTest, ReorderedBytesAreShownInOrderAndPassedAsTheVerdictsSay) {
    openPeeking(5);
    // WORLD has id 2 though its bytes come second. Showing it now would give the filter bytes 5 to
    // 9 without 0 to 4.
    EXPECT_EQ(feed(traffic.data(5, "WORLD")), Verdicts{}) << "held behind a gap";
    EXPECT_TRUE(questions.empty());
    // The gap is closed and ten bytes are in order, but the peek is five, so the question stops
    // after HELLO.
    EXPECT_EQ(feed(traffic.data(0, "HELLO")), Verdicts{});
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(lastQuestion().kind, QuestionKind::outboundData);
    EXPECT_EQ(text(lastQuestion().bytes), "HELLO");

    // The verdict passes 5 bytes and asks to see 5 more. HELLO, id 3, lies wholly below the limit
    // and goes; WORLD becomes the next question at offset 5.
    EXPECT_EQ(answerData(NEFilterDataVerdict(5, 5)), Verdicts{marked(3, NetfilterRules::inspectMark)});
    EXPECT_EQ(lastQuestion().offset, 5u);
    EXPECT_EQ(text(lastQuestion().bytes), "WORLD");
    EXPECT_EQ(answerData(NEFilterDataVerdict::allow()), Verdicts{marked(2, NetfilterRules::allowMark)})
        << "the whole flow is allowed: its mark stops the queueing";
    EXPECT_EQ(engine.heldBytes(), 0u);
}

TEST_F(FlowEngineTest, APacketAcrossThePassLimitWaitsWholeAndPassedBytesGoAtOnceWhenResent) {
    openPeeking(4);
    feed(traffic.data(0, "0123456789"));
    EXPECT_EQ(text(lastQuestion().bytes), "0123");
    // Passing 4 bytes moves the limit to 4, but the packet reaches to 10. It stays held, and the
    // next four bytes are shown from it.
    EXPECT_EQ(answerData(NEFilterDataVerdict(4, 4)), Verdicts{}) << "never cut";
    EXPECT_EQ(lastQuestion().offset, 4u);
    EXPECT_EQ(text(lastQuestion().bytes), "4567");
    // The pass count starts at the question's offset: 4 + 6 = 10, which covers the whole packet.
    EXPECT_EQ(answerData(NEFilterDataVerdict(6, 4)), Verdicts{marked(2, NetfilterRules::inspectMark)});

    auto resent = traffic.data(0, "0123456789");
    // Its bytes lie below the pass limit, so the copy is marked without being held or asked about
    // again.
    EXPECT_EQ(feed(resent), Verdicts{marked(resent.id, NetfilterRules::inspectMark)});
    EXPECT_EQ(engine.heldBytes(), 0u);
}

TEST_F(FlowEngineTest, ARepeekWithNothingNewForASecondLetsTheSegmentsGoAndShowsThemAgainLater) {
    openPeeking(100);
    feed(traffic.data(0, "GET / HT"));
    // Nothing is passed and up to 100 bytes are wanted, but 8 are there. The segment stays held in
    // the hope of more.
    EXPECT_EQ(answerData(NEFilterDataVerdict(0, 100)), Verdicts{});
    time.advance(0.9);
    EXPECT_EQ(tick(), Verdicts{});
    time.advance(0.1);
    // After a full second without new bytes the segment goes. Otherwise a sender waiting for a
    // reply to a short request would be stuck.
    EXPECT_EQ(tick(), Verdicts{marked(2, NetfilterRules::inspectMark)});

    // New bytes raise the question again although 14 is still short of 100, and it starts at
    // offset 0 because the verdict passed none.
    feed(traffic.data(8, "TP/1.1"));
    EXPECT_EQ(lastQuestion().offset, 0u);
    EXPECT_EQ(text(lastQuestion().bytes), "GET / HTTP/1.1") << "released bytes are kept to show";
}

TEST_F(FlowEngineTest, SequenceNumbersWrapAround) {
    // The four bytes of abcd take the numbers 0xfffffffe, 0xffffffff, 0 and 1, so efgh starts at
    // 2. Compared as plain numbers, efgh would seem to come before abcd.
    traffic.outboundBase = 0xfffffffe;
    openPeeking(8);
    feed(traffic.data(0, "abcd"));
    answerData(NEFilterDataVerdict(0, 8));
    feed(traffic.data(4, "efgh"));
    EXPECT_EQ(text(lastQuestion().bytes), "abcdefgh");
}

TEST_F(FlowEngineTest, FinishingAsksOnceWhetherTheStreamMayComplete) {
    openPeeking(10);
    feed(traffic.data(0, "abc"));
    answerData(NEFilterDataVerdict(3, 10));
    // Offset 3 is where the stream ends after abc, so no gap is left before the FIN.
    auto finish = traffic.fin(3);
    // The FIN is let through at once; the completion question it raises does not hold it.
    EXPECT_EQ(feed(finish), Verdicts{marked(finish.id, NetfilterRules::inspectMark)});
    EXPECT_EQ(lastQuestion().kind, QuestionKind::outboundComplete);
    size_t asked = questions.size();
    answerData(NEFilterDataVerdict(0, 10));
    feed(traffic.fin(3));
    // The resent FIN is the same end of the stream, so the count of questions stays as it was.
    EXPECT_EQ(questions.size(), asked);
}

TEST_F(FlowEngineTest, InboundBytesArePeekedWhenAsked) {
    traffic.protocol = IPPROTO_UDP;
    traffic.remotePort = 53;
    feed(traffic.data(0, "query"));
    // Inbound bytes are peeked up to 512 and outbound ones are not filtered, so the query goes out
    // on this answer.
    EXPECT_EQ(answerFlow(NEFilterNewFlowVerdict::filterDataVerdict(true, 512, false, 0)),
              Verdicts{marked(1, NetfilterRules::inspectMark)});
    // The six bytes are held and shown at once, though fewer than the 512 asked for.
    EXPECT_EQ(feed(traffic.data(0, "answer", false)), Verdicts{});
    EXPECT_EQ(lastQuestion().kind, QuestionKind::inboundData);
    EXPECT_EQ(text(lastQuestion().bytes), "answer");
    // Even with the flow allowed, an inbound packet is accepted with mark 0 and not repeated with
    // allow bits. The verdict is spelled out because its fourth field is given too.
    EXPECT_EQ(answerData(NEFilterDataVerdict::allow()), (Verdicts{Verdict{2, Kind::accept, 0, false}}));
}

TEST_F(FlowEngineTest, HeldBytesStayWithinThePeekAndAMargin) {
    openPeeking(10);
    std::string chunk(16 * 1024, 'x');
    // Four chunks of 16 KiB are held, 64 KiB in all, although the filter asked to see ten bytes.
    for (uint64_t offset = 0; offset < 4 * chunk.size(); offset += chunk.size()) {
        EXPECT_EQ(feed(traffic.data(offset, chunk)), Verdicts{});
    }
    auto beyond = traffic.data(4 * chunk.size(), chunk);
    // A fifth chunk would bring the total to 80 KiB and is dropped. TCP sends it again later, so
    // no data is lost to the peer.
    EXPECT_EQ(feed(beyond), Verdicts{dropped(beyond.id)});
    // The dropped chunk must not count towards what is held.
    EXPECT_EQ(engine.heldBytes(), 4 * chunk.size());

    auto cut = traffic.data(10, "partly read");
    cut.cut = true;
    EXPECT_EQ(feed(cut), Verdicts{dropped(cut.id)}) << "bytes the kernel left out cannot be shown";
}

TEST_F(FlowEngineTest, WatchdogsSettleByTheFailPolicyAndLateAnswersAreIgnored) {
    for (bool failsClosed : {false, true}) {
        FlowEngine fresh;
        fresh.ready();
        fresh.setFailsClosed(failsClosed);
        Traffic flow;
        auto question = fresh.packet(flow.syn()).questions.front();
        time.advance(9.9);
        // The answer is still awaited just short of ten seconds; the next 0.1 brings the watchdog.
        EXPECT_TRUE(fresh.tick().verdicts.empty());
        time.advance(0.1);
        auto settled = fresh.tick();
        uint32_t bits = failsClosed ? NetfilterRules::dropMark : NetfilterRules::allowMark;
        EXPECT_EQ(settled.verdicts, Verdicts{marked(1, bits)});
        EXPECT_EQ(settled.logLines.size(), 1u);
        // The question was settled by the watchdog, so its number no longer leads to a verdict,
        // even for an answer that disagrees with the fail policy.
        EXPECT_TRUE(fresh.answer(question.number, NEFilterNewFlowVerdict::allow()).verdicts.empty());

        Traffic paused;
        // Another port makes this a second flow; the first one is settled and would raise no
        // question. Ids start at 1 again with the new Traffic.
        paused.remotePort = 80;
        auto second = fresh.packet(paused.syn()).questions.front();
        fresh.answer(second.number, NEFilterNewFlowVerdict::pause());
        // A paused flow is given 130 seconds, counted from here, against ten for an unanswered
        // question.
        time.advance(129.9);
        EXPECT_TRUE(fresh.tick().verdicts.empty());
        time.advance(0.1);
        EXPECT_EQ(fresh.tick().verdicts, Verdicts{marked(1, bits)});
    }
}

// The connection mark keeps a settled flow's verdict: the engine keeps it
// only for packets queued before the mark was set, so a long connection or
// a burst of them costs no memory here.
TEST_F(FlowEngineTest, SettledFlowsAgeOutSoonAndAStopLetsHeldPacketsGo) {
    for (auto verdict : {NEFilterNewFlowVerdict::allow(), NEFilterNewFlowVerdict::drop()}) {
        Traffic settled;
        feed(settled.syn());
        answerFlow(verdict);
        // Half a second before its time is up the flow is still known, and the packet that follows
        // starts the time anew.
        time.advance(FlowEngine::settledTimeout - 0.5);
        EXPECT_EQ(take(engine.packet(settled.data(0, "late"))).front().kind, Kind::repeat) << "marked again";
        // Nearly two timeouts have passed since the verdict but less than one since the last
        // packet, so the flow stays. The half second after that ends it exactly at the timeout.
        time.advance(FlowEngine::settledTimeout - 0.5);
        tick();
        EXPECT_EQ(engine.flowCount(), 1u) << "seen within the time";
        time.advance(0.5);
        tick();
        EXPECT_EQ(engine.flowCount(), 0u);
    }
    EXPECT_FALSE(engine.tick().shrank) << "too few flows to be worth it";

    Traffic undecided;
    undecided.protocol = IPPROTO_UDP;
    undecided.remotePort = 53;
    feed(undecided.data(0, "query"));
    answerFlow(NEFilterNewFlowVerdict::filterDataVerdict(true, 512, false, 0));
    // A flow under data filtering lasts 180 seconds without packets: still there at 179, gone at
    // 180.
    time.advance(179);
    tick();
    EXPECT_EQ(engine.flowCount(), 1u) << "a filtered flow is still queued: it stays while it is used";
    time.advance(1);
    tick();
    EXPECT_EQ(engine.flowCount(), 0u);

    Traffic held;
    held.remotePort = 8443;
    EXPECT_EQ(take(engine.packet(held.syn())), Verdicts{});
    // The held SYN is accepted without a mark, as no decision was made that a mark could carry.
    EXPECT_EQ(take(engine.stop()), Verdicts{accepted(1)});
    EXPECT_EQ(engine.flowCount(), 0u);
}

// Memory is given back once after a burst, not at every flow that goes.
TEST_F(FlowEngineTest, ABurstOfFlowsForgottenAsksOnceForItsMemoryToBeGivenBack) {
    // The count also serves as the highest remote port, which is why it is cast to 16 bits.
    const auto burst = static_cast<uint16_t>(FlowEngine::shrinkingPeak);
    Traffic lasting;
    lasting.remotePort = 1;
    feed(lasting.syn());
    // Data filtering keeps this flow past the settled timeout, so one flow is left after the burst
    // has aged out.
    answerFlow(NEFilterNewFlowVerdict::filterDataVerdict(true, 10, false, 0));
    // Ports 2 to burst give burst - 1 flows; with the lasting one the engine holds exactly
    // shrinkingPeak.
    for (uint16_t port = 2; port <= burst; ++port) {
        Traffic flow;
        flow.remotePort = port;
        feed(flow.syn());
        answerFlow(NEFilterNewFlowVerdict::allow());
    }
    // The peak is reached but no flow has been forgotten yet, so there is no memory to give back.
    EXPECT_FALSE(engine.tick().shrank);
    time.advance(FlowEngine::settledTimeout);
    auto aged = engine.tick();
    EXPECT_EQ(engine.flowCount(), 1u);
    EXPECT_TRUE(aged.shrank);
    EXPECT_FALSE(engine.tick().shrank) << "once";
}

TEST_F(FlowEngineTest, AFlowThatAsksForReportsCarriesTheReportBitAndItsVerdictsReports) {
    using Event = NEFilterReportEvent;
    constexpr auto high = NEFilterReportFrequency::high;
    struct Case {
        const char* name;
        NEFilterNewFlowVerdict verdict;
        uint32_t bits;
        std::vector<Reported> reports;
    };
    // A reported drop ends the flow in the same answer, so newFlow and flowClosed come together,
    // the latter with no frequency. An allowed flow gives newFlow alone, and a verdict that does
    // not ask for reports gives neither report nor report bit.
    const Case cases[] = {
        {"allow, reported", reporting(NEFilterNewFlowVerdict::allow(), high),
         NetfilterRules::allowMark | NetfilterRules::reportMark, {{Event::newFlow, NEFilterAction::allow, high}}},
        {"drop, reported: closed at once", reporting(NEFilterNewFlowVerdict::drop(), high),
         NetfilterRules::dropMark | NetfilterRules::reportMark,
         {{Event::newFlow, NEFilterAction::drop, high},
          {Event::flowClosed, NEFilterAction::drop, NEFilterReportFrequency::none}}},
        {"allow, not reported", NEFilterNewFlowVerdict::allow(), NetfilterRules::allowMark, {}},
    };
    for (const auto& row : cases) {
        FlowEngine fresh;
        fresh.ready();
        Traffic flow;
        auto asked = fresh.packet(flow.syn());
        auto answered = fresh.answer(asked.questions.front().number, row.verdict);
        EXPECT_EQ(answered.verdicts, Verdicts{marked(1, row.bits)}) << row.name;
        EXPECT_EQ(reported(answered.reports), row.reports) << row.name;
        for (const auto& each : answered.reports) {
            // Compares pointers: the report must name the very flow object the question was about.
            EXPECT_EQ(each.report.flow, asked.questions.front().flow) << row.name;
            EXPECT_EQ(each.key.remotePort, 443) << row.name;
        }
    }
}

TEST_F(FlowEngineTest, AFilteredFlowReportsItsDataDecisionsAndIsClosedByADrop) {
    feed(traffic.syn());
    answerFlow(reporting(NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, 4), NEFilterReportFrequency::low));
    feed(traffic.data(0, "GET "));
    // The report bit comes from the new-flow verdict and stays on the mark beside the inspect bit.
    EXPECT_EQ(answerData(reporting(NEFilterDataVerdict(4, 4), NEFilterReportFrequency::medium)),
              Verdicts{marked(2, NetfilterRules::inspectMark | NetfilterRules::reportMark)});
    // These bytes start at offset 4, where the last verdict stopped passing, so they raise the
    // question that the drop answers.
    feed(traffic.data(4, "/abc"));
    // Not asked again, yet the flow was followed: its drop closes it.
    answerData(NEFilterDataVerdict::drop());
    using Event = NEFilterReportEvent;
    // The drop did not ask for a report, so no second dataDecision appears, but the flow's end is
    // still told.
    EXPECT_EQ(reported(reports),
              (std::vector<Reported>{{Event::newFlow, NEFilterAction::filterData, NEFilterReportFrequency::low},
                                     {Event::dataDecision, NEFilterAction::filterData, NEFilterReportFrequency::medium},
                                     {Event::flowClosed, NEFilterAction::drop, NEFilterReportFrequency::none}}));
}
