/*
 * DNS lookups to port 53 are sent through the fake host, or handed straight to the provider's
 * lookup step, and checked for their verdict and for the steps they set off. The fixture arranges
 * the world before it enables the provider, since the routes and the block list must stand before
 * the first flow opens. Two records of the fakes carry the evidence: lookupSteps holds what was
 * asked, judged or learned with its name or size, and lookupCalls holds the bare order of the
 * steps. A verdict pass(n, m) lets n bytes go and asks to see m bytes next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FlowData.h"
#include "Platform/Logging/Logger.h"

namespace fenwarden::testing {
namespace {

using platform::ByteSpan;
using platform::NEFilterDataVerdict;

class FlowLookupsTest : public FlowDataTest {
protected:
    // The base fixture is set up first, then the world, and the provider is enabled last so that
    // it starts with the routes and policy in place.
    void SetUp() override {
        FlowDataTest::SetUp();
        arrangeWorld();
        start();
    }

    static FlowFacts lookupFlow(int protocol, const std::string& remote = "192.0.2.30") {
        FlowFacts facts;
        facts.protocol = protocol;
        facts.remote = remote;
        facts.port = "53";
        return facts;
    }

    // Opened and read both ways, as lookups are.
    std::shared_ptr<platform::NEFilterSocketFlow> openLookup(int protocol, const std::string& remote = "192.0.2.30") {
        const auto flow = open(lookupFlow(protocol, remote));
        // Inbound data is read with a 4096-byte peek and outbound data with a 1024-byte peek. A
        // flow not recognised as a lookup would fail here, before a test reaches its own checks.
        EXPECT_EQ(verdictOf(flow), platform::NEFilterNewFlowVerdict::filterDataVerdict(true, 4096, true, 1024));
        return flow;
    }

    // DNS over TCP puts a two-byte length, high byte first, before each message. A 33-byte query
    // gets 0x00 0x21 and becomes 35 bytes; the length does not count itself.
    static platform::Bytes framed(const platform::Bytes& message) {
        return wiretest::concat({platform::Bytes{uint8_t(message.size() >> 8), uint8_t(message.size())}, message});
    }

    void checkLookups(bool on) {
        reconfigure([on](FilterConfig& config) { config.checkLookups = on; });
    }
};

TEST_F(FlowLookupsTest, TCPLookupsPassOneWholeMessageAtATime) {
    const auto flow = openLookup(IPPROTO_TCP);
    const auto first = framed(dnsQuery("www.example.com"));  // 35 bytes
    const auto second = framed(dnsQuery("other.example", 2));  // 33 bytes
    // One byte is half of the length, so nothing passes and the provider asks for both length
    // bytes.
    EXPECT_EQ(send(flow, ByteSpan(first).first(1)), pass(0, 2));
    // Eleven bytes are now there. The length reads 33, so the provider asks for 2 + 33 = 35 bytes
    // and still holds everything back.
    EXPECT_EQ(send(flow, ByteSpan(first).subspan(1, 10)), pass(0, 35));
    // The rest of the first and all of the second in one chunk: the first
    // passes alone, the second comes back from its own start.
    send(flow, wiretest::concat({ByteSpan(first).subspan(11), second}));
    std::vector<NEFilterDataVerdict> verdicts;
    for (const auto& delivery : outbound(flow)) verdicts.push_back(delivery.verdict);
    // The 2-byte length shows first, then the message up to its end.
    EXPECT_EQ(verdicts, (std::vector<NEFilterDataVerdict>{pass(0, 2), pass(0, 35), pass(0, 35), pass(35, 2),
                                                          pass(0, 33), pass(33, 2)}));
    // The fifth delivery begins right after the 35 bytes of the first message, so the second
    // message is read from its own length bytes.
    EXPECT_EQ(outbound(flow)[4].offset, 35u);
    EXPECT_EQ(lookupSteps, (std::vector<std::string>{"question www.example.com", "question other.example"}));
    EXPECT_EQ(host->status(flow).outboundPassed, wiretest::concat({first, second}));
    // Six deliveries give two counted decisions: a message shown in part is not counted until it
    // is whole.
    EXPECT_EQ(count("unlisted"), 2);
}

TEST_F(FlowLookupsTest, TheFiltersOwnLookupsPassUnread) {
    FlowFacts facts = lookupFlow(IPPROTO_UDP);
    facts.pid = ownPID;
    // The step is called directly on a flow the host never opened. The answer is allow() and not a
    // byte count, so later data of the flow needs no further verdict, and the empty record shows
    // that no question was noted.
    EXPECT_EQ(provider->lookup(*unopened(facts), dnsQuery("blocked.example")), NEFilterDataVerdict::allow());
    EXPECT_TRUE(lookupSteps.empty());
}

TEST_F(FlowLookupsTest, AChunksLookupStepsRunInTheirOrder) {
    lookupDecisions["blocked.example"] = Policy::Decision::block();
    discoveryRefusedAt = {"192.0.2.30"};
    // These five steps run for a lookup on the direct path before its outcome is known. Rows that
    // go through all of them add their ending with `then`.
    const std::vector<std::string> judged{"asker", "name", "discovery", "route", "decision"};
    const auto then = [&judged](std::vector<std::string> more) {
        more.insert(more.begin(), judged.begin(), judged.end());
        return more;
    };
    // verdictPasses is what the fake lookupVerdict answers, and passes is the expected outcome.
    // They differ where a lookup is allowed by its decision, because its verdict is then not asked
    // for.
    struct Row {
        const char* label;
        int32_t pid;
        const char* remote;
        const char* name;
        bool verdictPasses;
        bool passes;
        std::vector<std::string> calls;
    };
    // The rows differ in where the chain stops. The filter's own lookup ends after the asker, a
    // refused discovery ends before the route is asked, and the tunnel row asks for a fresh route
    // before it decides.
    const std::vector<Row> rows{
        {"the filter's own lookup", ownPID, "192.0.2.30", "www.example.com", false, true, {"asker"}},
        {"allowed on the direct path", 100, "192.0.2.30", "www.example.com", false, true, then({"question"})},
        {"allowed through the tunnel, whose path is asked again", 100, "192.0.2.20", "www.example.com", false, true,
         {"asker", "name", "discovery", "route", "fresh route", "decision", "question"}},
        {"a refused discovery", 100, "192.0.2.30", "_dns.resolver.arpa", false, false, {"asker", "name", "discovery"}},
        {"not allowed and dropped", 100, "192.0.2.30", "blocked.example", false, false, then({"verdict"})},
        {"not allowed but passed by its verdict", 100, "192.0.2.30", "blocked.example", true, true,
         then({"verdict", "question"})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        deniedLookupsPass = row.verdictPasses;
        FlowFacts facts = lookupFlow(IPPROTO_UDP, row.remote);
        facts.pid = row.pid;
        const auto flow = unopened(facts);
        // Calls recorded before this point are taken away, so the comparison below sees just this
        // row's steps.
        takeLookupCalls();
        const auto verdict = provider->lookup(*flow, dnsQuery(row.name));
        // Passing means anything but a drop; the exact byte counts are checked in the other tests.
        EXPECT_EQ(verdict != NEFilterDataVerdict::drop(), row.passes);
        EXPECT_EQ(takeLookupCalls(), row.calls);
    }
}

TEST_F(FlowLookupsTest, DeniedLookupsGoToTheirVerdict) {
    lookupDecisions["blocked.example"] = Policy::Decision::block();
    EXPECT_EQ(send(openLookup(IPPROTO_UDP), dnsQuery("blocked.example")), NEFilterDataVerdict::drop());
    // The fake verdict reads this flag when it is called, so the change holds for the next lookup.
    // That one passes its 33 bytes and its question is noted, while the dropped one left just a
    // verdict.
    deniedLookupsPass = true;
    EXPECT_EQ(send(openLookup(IPPROTO_UDP), dnsQuery("blocked.example")), pass(33, 1024));
    EXPECT_EQ(lookupSteps, (std::vector<std::string>{"verdict blocked.example", "verdict blocked.example",
                                                      "question blocked.example"}));
    EXPECT_EQ(count("unlisted"), 0);
}

TEST_F(FlowLookupsTest, UncheckedLookupsAreReadOnlyToRefuseResolverDiscovery) {
    checkLookups(false);
    worldAddOn->readingAnswers = true;
    discoveryRefusedAt = {"192.0.2.30"};
    // The capitals check that the name is compared without regard to case. The dropped query is
    // missing from lookupSteps below, as its question is not noted.
    EXPECT_EQ(send(openLookup(IPPROTO_UDP), dnsQuery("_DNS.resolver.arpa")), NEFilterDataVerdict::drop());
    EXPECT_EQ(send(openLookup(IPPROTO_UDP), dnsQuery("www.example.com")), pass(33, 1024));
    // Whatever the protocol, the chunk passes whole with a 1024-byte peek.
    EXPECT_EQ(send(openLookup(IPPROTO_TCP), framed(dnsQuery("www.example.com"))), pass(35, 1024));
    // Through a server that is not refused, discovery goes on.
    EXPECT_EQ(send(openLookup(IPPROTO_UDP, "192.0.2.20"), dnsQuery("_dns.resolver.arpa")), pass(36, 1024));
    EXPECT_EQ(lookupSteps, (std::vector<std::string>{"question www.example.com", "question www.example.com",
                                                      "question _dns.resolver.arpa"}));
}

TEST_F(FlowLookupsTest, OnlyDirectLookupsOfReasonsOtherThanLocalAreWrittenToTheDebugLog) {
    platform::Logger::setDebugEnabled(true);
    lookupDecisions["printer.local"] = Policy::Decision::allow(Policy::Reason::local);
    struct Row {
        const char* remote;
        const char* name;
        size_t lines;
    };
    for (const Row& row : {Row{"192.0.2.30", "www.example.com", 1}, Row{"192.0.2.30", "printer.local", 0},
                           Row{"192.0.2.20", "www.example.com", 0}}) {
        SCOPED_TRACE(std::string(row.remote) + " " + row.name);
        // The log keeps growing across the rows, so each row compares against the count taken just
        // before it.
        const size_t before = linesStartingWith("lookup ");
        send(openLookup(IPPROTO_UDP, row.remote), dnsQuery(row.name));
        EXPECT_EQ(linesStartingWith("lookup "), before + row.lines);
    }
    // Debug logging is a static switch shared by the whole process and has to be off again for
    // later tests.
    platform::Logger::setDebugEnabled(false);
    EXPECT_EQ(count("unlisted"), 2);
    EXPECT_EQ(count("local"), 1);
}

TEST_F(FlowLookupsTest, AnswersOfLookupFlowsAreHandedOnAndOtherInboundDataIsAllowed) {
    const auto flow = openLookup(IPPROTO_UDP);
    const platform::Bytes answer(48, 0x42);
    host->receiveInbound(flow, answer);
    const auto deliveries = host->status(flow).deliveries;
    ASSERT_FALSE(deliveries.empty());
    EXPECT_EQ(deliveries.back().direction, platform::NETrafficDirection::inbound);
    // All 48 bytes of the answer pass at once, and the next inbound peek is 4096 bytes again.
    EXPECT_EQ(deliveries.back().verdict, pass(48, 4096));
    EXPECT_EQ(lookupSteps, std::vector<std::string>{"answer 48"});

    FlowFacts web;
    web.remote = "192.0.2.30";
    EXPECT_EQ(provider->handleInboundData(unopened(web), 0, answer), NEFilterDataVerdict::allow());
    // The size is still 1, so the web flow's data was not handed on as an answer.
    EXPECT_EQ(lookupSteps.size(), 1u);
}

}  // namespace
}  // namespace fenwarden::testing
