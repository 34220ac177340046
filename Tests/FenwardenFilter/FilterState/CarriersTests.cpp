/*
 * Drives the filter state's memory of carriers, the recent flows seen for a host or endpoint, and
 * how a hello is matched to one of them. Tests record flows, then look them up by hello, host or
 * endpoint, or pair them, which marks a carrier as used so that the next pairing picks another.
 * Everything shares one state and one manual clock, because freshness, eviction and the sweep all
 * depend on elapsed time.
 */
#include "FilterStateFixture.h"
#include "Support/Numbered.h"

namespace fenwarden::testing {
namespace {

using Carrier = FilterState::Carrier;
using testsupport::numbered;

class CarriersTest : public FilterStateTest {
protected:
    platform::Date now() { return time.clock().now(); }

    // Thirty-two equal bytes, so different seeds give different hellos and the same seed gives an
    // equal one.
    static platform::Bytes hello(uint8_t seed) { return platform::Bytes(32, seed); }

    // A TCP flow to 203.0.113.7:443 unless told otherwise.
    void record(std::optional<std::string> host, std::optional<platform::Bytes> random = std::nullopt,
                std::optional<platform::UUID> flow = std::nullopt, bool helloRead = false,
                std::optional<std::string> address = "203.0.113.7", bool udp = false) {
        AppIdentity identity;
        identity.bundle = "com.example.browser";
        state().recordCarrier(address, "443", udp, identity, host, random, helloRead, flow, now(), {}, std::nullopt,
                              false);
    }
};

TEST_F(CarriersTest, NothingIsRecordedWithoutEndpointOrHost) {
    // With neither address nor host there is nothing to file the flow under, so its hello is not
    // remembered either.
    record(std::nullopt, hello(1), std::nullopt, false, std::nullopt);
    EXPECT_FALSE(state().hasRecentCarrier("203.0.113.7", "443", false));
    EXPECT_EQ(state().carrierForHello(hello(1), now()), std::nullopt);
}

TEST_F(CarriersTest, ASecondRecordingWithTheHelloCompletesTheSameCarrier) {
    const auto flow = platform::UUID::random();
    record("a.example", std::nullopt, flow);
    state().findCarrier(flow, "203.0.113.7", "443", false, "a.example");
    time.advance(2);
    // The shared flow makes this an update: the carrier keeps its first time, hence now minus 2
    // seconds below, and gains the hello.
    record("a.example", hello(1), flow, true);
    const auto found = state().carrierForHello(hello(1), now());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->at, now().adding(-2));
    EXPECT_EQ(found->hello, hello(1));
    EXPECT_FALSE(found->awaitsHello);
    EXPECT_TRUE(found->paired);
    EXPECT_EQ(found->shown, "com.example.browser");

    // A different hello later keeps the first on the carrier but is seen too.
    record("a.example", hello(2), flow, true);
    // The second hello leads to the same carrier, which still reports the first one.
    EXPECT_EQ(state().carrierForHello(hello(2), now())->hello, hello(1));
}

TEST_F(CarriersTest, AHostOnlyCarrierGainsItsEndpoint) {
    const auto flow = platform::UUID::random();
    // Without an address the flow is known by host only. The second recording with the same flow
    // adds the endpoint, and the key is then built from protocol, address and port.
    record("a.example", std::nullopt, flow, false, std::nullopt);
    EXPECT_FALSE(state().hasRecentCarrier("203.0.113.7", "443", false));
    record("a.example", std::nullopt, flow);
    EXPECT_TRUE(state().hasRecentCarrier("203.0.113.7", "443", false));
    EXPECT_EQ(state().carrierForTCP("a.example", "203.0.113.7", "443", std::nullopt, now())->key,
              "tcp 203.0.113.7 443");
}

TEST_F(CarriersTest, TheLastCarrierOfAnEndpointIsACopyHoweverOld) {
    EXPECT_EQ(state().lastCarrier("203.0.113.7", "443", false), std::nullopt);
    record("a.example");
    time.advance(1);
    record("b.example");
    // At 60 seconds the carrier is far past the ten-second freshness limit, yet lastCarrier still
    // returns it. TCP and UDP are kept apart, so the UDP question finds nothing.
    time.advance(60);
    auto last = state().lastCarrier("203.0.113.7", "443", false);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->host, "b.example");
    EXPECT_EQ(last->at, now().adding(-60));
    EXPECT_EQ(state().lastCarrier("203.0.113.7", "443", true), std::nullopt);
    // Changes only the returned copy; reading again shows the stored carrier still unpaired.
    last->paired = true;
    EXPECT_FALSE(state().lastCarrier("203.0.113.7", "443", false)->paired);
}

TEST_F(CarriersTest, AFullListDropsCarriersWithHellosFirst) {
    // An endpoint's list holds eight. The ninth, h8, pushes out h2 although h0 and h1 are older,
    // because h2 already has its hello.
    for (int index = 0; index < 8; ++index) record(numbered("h", index), index == 2 ? std::optional(hello(9)) : std::nullopt);
    record("h8");
    EXPECT_TRUE(state().awaitsHello("203.0.113.7", "443", false, now()));
    // h2 had the only hello and left; a pairing by the key finds h8 first, then the others.
    for (int index = 8; index >= 0; --index) {
        if (index == 2) continue;
        const auto paired = state().pairHello(std::nullopt, "203.0.113.7", "443", false, std::nullopt, now());
        ASSERT_TRUE(paired) << index;
        EXPECT_EQ(paired->host, numbered("h", index));
    }
    // With all eight paired the call still answers, but names no flow.
    EXPECT_FALSE(state().pairHello(std::nullopt, "203.0.113.7", "443", false, std::nullopt, now())->flow);
}

TEST_F(CarriersTest, ANewCarrierWithHelloLeavesAFullListItselfButIsStillSeen) {
    for (int index = 0; index < 8; ++index) record(numbered("h", index));
    // Here the newcomer is the only one with a hello, so it is the one dropped from the endpoint's
    // list. Lookups by host and by hello still find it, while pairing by endpoint starts at h7.
    record("h8", hello(5));
    EXPECT_EQ(state().carrierForTCP("h8", "203.0.113.7", "443", std::nullopt, now())->host, "h8");
    EXPECT_TRUE(state().carrierForHello(hello(5), now()));
    const auto paired = state().pairHello(std::nullopt, "203.0.113.7", "443", false, std::nullopt, now());
    EXPECT_EQ(paired->host, "h7");
}

TEST_F(CarriersTest, CarriersAreFreshForTenSeconds) {
    record("a.example", hello(1));
    time.advance(9.9);
    EXPECT_TRUE(state().carrierForHello(hello(1), now()));
    EXPECT_TRUE(state().hasRecentCarrier("203.0.113.7", "443", false));
    // The age is now exactly 10 seconds, which no longer counts as fresh.
    time.advance(0.1);
    EXPECT_FALSE(state().carrierForHello(hello(1), now()));
    EXPECT_FALSE(state().hasRecentCarrier("203.0.113.7", "443", false));
    EXPECT_FALSE(state().pairHello("a.example", "203.0.113.7", "443", false, std::nullopt, now()));
}

TEST_F(CarriersTest, AwaitingTheHelloNeedsTwoFreshUnpairedHosts) {
    record("a.example");
    // The same host twice counts once, so there is no doubt yet whose hello will come. Only a
    // second host makes the hello necessary.
    record("a.example");
    EXPECT_FALSE(state().awaitsHello("203.0.113.7", "443", false, now()));
    record("b.example", std::nullopt, platform::UUID::random());
    EXPECT_TRUE(state().awaitsHello("203.0.113.7", "443", false, now()));
    // Paired by host, a carrier with a flow is paired under its key too.
    state().pairHello("b.example", "203.0.113.7", "443", false, std::nullopt, now());
    EXPECT_FALSE(state().awaitsHello("203.0.113.7", "443", false, now()));
}

TEST_F(CarriersTest, PairingPrefersAnUnpairedCarrierOfTheHostAndProtocol) {
    const auto first = platform::UUID::random();
    const auto second = platform::UUID::random();
    record("a.example", std::nullopt, first, false, "203.0.113.7", true);
    record("a.example", std::nullopt, second);
    // The address ends in 9 but the flows were recorded with 7, so the host has to find the
    // carrier. UDP then selects the first flow although the TCP one is newer.
    auto paired = state().pairHello("a.example", "203.0.113.9", "443", true, std::nullopt, now());
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->flow, first);
    EXPECT_TRUE(paired->paired);
    // Only paired carriers of UDP are left: the fallback answers without flow.
    paired = state().pairHello("a.example", "203.0.113.9", "443", true, std::nullopt, now());
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->flow, std::nullopt);
    EXPECT_EQ(state().pairHello("a.example", "203.0.113.9", "443", false, std::nullopt, now())->flow, second);
}

TEST_F(CarriersTest, FreshlyCarriedMeansWithinFiftyMilliseconds) {
    // The first note is looked up by host alone and the second, which has no hosts, by endpoint
    // alone. An age of 0.05 seconds still counts, 0.06 does not.
    state().noteCarried("203.0.113.7", "443", false, {"a.example"}, now());
    state().noteCarried("203.0.113.8", "443", true, {}, now());
    time.advance(0.05);
    EXPECT_TRUE(state().isFreshlyCarried(std::nullopt, std::nullopt, false, "a.example", now()));
    EXPECT_TRUE(state().isFreshlyCarried("203.0.113.8", "443", true, std::nullopt, now()));
    time.advance(0.01);
    EXPECT_FALSE(state().isFreshlyCarried(std::nullopt, std::nullopt, false, "a.example", now()));
    EXPECT_FALSE(state().isFreshlyCarried("203.0.113.8", "443", true, std::nullopt, now()));
}

TEST_F(CarriersTest, ForgettingAFlowRemovesOnlyItsCarriers) {
    const auto flow = platform::UUID::random();
    record("a.example", std::nullopt, flow);
    // An unknown flow with the right endpoint and host removes nothing, and neither does the right
    // flow with another endpoint and host.
    state().forgetCarriers(platform::UUID::random(), "203.0.113.7", "443", false, "a.example");
    state().forgetCarriers(flow, "198.51.100.1", "443", false, "b.example");
    EXPECT_TRUE(state().hasRecentCarrier("203.0.113.7", "443", false));
    // Naming only the host is enough to remove the flow's carrier from the endpoint's list as
    // well.
    state().forgetCarriers(flow, std::nullopt, std::nullopt, false, "a.example");
    EXPECT_FALSE(state().hasRecentCarrier("203.0.113.7", "443", false));
    EXPECT_FALSE(state().carrierForTCP("a.example", std::nullopt, std::nullopt, std::nullopt, now()));
}

TEST_F(CarriersTest, AnUncarriedHelloHasNoCandidateThatCouldHoldIt) {
    EXPECT_TRUE(state().isUncarriedHello("a.example", "203.0.113.7", "443", hello(1), std::nullopt, now()));
    record("a.example", hello(2));
    // The only carrier of this host already has a different hello, so it cannot be the one that
    // carried hello(1).
    EXPECT_TRUE(state().isUncarriedHello("a.example", "203.0.113.7", "443", hello(1), std::nullopt, now()));
    record("b.example");
    // This carrier has no hello yet and might hold the one asked about, so the answer is no, even
    // though the address differs.
    EXPECT_FALSE(state().isUncarriedHello("b.example", "203.0.113.9", "443", hello(1), std::nullopt, now()));
    // No carrier has this host, but hello(2) itself was recorded, and that alone rules it out.
    EXPECT_FALSE(state().isUncarriedHello("z.example", "203.0.113.9", "443", hello(2), std::nullopt, now()));
}

TEST_F(CarriersTest, TheSweepCutsTheHellosAndThenNoHelloCountsAsUncarried) {
    for (int index = 0; index < 8193; ++index) {
        // The index is spread over two bytes to keep all 8193 hellos distinct; 8192, for example,
        // gives 0 and 32.
        platform::Bytes random(32, 0);
        random[0] = uint8_t(index);
        random[1] = uint8_t(index >> 8);
        state().recordCarrier(std::nullopt, std::nullopt, false, std::nullopt, numbered("h", index % 7),
                              random, true, std::nullopt, now(), {}, std::nullopt, false);
        time.advance(0.0001);
    }
    // The loop took about 0.82 seconds, so the first hello is under 2 seconds old here. Its
    // absence below therefore comes from the cut, not from age.
    time.advance(1.1);
    // More than 2000 entries and more than a second since the last sweep.
    record("trigger.example");
    // hello(200) was never recorded, but once hellos have been cut an unknown one might be among
    // those dropped, so it may not be called uncarried. Ten seconds later that doubt has passed.
    EXPECT_FALSE(state().isUncarriedHello("x.example", std::nullopt, std::nullopt, hello(200), std::nullopt, now()));
    platform::Bytes oldest(32, 0);
    EXPECT_FALSE(state().carrierForHello(oldest, now()));
    time.advance(10);
    EXPECT_TRUE(state().isUncarriedHello("x.example", std::nullopt, std::nullopt, hello(200), std::nullopt, now()));
}

}  // namespace
}  // namespace fenwarden::testing
