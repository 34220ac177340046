#include "Platform/Network/NWConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Support/NetworkNamespace.h"

namespace platform {
namespace {

using State = NWConnection::State;

// What a connection reported, waited for without sleeping.
class Reports {
public:
    void note(std::string report) {
        std::lock_guard guard(lock);
        seen.push_back(std::move(report));
        changed.notify_all();
    }
    bool waitFor(const std::string& report) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20),
                                [&] { return std::find(seen.begin(), seen.end(), report) != seen.end(); });
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> seen;
};

std::string name(State state) {
    switch (state) {
        case State::setup: return "setup";
        case State::waiting: return "waiting";
        case State::preparing: return "preparing";
        case State::ready: return "ready";
        case State::failed: return "failed";
        case State::cancelled: return "cancelled";
    }
    return "?";
}

// In a namespace of its own: no route first, then a veth that brings one,
// then the veth goes away under a connection bound to it.
TEST(NWConnectionNamespaceTest, WaitsForARouteAndIsNotViableOnceItsInterfaceGoes) {
    if (!netnstest::inChild()) {
        return netnstest::runInChild("NWConnectionNamespaceTest.WaitsForARouteAndIsNotViableOnceItsInterfaceGoes");
    }
    netnstest::enterNewNamespace();
    ASSERT_TRUE(netnstest::run("ip link set lo up"));
    DispatchQueue queue("connection test");

    Reports unbound;
    NWConnection waiting(NWEndpoint::hostPort("10.77.0.2", 53), NWParameters::udp());
    waiting.setStateUpdateHandler([&](State state) { unbound.note(name(state)); });
    waiting.start(queue);
    ASSERT_TRUE(unbound.waitFor("waiting")) << "no route yet";
    ASSERT_TRUE(netnstest::run("ip link add v0 type veth peer name v1 && ip addr add 10.77.0.1/24 dev v0 && "
                               "ip link set v1 up && ip link set v0 up"));
    EXPECT_TRUE(unbound.waitFor("ready")) << "connected once the route came";

    Reports bound;
    auto parameters = NWParameters::udp();
    parameters.requiredInterface = NWInterface{"v0", 0, NWInterface::InterfaceType::wiredEthernet};
    NWConnection pinned(NWEndpoint::hostPort("10.77.0.2", 53), parameters);
    pinned.setStateUpdateHandler([&](State state) { bound.note(name(state)); });
    pinned.setViabilityUpdateHandler([&](bool viable) { bound.note(viable ? "viable" : "not viable"); });
    pinned.start(queue);
    ASSERT_TRUE(bound.waitFor("ready"));
    ASSERT_TRUE(netnstest::run("ip link del v0"));
    EXPECT_TRUE(bound.waitFor("not viable"));
    pinned.cancel();
    waiting.cancel();
    // Both last reports are in before the reports they write to go.
    EXPECT_TRUE(bound.waitFor("cancelled"));
    EXPECT_TRUE(unbound.waitFor("cancelled"));
}

}  // namespace
}  // namespace platform
