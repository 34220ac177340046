/*
 * Drives the client for the resolver service against a fake one on a private message bus, so the
 * machine's own resolver is not touched. Tests usually begin with the bus up but the service
 * absent, then call `serve` and repeat the calls. Results are errno values, with 0 for success and
 * ENOTCONN when no service answers.
 */
#include "Platform/DBus/Resolved.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "Support/FakeResolved.h"
#include "Support/PrivateBus.h"
#include "Support/TemporaryFolder.h"

namespace {

using Domain = platform::Resolved::LinkDomain;
using Settings = platform::Resolved::LinkSettings;

class ResolvedBackEnd : public ::testing::Test {
public:
    void SetUp() override {
        // Without a bus the test is skipped and `resolved` stays empty.
        if (!bus) GTEST_SKIP() << "no dbus-daemon to start";
        resolved.emplace(bus->address());
    }
    // Kept out of SetUp so that a test can first see how the client behaves with no service on the
    // bus.
    void serve() {
        bus->run([&](sd_bus* server) { fake.serveOn(server); });
    }
    template <typename Work>
    void onServer(Work work) {
        // Tests look at and change `fake` through the bus runner, the way it was put into service,
        // not directly from the test body.
        bus->run([&](sd_bus*) { work(); });
    }

    // Member order matters: the bus is started in this folder, so the folder must be made before
    // it and removed after it.
    testsupport::TemporaryFolder folder{"fenwarden-resolved"};
    testsupport::FakeResolved fake;  // outlives the bus
    std::unique_ptr<testsupport::PrivateBus> bus = testsupport::PrivateBus::start(folder.path());
    std::optional<platform::Resolved> resolved;
};

TEST_F(ResolvedBackEnd, FlushCachesReachesTheServiceAndReportsRefusalsAndAbsence) {
    EXPECT_FALSE(resolved->running());
    EXPECT_EQ(resolved->flushCaches(), ENOTCONN);

    serve();
    EXPECT_TRUE(resolved->running());
    EXPECT_EQ(resolved->flushCaches(), 0);
    onServer([&] { EXPECT_EQ(fake.flushes, 1); });

    onServer([&] { fake.refusesFlush = true; });
    EXPECT_EQ(resolved->flushCaches(), EBUSY);
    // The count is still 1, so the refused flush was not counted.
    onServer([&] { EXPECT_EQ(fake.flushes, 1); });
}

TEST_F(ResolvedBackEnd, LinkSettingsAreReadAndReplacedPerLink) {
    EXPECT_FALSE(resolved->link(2));
    EXPECT_EQ(resolved->setLinkDomains(2, {}), ENOTCONN);

    serve();
    // Link 3 is a bystander: its settings must come through the changes to link 2 unaltered.
    onServer([&] { fake.links[3] = {{"10.0.0.1"}, {{"other.lan", false}}}; });
    // With the service up, a link that has no settings reads as empty Settings; an empty optional
    // is what came back while the service was absent.
    EXPECT_EQ(resolved->link(2), Settings{});

    EXPECT_EQ(resolved->setLinkDomains(2, {{"lan", false}, {"listed.example", true}}), 0);
    EXPECT_EQ(resolved->setLinkServers(2, {"192.168.1.53", "2001:DB8::1"}), 0);
    // The address set as 2001:DB8::1 reads back in lower case, so compare against the normalised
    // spelling, not the text that was passed in.
    const Settings expected{{"192.168.1.53", "2001:db8::1"}, {{"lan", false}, {"listed.example", true}}};
    EXPECT_EQ(resolved->link(2), expected);
    EXPECT_EQ(resolved->link(3), (Settings{{"10.0.0.1"}, {{"other.lan", false}}}));

    // One bad address refuses the whole list, including the valid one before it; the last check
    // shows that link 2 kept its settings.
    EXPECT_EQ(resolved->setLinkServers(2, {"192.168.1.53", "not an address"}), EINVAL);
    onServer([&] { fake.busyLinks.insert(2); });
    EXPECT_EQ(resolved->setLinkDomains(2, {}), EBUSY);
    EXPECT_EQ(resolved->setLinkServers(2, {}), EBUSY);
    EXPECT_EQ(resolved->link(2), expected);
}

// Needs no fixture, as nothing is started: an unreachable bus does not stop construction and shows
// up only in the results of the calls.
TEST(ResolvedWithoutBus, NoBusIsNoService) {
    platform::Resolved resolved(std::string("unix:path=/nonexistent/fenwarden-bus"));
    EXPECT_FALSE(resolved.running());
    EXPECT_EQ(resolved.flushCaches(), ENOTCONN);
    EXPECT_FALSE(resolved.link(1));
}

}  // namespace
