/*
 * The standard services, which the other flow tests replace by fakes, are run here against real
 * child processes. One test compares the sockets and owner record they read with what the child
 * was told to open, then ends the child and reads again. The other has one process identified in
 * full and then asks for the identity of a second process of the same program at once.
 */
#include "FenwardenFilter/FlowFilter/FlowNeighbours.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "Platform/Processes/Process.h"
#include "Support/TestProcess.h"

using fenwarden::FlowNeighbours;
using fenwarden::TunnelGuard;

namespace {

// The standard services read a real process: its Internet sockets as
// address texts (tun devices left out) and its owner record.
TEST(FlowNeighboursTest, TheStandardServicesReadARealProcess) {
    // Port 0 lets the system choose free ports, so the test cannot collide with ports already in
    // use.
    auto child = TestProcess::start(TestProcess::program(),
                                    {"--udp", "127.0.0.1", "0", "--udp", "::1", "0", "--tcp-listen", "127.0.0.1", "0"});
    ASSERT_TRUE(child && child->ready()) << child->lastLine();
    const auto ports = child->ports();
    ASSERT_EQ(ports.size(), 3u);
    const FlowNeighbours services = FlowNeighbours::standard();

    auto sockets = services.sockets(child->pid());
    const auto byLocal = [](const FlowNeighbours::Socket& a, const FlowNeighbours::Socket& b) {
        return std::tie(a.udp, a.localAddress) < std::tie(b.udp, b.localAddress);
    };
    std::sort(sockets.begin(), sockets.end(), byLocal);
    const std::vector<FlowNeighbours::Socket> expected{
        {false, "127.0.0.1", "0.0.0.0", 0}, {true, "127.0.0.1", "0.0.0.0", 0}, {true, "::1", "::", 0}};
    EXPECT_EQ(sockets, expected);

    const auto owner = services.processOwner(child->pid());
    ASSERT_TRUE(owner);
    EXPECT_EQ(*owner, (TunnelGuard::Owner{child->pid(), platform::Process::open(child->pid())->started().value()}));

    // The pid is kept aside because it is needed after the child has ended.
    const pid_t pid = child->pid();
    child->stop();
    EXPECT_TRUE(services.sockets(pid).empty());
    EXPECT_FALSE(services.processOwner(pid)) << "an ended process has no owner record";
}

// At once, the standard services know a new process of a program the whole
// reading read for another process.
TEST(FlowNeighboursTest, TheStandardIdentityAtOnceKnowsANewProcessOfAProgramReadBefore) {
    const FlowNeighbours services = FlowNeighbours::standard();
    const auto tokenOf = [](const TestProcess& child) {
        return platform::Process::open(child.pid())->auditToken().value();
    };
    auto first = TestProcess::start(TestProcess::program(), {});
    ASSERT_TRUE(first && first->ready());
    // This full reading has to come first: it is what makes the program known when the second
    // process is asked about.
    ASSERT_TRUE(services.identify(tokenOf(*first)).signer);
    auto second = TestProcess::start(TestProcess::program(), {});
    ASSERT_TRUE(second && second->ready());
    const auto token = tokenOf(*second);
    const auto atOnce = services.identityAtOnce(token);
    ASSERT_TRUE(atOnce);
    EXPECT_EQ(atOnce->pid, second->pid());
    // The full reading of the second process comes after the answer at once; done earlier, it
    // could itself have made that process known.
    EXPECT_EQ(*atOnce, services.identify(token));
}

}  // namespace
