/*
 * Asks for the immediate answer to a new flow by calling handleNewFlowAtOnce directly and looking
 * at the optional it returns. An empty optional means the flow is left to the worker; a verdict
 * means it was decided on the spot. The fixture sets up an enforcing blocklist, one server behind
 * the tunnel and one on the real network. The tests then change what the world remembers about
 * programs and their launchers, and read the block log to see whether a decision was really made.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "FlowWorld.h"

namespace fenwarden::testing {
namespace {

using platform::NEFilterNewFlowVerdict;

// A new flow is decided where its packet is read only when its program is
// remembered; every other flow is left to the worker, where the same
// provider decides it as before.
class NewFlowAtOnceTest : public FlowWorldTest {
protected:
    void SetUp() override {
        FlowWorldTest::SetUp();
        configure(Policy::Mode::enforce, Policy::ListMode::blocklist, "blocked.example");
        routes["192.0.2.20"] = "tun0";
        routes["192.0.2.30"] = "eth0";
        realNetworks.insert("eth0");
        enable();
        settleAll();
    }

    static FlowFacts flowTo(std::optional<std::string> hostname, std::string port = "22") {
        FlowFacts facts;
        facts.remote = "192.0.2.30";
        facts.hostname = std::move(hostname);
        facts.port = std::move(port);
        return facts;
    }

    std::optional<NEFilterNewFlowVerdict> atOnce(const FlowFacts& facts) {
        return provider->handleNewFlowAtOnce(std::make_shared<platform::NEFilterSocketFlow>(socketFacts(facts)));
    }
};

TEST_F(NewFlowAtOnceTest, OnlyARememberedProgramIsDecidedAtOnce) {
    struct Row {
        const char* label;
        std::function<void(FlowFacts&)> make;
        std::optional<NEFilterNewFlowVerdict> verdict;
    };
    // The flow belongs to pid 100 unless its row sets another. From the root program on, each row
    // also remembers its program, so an empty answer there comes from the trait in the label and
    // not from missing memory.
    const std::vector<Row> rows{
        {"remembered, allowed", [this](FlowFacts&) { remembered.insert(100); },
         NEFilterNewFlowVerdict::allow()},
        {"remembered, blocked",
         [this](FlowFacts& facts) {
             remembered.insert(100);
             facts.hostname = "blocked.example";
         },
         NEFilterNewFlowVerdict::drop()},
        {"not remembered", [](FlowFacts&) {}, std::nullopt},
        {"without a token: no program to read", [](FlowFacts& facts) { facts.pid.reset(); },
         NEFilterNewFlowVerdict::allow()},
        {"a root program whose tunnels only a scan can tell",
         [this](FlowFacts& facts) {
             process(300) = program("org.example.daemon", 0u);
             remembered.insert(300);
             facts.pid = 300;
         },
         std::nullopt},
        {"a client of the secure connection",
         [this](FlowFacts& facts) {
             vpnClient(500);
             remembered.insert(500);
             facts.pid = 500;
         },
         std::nullopt},
        {"a datagram into the tunnel",
         [this](FlowFacts& facts) {
             remembered.insert(100);
             facts.protocol = IPPROTO_UDP;
             facts.remote = "192.0.2.20";
         },
         std::nullopt},
        {"an encrypted lookup",
         [this](FlowFacts& facts) {
             remembered.insert(100);
             facts.port = "853";
         },
         std::nullopt},
        {"the system's own VPN port",
         [this](FlowFacts& facts) {
             remembered.insert(100);
             facts.protocol = IPPROTO_UDP;
             facts.port = "4500";
         },
         std::nullopt},
        {"opened for another program",
         [this](FlowFacts& facts) {
             remembered.insert(100);
             remembered.insert(200);
             process(200) = program("org.example.app");
             facts.appPid = 200;
         },
         std::nullopt},
        {"a system program named by its parent",
         [this](FlowFacts& facts) {
             process(400) = program("WebKitNetworkProcess");
             remembered.insert(400);
             facts.pid = 400;
         },
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Rows share one world, and a pid 100 left over from an earlier row would turn the "not
        // remembered" row into an allowed flow.
        remembered.clear();
        FlowFacts facts = flowTo("open.example");
        row.make(facts);
        // The log grows over the rows, so a row is judged by the difference: 1 after a drop, 0
        // after an allow or an empty answer.
        const size_t logged = blockLogged().size();
        const auto verdict = atOnce(facts);
        EXPECT_EQ(verdict, row.verdict);
        // A flow left to the worker leaves no trace of a decision.
        EXPECT_EQ(blockLogged().size() - logged, verdict == NEFilterNewFlowVerdict::drop() ? 1u : 0u);
    }
}

TEST_F(NewFlowAtOnceTest, InheritedRulesNeedTheLaunchersRemembered) {
    reconfigure([](FilterConfig& config) {
        config.deniedLaunched = {"org.example.launcher"};
        config.deniedApps = {"org.example.launcher"};
    });
    lineage[100] = {Forebear{"org.example.launcher", std::nullopt}};
    remembered.insert(100);
    const FlowFacts facts = flowTo("open.example");

    // The program is remembered but its lineage is not. A verdict now could miss the rule on
    // launchers, so the answer stays empty and nothing is logged.
    EXPECT_EQ(atOnce(facts), std::nullopt);
    EXPECT_TRUE(blockLogged().empty());

    rememberedLineage.insert(100);
    // With the lineage remembered too, the same flow is refused at once, and the event names the
    // launcher whose rule matched.
    EXPECT_EQ(atOnce(facts), NEFilterNewFlowVerdict::drop());
    ASSERT_EQ(blockLogged().size(), 1u);
    EXPECT_EQ(blockLogged().front().launchedBy, "org.example.launcher");
}

}  // namespace
}  // namespace fenwarden::testing
