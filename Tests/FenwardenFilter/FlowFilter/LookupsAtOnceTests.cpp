/*
 * Tests the provider's AtOnce calls, which judge a DNS lookup's start, question or answer without
 * a worker. Such a call returns a verdict, or nullopt to leave the matter to the worker; nullopt
 * must leave no count and no lookup step behind, or the worker's own judgement would record the
 * same lookup twice. The tests set up the asker, its place in `remembered` and the path, then
 * compare the verdict with the steps and counts that came of it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FlowData.h"

namespace fenwarden::testing {
namespace {

using platform::NEFilterDataVerdict;
using platform::NEFilterNewFlowVerdict;

// Reads both directions: 4096 bytes inbound for answers and 1024 outbound for questions. The data
// verdicts further down ask for the same peeks again, as in pass(48, 4096) and pass(33, 1024).
const NEFilterNewFlowVerdict readLookup = NEFilterNewFlowVerdict::filterDataVerdict(true, 4096, true, 1024);

// A lookup is decided where its packets are read — its start, its question
// and its answer — when its asker is remembered and its judgement neither
// proposes a program, asks the kernel, nor records a lookup it does not
// allow; everything else goes to the worker, which decides it as before.
class LookupsAtOnceTest : public FlowDataTest {
protected:
    void SetUp() override {
        FlowDataTest::SetUp();
        arrangeWorld();
        start();
        process(600) = program("org.example.vpn");  // runs as a user: the flow alone does not tell
    }

    // The lookups count the programs of `tunnelApps` as of the secure connection.
    FlowNeighbours flowFakes() override {
        // Only isTunnelApp is replaced; the rest stays the base's world. The replacement takes
        // worldLock, which is not recursive, so it must not be called with that lock held. A
        // program without an identifier never counts.
        FlowNeighbours world = FlowDataTest::flowFakes();
        world.isTunnelApp = [this](const AppIdentity& app) {
            std::lock_guard guard(worldLock);
            return app.identifier && tunnelApps.contains(*app.identifier);
        };
        return world;
    }

    static FlowFacts lookupFlow(const std::string& remote = "192.0.2.30", std::string port = "53") {
        FlowFacts facts;
        facts.protocol = IPPROTO_UDP;
        facts.remote = remote;
        facts.port = std::move(port);
        return facts;
    }

    // A row's flow as the host has it once its start was decided, on a worker.
    std::shared_ptr<platform::NEFilterSocketFlow> opened(const FlowFacts& facts) {
        const auto flow = open(facts);
        // Steps taken while the flow was opened would otherwise be compared together with those of
        // the call under test.
        lookupSteps.clear();
        return flow;
    }

    std::set<std::string> tunnelApps{"org.example.vpn"};
};

TEST_F(LookupsAtOnceTest, ALookupsStartIsDecidedAtOnceOnlyForARememberedPlainAsker) {
    struct Row {
        const char* label;
        std::function<void(FlowFacts&)> make;
        std::optional<NEFilterNewFlowVerdict> verdict;
    };
    const std::vector<Row> rows{
        {"remembered", [this](FlowFacts&) { remembered.insert(100); }, readLookup},
        {"not remembered", [](FlowFacts&) {}, std::nullopt},
        {"the system's resolver",
         [this](FlowFacts& facts) {
             // process() returns a reference into the world's map and the assignment hands it on,
             // so setting isApple changes process 700 itself, not a copy.
             AppIdentity& resolver = process(700) = program("systemd-resolved", 0u);
             resolver.isApple = true;
             remembered.insert(700);
             facts.pid = 700;
         },
         std::nullopt},
        {"a program its lookups propose as of the secure connection",
         [this](FlowFacts& facts) {
             remembered.insert(600);
             facts.pid = 600;
         },
         std::nullopt},
        {"an encrypted lookup", [this](FlowFacts& facts) {
             remembered.insert(100);
             facts.protocol = IPPROTO_TCP;
             facts.port = "853";
         },
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        remembered.clear();
        FlowFacts facts = lookupFlow();
        row.make(facts);
        // Taken after make(), so that only the call under test can change the report.
        const auto before = state().report();
        EXPECT_EQ(provider->handleNewFlowAtOnce(unopened(facts)), row.verdict);
        if (!row.verdict) {
            EXPECT_EQ(state().report(), before) << "a flow left to the worker leaves no trace";
        }
    }
}

TEST_F(LookupsAtOnceTest, AQuestionIsJudgedAtOnceOnlyWhenItsJudgementStaysInMemory) {
    lookupDecisions["blocked.example"] = Policy::Decision::block();
    discoveryRefusedAt = {"192.0.2.30"};
    struct Row {
        const char* label;
        std::function<FlowFacts()> make;
        const char* name;
        std::optional<NEFilterDataVerdict> verdict;
        std::vector<std::string> steps;
    };
    const std::vector<Row> rows{
        {"allowed on the direct path", [] { return lookupFlow(); }, "www.example.com", pass(33, 1024),
         {"question www.example.com"}},
        {"a refused discovery", [] { return lookupFlow(); }, "_dns.resolver.arpa", NEFilterDataVerdict::drop(), {}},
        {"not allowed: its verdict records it", [] { return lookupFlow(); }, "blocked.example", std::nullopt, {}},
        {"through the tunnel, whose path is asked of the kernel", [] { return lookupFlow("192.0.2.20"); },
         "www.example.com", std::nullopt, {}},
        {"not remembered",
         [this] {
             remembered.erase(100);
             return lookupFlow();
         },
         "www.example.com", std::nullopt, {}},
        {"asked by a program of the secure connection",
         [] {
             FlowFacts facts = lookupFlow();
             facts.pid = 600;
             return facts;
         },
         "www.example.com", std::nullopt, {}},
        {"asked by this filter", [] {
             FlowFacts facts = lookupFlow();
             facts.pid = ownPID;
             return facts;
         },
         "www.example.com", std::nullopt, {}},
        {"through a local proxy, whose step reads it",
         [this] {
             proxies["192.0.2.30 53"] = {{"192.0.2.30", "53"}, {ProxyWatch::Holder::Kind::program, "org.example.proxy"}};
             FlowFacts facts = lookupFlow();
             facts.protocol = IPPROTO_TCP;
             return facts;
         },
         "www.example.com", std::nullopt, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // All three askers are remembered before make() runs, so a nullopt has the row's own
        // cause; only the row that erases 100 is about memory.
        remembered = {100, 600, ownPID};
        proxies.clear();
        const auto flow = opened(row.make());
        const int64_t unlisted = count("unlisted");
        const auto verdict = provider->handleOutboundDataAtOnce(flow, 0, dnsQuery(row.name));
        EXPECT_EQ(verdict, row.verdict);
        EXPECT_EQ(lookupSteps, row.steps);
        // A name without a decision of its own is allowed as "unlisted", so that count must rise
        // by one exactly where a question step was taken.
        EXPECT_EQ(count("unlisted") - unlisted, row.steps.empty() ? 0 : 1);
    }
}

TEST_F(LookupsAtOnceTest, UncheckedQuestionsAreNotedAtOnce) {
    reconfigure([](FilterConfig& config) { config.checkLookups = false; });
    remembered.insert(100);
    const auto flow = opened(lookupFlow());
    // With the check off, the question gets the same verdict as an allowed one and its step is
    // still taken: noting names does not depend on checking them.
    EXPECT_EQ(provider->handleOutboundDataAtOnce(flow, 0, dnsQuery("www.example.com")), pass(33, 1024));
    EXPECT_EQ(lookupSteps, std::vector<std::string>{"question www.example.com"});
}

TEST_F(LookupsAtOnceTest, AnAnswerIsLearnedAtOnceUnlessItMayMakeRoutes) {
    const platform::Bytes answer(48, 0x42);
    remembered.insert(100);
    const auto flow = opened(lookupFlow());
    EXPECT_EQ(provider->handleInboundDataAtOnce(flow, 0, answer), pass(48, 4096));
    EXPECT_EQ(lookupSteps, std::vector<std::string>{"answer 48"});

    worldAddOn->readingAnswers = true;
    // This answer and the next both start at 48, since only the first was passed. Each meets one
    // obstacle alone: readingAnswers is off again before `remembered` is cleared. Clearing it
    // after the flow was opened shows that having been remembered at the start is not enough.
    EXPECT_EQ(provider->handleInboundDataAtOnce(flow, 48, answer), std::nullopt);
    worldAddOn->readingAnswers = false;
    remembered.clear();
    EXPECT_EQ(provider->handleInboundDataAtOnce(flow, 48, answer), std::nullopt);
    EXPECT_EQ(lookupSteps.size(), 1u) << "an answer left to the worker is learned there alone";
}

}  // namespace
}  // namespace fenwarden::testing
