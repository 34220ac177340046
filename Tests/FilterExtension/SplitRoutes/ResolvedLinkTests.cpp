/*
 * Tests how route planning puts listed names and name servers on the physical link in
 * systemd-resolved, and how it takes them back. Each fixture starts a private D-Bus daemon, serves
 * a fake resolved on it and hooks a real client and a ResolvedLink into the planning world before
 * any pass runs. The first fixture's fake keeps link settings that tests read and change; the
 * second one's leaves calls unanswered. State of either fake is touched through bus->run(), on the
 * server's thread, and tests are skipped when no daemon can start.
 */
#include <future>
#include <optional>
#include <vector>

#include "FilterExtension/SplitRoutes/ResolvedLink.h"
#include "Platform/Storage/Files.h"
#include "SplitRoutesFixture.h"
#include "Support/FakeResolved.h"
#include "Support/PrivateBus.h"
#include "Support/TemporaryFolder.h"

namespace fenwarden::testing {
namespace {

using Domain = platform::Resolved::LinkDomain;
using Settings = platform::Resolved::LinkSettings;

// The physical link as a network manager set it up.
const Settings own{{"192.168.1.53"}, {{"lan", false}}};

// Planning passes that also write to a fake resolved on a private bus.
class ResolvedBackEnd : public RoutePlanning {
public:
    void SetUp() override {
        RoutePlanning::SetUp();
        if (!bus) GTEST_SKIP() << "no dbus-daemon to start";
        world.physical->nameServers = {"192.168.1.53", "192.168.1.54"};
        world.config.listText = "listed.example\nshop.example.co.uk\n";
        bus->run([&](sd_bus* server) {
            fake.serveOn(server);
            fake.links[physical] = own;
        });
        resolved.emplace(bus->address());
        link.emplace(*resolved, record);
        world.resolved = &*resolved;
        world.link = &*link;
    }
    void TearDown() override { routes->stopped(); }

    // Copies the settings out while on the server's thread, so the caller can compare them without
    // sharing the fake's state.
    Settings onLink(int32_t index = physical) {
        Settings settings;
        bus->run([&](sd_bus*) { settings = fake.links[index]; });
        return settings;
    }
    int linkWrites() {
        int writes = 0;
        bus->run([&](sd_bus*) { writes = fake.linkWrites; });
        return writes;
    }
    void setLink(const Settings& settings) {
        bus->run([&](sd_bus*) { fake.links[physical] = settings; });
    }
    // Moves the fake clock past the flush delay and lets the due work finish before counting. The
    // count is the total since the fixture began, not the number from this call.
    int flushesAfterASecond() {
        time.advance(SplitRoutes::flushDelay);
        time.settle();
        int flushes = 0;
        bus->run([&](sd_bus*) { flushes = fake.flushes; });
        return flushes;
    }

    // Member order matters: the record path and the bus are both made from the folder, so it has
    // to be built first and destroyed last.
    testsupport::TemporaryFolder folder{"fenwarden-resolved-link"};
    const std::filesystem::path record = folder.path() / "resolver-entry.json";
    testsupport::FakeResolved fake;  // outlives the bus
    std::unique_ptr<testsupport::PrivateBus> bus = testsupport::PrivateBus::start(folder.path());
    // Filled in SetUp(), once the bus is known to run. The link is built on the client, so it is
    // declared after it and goes away first.
    std::optional<platform::Resolved> resolved;
    std::optional<ResolvedLink> link;
};

TEST_F(ResolvedBackEnd, ListNamesJoinTheLinksOwnAndRemovalLeavesOnlyTheOwn) {
    start();
    const Settings written{{"192.168.1.53", "192.168.1.54"},
                           {{"lan", false}, {"listed.example", true}, {"shop.example.co.uk", true}}};
    EXPECT_EQ(onLink(), written);
    EXPECT_TRUE(std::filesystem::exists(record));
    EXPECT_EQ(flushesAfterASecond(), 1);
    const int writes = linkWrites();
    pass();  // the same entry: the link is only read
    EXPECT_EQ(linkWrites(), writes);

    setLink(own);  // a network manager's push replaces the lists: the next pass writes them again
    pass();
    EXPECT_EQ(onLink(), written);

    world.config.listText += "new.example\n";
    pass();
    EXPECT_EQ(onLink().domains, (std::vector<Domain>{{"lan", false},
                                                     {"listed.example", true},
                                                     {"new.example", true},
                                                     {"shop.example.co.uk", true}}));
    // The total is 2, so there has been one more flush since the first check.
    EXPECT_EQ(flushesAfterASecond(), 2);

    world.physical->index = 3;  // the network moves to another link, and the entry with it
    world.physical->interface = "eth3";
    pass();
    // The old link falls back to exactly its own settings. Link 3 had none, so it gets both name
    // servers and just the three listed names, without lan.
    EXPECT_EQ(onLink(), own);
    EXPECT_EQ(onLink(3).servers, (std::vector<std::string>{"192.168.1.53", "192.168.1.54"}));
    EXPECT_EQ(onLink(3).domains.size(), 3u);

    routes->stopped();
    // Nothing was on link 3 before the entry came, so nothing may be left on it, and the record
    // goes once there is nothing to take back.
    EXPECT_EQ(onLink(3), Settings{});
    EXPECT_EQ(onLink(), own);
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(ResolvedBackEnd, WhatAnEarlierRunLeftIsTakenBackAtStart) {
    struct Row {
        const char* name;
        std::string record;
        Settings before;
    };
    // Own settings plus one server and one domain, the same two that the first row's record names;
    // taking those away gives own again.
    const Settings left{{"192.168.1.53", "192.0.2.9"}, {{"lan", false}, {"old.example", true}}};
    const Row rows[] = {
        {"recorded additions", R"({"index":2,"domains":["old.example"],"servers":["192.0.2.9"]})", left},
        {"undecodable record", "{\"index\":", own},
    };
    // With no entry to write, any change to the link comes from the clean-up at start.
    world.policy = listPolicy(Policy::ListMode::blocklist, "listed.example");  // no entry wanted
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        setLink(row.before);
        ASSERT_TRUE(platform::writeFileAtomically(record, row.record));
        // A new object on the same world plays the restarted process: it knows of the earlier
        // entry only through the record file.
        auto restarted = std::make_shared<SplitRoutes>(world);
        restarted->started();
        time.settle();
        // A record that cannot be decoded names nothing to remove, so the link stays as it was,
        // but the file is still deleted.
        EXPECT_EQ(onLink(), own);
        EXPECT_FALSE(std::filesystem::exists(record));
        restarted->stopped();
    }
}

TEST_F(ResolvedBackEnd, ARefusedLinkIsCountedAndTriedAgain) {
    bus->run([&](sd_bus*) { fake.busyLinks.insert(physical); });
    start();
    EXPECT_EQ(Access::tables(*routes).refused, 1);  // each plan counts afresh
    EXPECT_EQ(routes->report().problem, "refused");
    EXPECT_EQ(logged("split routes: resolver not set (16)"), 1u);  // EBUSY
    EXPECT_EQ(onLink(), own);
    // No domain counts as set after a refusal, so the next pass has a difference to act on and
    // tries again.
    EXPECT_TRUE(Access::tables(*routes).resolverDomains.empty());

    bus->run([&](sd_bus*) { fake.busyLinks.clear(); });
    pass();
    EXPECT_EQ(Access::tables(*routes).refused, 0);
    EXPECT_EQ(onLink().domains.size(), 3u);
}

TEST_F(ResolvedBackEnd, TheLinkIsGivenOnlyWhatFitsAndIsNotWrittenAgainForTheRest) {
    // With the two names already listed and the link's own lan, 303 domains compete for the places
    // on the link.
    for (int name = 0; name < 300; ++name) world.config.listText += "name" + std::to_string(name) + ".example\n";
    start();
    EXPECT_EQ(onLink().domains.size(), ResolvedLink::linkListLimit);
    EXPECT_EQ(onLink().domains.front(), (Domain{"lan", false}));
    // The names left out must not count as a difference from what the link holds, or each pass
    // would write the same cut list again.
    const int writes = linkWrites();
    pass();
    EXPECT_EQ(linkWrites(), writes);
}

// A resolved that takes every call to its manager and answers none until
// released, as one that hangs. Touch it only on the bus's server thread.
class HungResolved {
public:
    void serveOn(sd_bus* bus) {
        // One handler takes the calls to this object path. No slot is kept, so the registration
        // lasts as long as the bus connection.
        sd_bus_add_object(bus, nullptr, "/org/freedesktop/resolve1", take, this);
        sd_bus_request_name(bus, platform::Resolved::serviceName, 0);
    }
    // Fails the calls it holds, and answers every later one at once.
    void release() {
        released = true;
        for (auto* call : held) {
            sd_bus_reply_method_errno(call, EIO, nullptr);
            sd_bus_message_unref(call);
        }
        held.clear();
    }

    std::promise<void> firstCall;

private:
    static int take(sd_bus_message* call, void* data, sd_bus_error*) {
        auto& self = *static_cast<HungResolved*>(data);
        if (self.released) return sd_bus_reply_method_errno(call, EIO, nullptr);
        // The extra reference keeps the call alive after the handler returns; release() answers it
        // and gives the reference back.
        self.held.push_back(sd_bus_message_ref(call));
        // A promise can be set only once. After release() the list is empty again, but the check
        // of released above returns first, so the size cannot reach 1 a second time.
        if (self.held.size() == 1) self.firstCall.set_value();
        // A positive result tells sd-bus that the call is handled, so it sends no error reply of
        // its own while the call is held.
        return 1;
    }

    bool released = false;
    std::vector<sd_bus_message*> held;
};

class ResolvedLinkTest : public RoutePlanning {
public:
    void SetUp() override {
        RoutePlanning::SetUp();
        if (!bus) GTEST_SKIP() << "no dbus-daemon to start";
        world.config.listText = "listed.example\n";
        bus->run([&](sd_bus* server) { fake.serveOn(server); });
        resolved.emplace(bus->address());
        link.emplace(*resolved, folder.path() / "resolver-entry.json");
        world.resolved = &*resolved;
        world.link = &*link;
    }
    void TearDown() override {
        // Runs after a skipped SetUp() too, when there is no bus to run anything on.
        if (!bus) return;
        // Held calls are answered before stopped(), so that stopping does not meet a resolved that
        // still hangs. After a test that has already released them the list is empty and this does
        // nothing.
        bus->run([&](sd_bus*) { fake.release(); });
        routes->stopped();
    }

    testsupport::TemporaryFolder folder{"fenwarden-resolved-hung"};
    HungResolved fake;  // outlives the bus
    std::unique_ptr<testsupport::PrivateBus> bus = testsupport::PrivateBus::start(folder.path());
    std::optional<platform::Resolved> resolved;
    std::optional<ResolvedLink> link;
};

// A pass that waits for resolved holds no lock the packet path needs: the
// hooks answer while the call is still unanswered. Had they waited for it,
// they would have returned only once it timed out and the pass had logged
// its failure.
TEST_F(ResolvedLinkTest, Hung) {
    routes->started();
    // Waits until the pass has really reached resolved; without this the hooks could run before
    // the call and prove nothing.
    fake.firstCall.get_future().wait();

    EXPECT_FALSE(routes->routeJustMade("198.51.100.9"));
    routes->refusesIntoTunnel(std::string("listed.example"), "198.51.100.9");
    routes->named("listed.example", "198.51.100.9");
    EXPECT_EQ(logged("resolver not set"), 0u) << "the hooks waited for resolved";

    // The held call now fails with EIO, and settling lets the pass log that one failure. Calls
    // made later fail at once instead of being held.
    bus->run([&](sd_bus*) { fake.release(); });
    time.settle();
    EXPECT_EQ(logged("resolver not set"), 1u);
    EXPECT_TRUE(Access::tables(*routes).resolverDomains.empty()) << "the next pass writes the entry again";
}

}  // namespace
}  // namespace fenwarden::testing
