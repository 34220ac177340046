/*
 * Checks what ProcessSockets reports about live processes, by starting helper processes with
 * chosen sockets and comparing the answer with the ports they print. A process is named by id and
 * start time together, since an id can be used again. The last test gives its child a network
 * namespace and a tun device of its own, and skips itself where the machine refuses that.
 */
#include "FenwardenFilter/ProgramIdentity/ProcessSockets.h"

#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "FenwardenFilter/SystemRules/TunnelGuard.h"
#include "Platform/Processes/Process.h"
#include "Support/TestProcess.h"

using fenwarden::ProcessSockets;
using fenwarden::TunnelGuard;

namespace {

// The process has to be running: both steps are used unchecked, so call this before stop().
uint64_t startOf(pid_t pid) { return platform::Process::open(pid)->started().value(); }

TEST(ProcessSocketsTest, UDPPortsOfAProcessInstance) {
    auto child = TestProcess::start(TestProcess::program(),
                                    {"--udp", "0.0.0.0", "0", "--udp", "127.0.0.1", "0", "--udp", "::", "0",
                                     "--udp-unbound", "--tcp-listen", "0.0.0.0", "0"});
    ASSERT_TRUE(child && child->ready()) << child->lastLine();
    // Ports come in the order of the arguments, so indexes 0 to 2 are the bound UDP sockets.
    const auto ports = child->ports();
    ASSERT_EQ(ports.size(), 4u);
    const auto text = [&](size_t index) { return std::to_string(ports[index]); };
    const uint64_t started = startOf(child->pid());

    const auto answer = ProcessSockets::udpPorts(child->pid(), started);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ports, (std::set<std::string>{text(0), text(1), text(2)})) << "port 0 and TCP not counted";
    EXPECT_EQ(answer->unboundPorts, (std::set<std::string>{text(0), text(2)}));

    const auto snapshot = platform::SocketSnapshot::take();
    EXPECT_EQ(ProcessSockets::udpPorts(child->pid(), started, &snapshot), answer) << "one snapshot, same answer";
    // The kernel lists no UDP socket that was never bound.
    EXPECT_EQ(ProcessSockets::sockets(child->pid(), &snapshot).size(), 4u);

    // One microsecond off is already another instance, and the answer is nothing at all instead of
    // empty sets.
    EXPECT_FALSE(ProcessSockets::udpPorts(child->pid(), started + 1)) << "another process with the id";
    EXPECT_FALSE(ProcessSockets::udpPorts(0, started));
    const auto pids = ProcessSockets::allPIDs();
    EXPECT_NE(std::find(pids.begin(), pids.end(), child->pid()), pids.end());
    EXPECT_NE(std::find(pids.begin(), pids.end(), getpid()), pids.end());

    // Kept aside because the id is still asked about after the child has been stopped.
    const pid_t pid = child->pid();
    child->stop();
    EXPECT_FALSE(ProcessSockets::udpPorts(pid, started));
    EXPECT_TRUE(ProcessSockets::sockets(pid).empty());
}

TEST(ProcessSocketsTest, AProcessWithoutUDPHasEmptySets) {
    auto child = TestProcess::start(TestProcess::program(), {"--tcp-listen", "127.0.0.1", "0"});
    ASSERT_TRUE(child && child->ready());
    // A running process without UDP gives an answer with two empty sets. No answer is kept for a
    // process that is not there.
    EXPECT_EQ(ProcessSockets::udpPorts(child->pid(), startOf(child->pid())), TunnelGuard::Sockets{});
}

TEST(ProcessSocketsTest, AddressBytesLeaveOutTheUnspecifiedAddress) {
    const platform::Bytes anyV6(16, 0);
    platform::Bytes loopbackV6(16, 0);
    loopbackV6[15] = 1;
    EXPECT_FALSE(ProcessSockets::addressBytes(anyV6));
    EXPECT_FALSE(ProcessSockets::addressBytes(platform::Bytes{0, 0, 0, 0}));
    // Three bytes are neither an IPv4 nor an IPv6 address, so nothing comes back.
    EXPECT_FALSE(ProcessSockets::addressBytes(platform::Bytes{10, 0, 1}));
    EXPECT_EQ(ProcessSockets::addressBytes(platform::Bytes{10, 0, 0, 1}), (platform::Bytes{10, 0, 0, 1}));
    EXPECT_EQ(ProcessSockets::addressBytes(loopbackV6), loopbackV6);
}

TEST(ProcessSocketsNamespaceTest, ATunDeviceInANamespaceNamesItsInterface) {
    auto child = TestProcess::start(TestProcess::program(), {"--unshare-net", "--tun", "fwtest0", "--udp", "0.0.0.0", "0"});
    ASSERT_TRUE(child);
    if (child->refused()) GTEST_SKIP() << "the machine refused: " << child->lastLine();
    ASSERT_TRUE(child->ready()) << child->lastLine();
    // The child holds a UDP socket and a tun device, but only the device is found from here.
    const auto sockets = ProcessSockets::sockets(child->pid());
    ASSERT_EQ(sockets.size(), 1u) << "the UDP socket lives in the child's namespace, not in this dump";
    EXPECT_EQ(sockets[0].kind, ProcessSockets::Record::Kind::tunnel);
    EXPECT_EQ(sockets[0].tunnelInterface, "fwtest0");
}

}  // namespace
