#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "Platform/Control/ControlLimits.h"
#include "Platform/Data/Bytes.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/ManualTimeScope.h"
#include "Platform/Logging/Logger.h"
#include "XPCTestSupport.h"

using platform::detail::ControlLimits;
using platform::XPCReply;
using platform::XPCValues;
using xpctest::arrives;
using xpctest::RawPeer;
using xpctest::requestFrame;

namespace {

const std::string countRequest = R"({"id":1,"method":"count:reply:","args":[7]})";

class ControlBoundsTest : public xpctest::XPCServiceTest {
protected:
    void SetUp() override {
        XPCServiceTest::SetUp();
        object->on("count:reply:", [](const XPCValues& arguments, XPCReply reply) { reply(arguments); });
    }
};

TEST_F(ControlBoundsTest, SlowIdentificationDelaysNoOtherPeer) {
    // The first peer's program takes as long to identify as the test wants,
    // like a huge executable being hashed.
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> lookups{0};
    listen(std::nullopt, [&](pid_t pid, int pidfd) {
        if (lookups++ == 0) {
            entered.set_value();
            released.wait_for(xpctest::hangGuard);
        }
        return platform::CodeIdentity::ofProcess(pid, pidfd);
    });
    auto slowEntered = entered.get_future();

    RawPeer slow(socketPath);
    ASSERT_TRUE(slow.connected());
    slow.write(requestFrame(countRequest));
    ASSERT_TRUE(arrives(slowEntered));

    EXPECT_TRUE(clientWorks());
    release.set_value();
    EXPECT_TRUE(slow.readFrame().has_value());
}

TEST_F(ControlBoundsTest, ClosesConnectionsOfOneUserBeyondTheBound) {
    listen();
    std::vector<std::unique_ptr<RawPeer>> peers;
    // One at a time, so admissions never pile up.
    for (size_t index = 0; index < ControlLimits::mostConnectionsPerUser; ++index) {
        peers.push_back(std::make_unique<RawPeer>(socketPath));
        peers.back()->write(requestFrame(countRequest));
        ASSERT_TRUE(peers.back()->readFrame().has_value()) << "connection " << index + 1;
    }
    RawPeer oneTooMany(socketPath);
    ASSERT_TRUE(oneTooMany.connected());
    oneTooMany.write(requestFrame(countRequest));
    EXPECT_FALSE(oneTooMany.readFrame().has_value());
    EXPECT_EQ(object->invocations(), int(ControlLimits::mostConnectionsPerUser));
}

// Out of descriptors, a level-triggered listener would be woken again and
// again by the peer it cannot accept.
TEST_F(ControlBoundsTest, OutOfDescriptorsStopsAcceptingUntilTheBackOffPassed) {
    platform::ManualTimeScope time;
    // The listener runs while no descriptor is free; UBSan's first check of a
    // type probes memory through a pipe, so every path is taken once here,
    // while descriptors still are (the delayed work never falls due; the line
    // goes to the captured log, as the listener's will).
    platform::DispatchQueue::global().asyncAfter(3600, [] {});
    platform::Logger("tech.tavrin.fenwarden.tests", "control").error("before the shortage");
    listen();
    ASSERT_TRUE(clientWorks());
    xpctest::loopTurns(1);
    const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(peer, 0);

    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit exhausted = limit;
    exhausted.rlim_cur = rlim_t(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    // Descriptors that earlier tests' connections free meanwhile are taken
    // too, so the listener finds none.
    std::vector<int> fillers;
    const auto takeFreedDescriptors = [&] {
        for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
    };
    takeFreedDescriptors();
    xpctest::loopTurns(3);
    takeFreedDescriptors();

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.native().copy(address.sun_path, sizeof address.sun_path - 1);
    const int connected = ::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    xpctest::loopTurns(3);
    const auto outOfDescriptors = [&] {
        const auto messages = logs.messages();
        return std::count_if(messages.begin(), messages.end(), [](const std::string& message) {
            return message.find("out of descriptors") != std::string::npos;
        });
    };
    const auto afterFirst = outOfDescriptors();
    xpctest::loopTurns(3);  // a listener still watching would fail again here
    const auto afterMore = outOfDescriptors();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(connected, 0);
    EXPECT_EQ(afterFirst, 1);
    EXPECT_EQ(afterMore, 1);

    time.advance(ControlLimits::acceptBackOff);
    const auto request = requestFrame(countRequest);
    ASSERT_EQ(::send(peer, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    pollfd readable{peer, POLLIN, 0};
    const bool ready = ::poll(&readable, 1, int(std::chrono::milliseconds(xpctest::hangGuard).count())) == 1;
    char byte = 0;
    const bool replied = ready && ::recv(peer, &byte, 1, 0) == 1;
    ::close(peer);
    EXPECT_TRUE(replied);
}

TEST_F(ControlBoundsTest, ClosesAPeerThatDoesNotReadItsReplies) {
    // Small calls with large replies: the server's work stays what the bound needs.
    const platform::Bytes blob(3 << 20, 0x5a);
    object->on("echo:count:ratio:flag:blob:reply:", [blob](const XPCValues& arguments, XPCReply reply) {
        auto values = arguments;
        values.back() = blob;
        reply(values);
    });
    listen();
    RawPeer hoarder(socketPath);
    ASSERT_TRUE(hoarder.connected());
    const std::string request =
        R"({"id":1,"method":"echo:count:ratio:flag:blob:reply:","args":["x",1,1.5,true,{"data":"Wg=="}]})";
    // Twice the bound in replies, none of them read.
    const size_t calls = 2 * ControlLimits::mostUnsentReplyBytes / blob.size() + 1;
    for (size_t call = 0; call < calls; ++call) hoarder.write(requestFrame(request));
    EXPECT_TRUE(hoarder.hungUpWithoutReading());
}

}  // namespace
