/*
 * Drives UDP connections against real kernel sockets, once over loopback and once in a network
 * namespace whose links come and go during the test. State, viability and error callbacks become
 * strings in a Reports object, and the test thread blocks on those strings before it takes the
 * next step. Handlers are set before start, so the first states are not missed. A test that runs
 * to its end waits for "cancelled" before its locals go, because the callbacks write to them by
 * reference.
 */
#include "Platform/Network/NWConnection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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
    // Searches the whole history under the lock, so a report that came before the call counts, and
    // an old one also satisfies a second wait. Returns false if the report has not come within 20
    // seconds.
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

// A datagram client's fast paths on loopback: nothing leaves at once before
// the connection is ready, a burst larger than one batch arrives whole and
// in order, and a refused datagram comes back as an error without bytes.
TEST(NWConnectionTest, DatagramsGoAtOnceAndComeInBatchesToOneHandler) {
    const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still 0 here, so bind picks a free one; getsockname then writes it back into
    // address for the client to use.
    ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);

    DispatchQueue queue("connection test");
    Reports reports;
    // Guards arrived, which the receive handler fills while the test thread may read it.
    std::mutex lock;
    std::vector<Bytes> arrived;
    // Declared after the queue and all that its handlers capture, so it is destroyed before them.
    NWConnection connection(NWEndpoint::hostPort("127.0.0.1", ntohs(address.sin_port)), NWParameters::udp());
    connection.setStateUpdateHandler([&](State state) { reports.note(name(state)); });
    connection.receiveEach([&](ByteSpan datagram, std::optional<int> error) {
        if (error) return reports.note("error " + std::to_string(*error));
        std::lock_guard guard(lock);
        // Copied into Bytes of its own: a span owns nothing, and the contents are compared long
        // after this call.
        arrived.emplace_back(datagram.begin(), datagram.end());
        // The size passes 40 once, so "burst" is reported once; if a datagram is lost, it is not
        // reported and the wait below times out.
        if (arrived.size() == 40) reports.note("burst");
    });
    const uint8_t head[] = {'a', 'b'}, tail[] = {'c', 'd'};
    EXPECT_FALSE(connection.sendNow({ByteSpan(head), ByteSpan(tail)})) << "not ready yet";
    connection.start(queue);
    ASSERT_TRUE(reports.waitFor("ready"));
    ASSERT_TRUE(connection.sendNow({ByteSpan(head), ByteSpan(tail)}));

    uint8_t got[16];
    sockaddr_in client{};
    length = sizeof client;
    // The two spans leave as one datagram of 2 + 2 = 4 bytes. The call also records the client's
    // address, which the burst is then sent to.
    ASSERT_EQ(::recvfrom(server, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&client), &length), 4);
    EXPECT_EQ(std::string(got, got + 4), "abcd");
    for (uint8_t each = 0; each < 40; ++each) {
        ::sendto(server, &each, 1, 0, reinterpret_cast<const sockaddr*>(&client), length);
    }
    ASSERT_TRUE(reports.waitFor("burst"));
    {
        std::lock_guard guard(lock);
        for (uint8_t each = 0; each < 40; ++each) EXPECT_EQ(arrived[each], Bytes{each});
    }

    ::close(server);
    // With the server closed, nothing is bound to the port and the kernel answers with "port
    // unreachable". The result of the send is not checked, because the refusal comes afterwards,
    // as an error to the receive handler.
    connection.sendNow({ByteSpan(head)});
    EXPECT_TRUE(reports.waitFor("error " + std::to_string(ECONNREFUSED)));
    connection.cancel();
    EXPECT_TRUE(reports.waitFor("cancelled"));
}

// In a namespace of its own: no route first, then a veth that brings one,
// then the veth goes away under a connection bound to it.
TEST(NWConnectionNamespaceTest, WaitsForARouteAndIsNotViableOnceItsInterfaceGoes) {
    // Outside the child, the test only hands its own name to runInChild and returns; the child
    // goes on to enter the new namespace. The string has to follow if the test is renamed.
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
    // Deleting one end of a veth pair removes the other too, so v1 needs no command of its own.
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
