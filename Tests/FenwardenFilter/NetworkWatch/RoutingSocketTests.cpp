/*
 * Feeds a RoutingSocket scripted netlink datagrams and read errors and checks the messages its
 * listeners get. The socket's own thread blocks in ScriptedReader::read until a test pushes a
 * step; what it makes of that step reaches Heard, where the test thread waits for a number of
 * messages. Both helpers guard their state with a mutex and a condition variable because the two
 * threads share it.
 */
#include <linux/rtnetlink.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "FenwardenFilter/NetworkWatch/RouteProbe.h"
#include "FenwardenFilter/NetworkWatch/RoutingSocket.h"
#include "Platform/Dispatch/ManualTimeScope.h"
#include "Platform/Logging/LogCapture.h"
#include "Support/NetlinkBuilder.h"

namespace {

using fenwarden::RoutingSocket;
using Message = RoutingSocket::Message;
using platform::netlink::Received;

// Events of the reader's thread that a test waits for; the limit only keeps
// a broken build from hanging.
constexpr auto patience = std::chrono::seconds(20);

// Plays datagrams and read results in order; blocks when it has none.
class ScriptedReader final : public RoutingSocket::Reader {
public:
    // A step left at its defaults is an empty read without an error, the end of the stream.
    struct Step {
        platform::Bytes datagram;
        int error = 0;
        bool truncated = false;
    };

    void push(Step step) {
        std::lock_guard hold(lock);
        steps.push_back(std::move(step));
        changed.notify_all();
    }
    bool waitForOpens(int count) {
        std::unique_lock hold(lock);
        return changed.wait_for(hold, patience, [&] { return opens >= count; });
    }
    int openCount() {
        std::lock_guard hold(lock);
        return opens;
    }

    int open() override {
        std::lock_guard hold(lock);
        ++opens;
        changed.notify_all();
        return 0;
    }
    Received read(std::span<uint8_t> buffer) override {
        std::unique_lock hold(lock);
        changed.wait(hold, [&] { return interrupted || !steps.empty(); });
        // Stopping comes before queued steps, and since the flag is never cleared, each later read
        // ends at once too.
        if (interrupted) return {0, ECANCELED, false};
        auto step = std::move(steps.front());
        steps.pop_front();
        // The datagram has to fit the buffer; a cut one is played by the `truncated` flag, not by
        // its length.
        std::copy(step.datagram.begin(), step.datagram.end(), buffer.begin());
        return {step.datagram.size(), step.error, step.truncated};
    }
    void close() override {}
    void interrupt() override {
        std::lock_guard hold(lock);
        interrupted = true;
        changed.notify_all();
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Step> steps;
    int opens = 0;
    bool interrupted = false;
};

class Heard {
public:
    // The listener keeps a pointer to this object, which must outlive the socket that calls it.
    RoutingSocket::Listener listener(int who) {
        return [this, who](const Message& message) {
            std::lock_guard hold(lock);
            messages.emplace_back(who, message);
            changed.notify_all();
        };
    }
    // Gives what has arrived even when the wait runs out, so the size has to be checked before
    // indexing.
    std::vector<std::pair<int, Message>> waitFor(size_t count) {
        std::unique_lock hold(lock);
        changed.wait_for(hold, patience, [&] { return messages.size() >= count; });
        return messages;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<int, Message>> messages;
};

// A socket over a scripted reader, heard by listeners numbered from 1.
struct ListeningSocket {
    explicit ListeningSocket(int listeners) {
        for (int who = 1; who <= listeners; ++who) socket.listen(heard.listener(who));
    }

    // The order of these members matters: `reader` is bound before the pointer moves into the
    // socket and goes on naming the same object, and `heard`, declared before the socket, is
    // destroyed after it.
    std::unique_ptr<ScriptedReader> owned = std::make_unique<ScriptedReader>();
    ScriptedReader& reader = *owned;
    Heard heard;
    RoutingSocket socket{std::move(owned), platform::Logger("test", "filter")};
};

Message message(int32_t type, int32_t flags = 0) {
    Message made;
    made.type = type;
    made.flags = flags;
    return made;
}

Message lostNotice() {
    Message made;
    made.lost = true;
    return made;
}

TEST(RoutingSocketTest, EveryMessageOfADatagramReachesEveryListenerInOrder) {
    ListeningSocket listening(2);
    auto& reader = listening.reader;
    auto& heard = listening.heard;

    // A replacing route with a gateway and a /32 gives the change with gateway, host and static
    // flags; the deleted one has our own protocol and gives the steering flag alone, and a removed
    // link is just a link change.
    reader.push({netlinktest::join({
        netlinktest::route(RTM_NEWROUTE, RTPROT_STATIC, 32, true, NLM_F_REPLACE),
        netlinktest::address(RTM_NEWADDR, 2),
        netlinktest::route(RTM_DELROUTE, platform::netlink::ownRouteProtocol, 24, false),
        netlinktest::link(2, "v0", 1, 0, 6, "veth", RTM_DELLINK),
    })});
    reader.push({platform::Bytes{1, 2, 3}});  // too short for a header: nothing
    reader.push({netlinktest::address(RTM_DELADDR, 2)});

    // Four messages in the first datagram and one in the last, for two listeners each: 10.
    const auto heardMessages = heard.waitFor(10);
    const std::vector<Message> expected{
        message(RoutingSocket::routeChanged,
                RoutingSocket::gatewayFlag | RoutingSocket::hostFlag | RoutingSocket::staticFlag),
        message(RoutingSocket::addressAdded),
        message(RoutingSocket::routeDeleted, fenwarden::RouteProbe::steeringFlag),
        message(RoutingSocket::linkChanged),
        message(RoutingSocket::addressDeleted),
    };
    ASSERT_EQ(heardMessages.size(), 2 * expected.size());
    for (size_t index = 0; index < expected.size(); ++index) {
        // Both listeners get a message before either gets the next, so message i stands at 2i and
        // 2i + 1.
        EXPECT_EQ(heardMessages[2 * index], std::pair(1, expected[index])) << index;
        EXPECT_EQ(heardMessages[2 * index + 1], std::pair(2, expected[index])) << index;
    }
    EXPECT_EQ(reader.openCount(), 1);
}

TEST(RoutingSocketTest, MessageKinds) {
    EXPECT_TRUE(message(1).isRoute());
    EXPECT_TRUE(message(3).isRoute());
    EXPECT_FALSE(message(12).isRoute());
    EXPECT_TRUE(message(12).isAddress());
    EXPECT_TRUE(message(14).isAddress());
    EXPECT_FALSE(message(4).isAddress());
    EXPECT_FALSE(lostNotice().isRoute());
    EXPECT_FALSE(lostNotice().isAddress());
}

TEST(RoutingSocketTest, DroppedMessagesGiveOneNoticeOnTheSameSocket) {
    ListeningSocket listening(1);
    auto& reader = listening.reader;
    auto& heard = listening.heard;

    // ENOBUFS means that the kernel dropped messages for want of room; the socket still works and
    // isn't opened again.
    reader.push({{}, ENOBUFS});
    // The message that did arrive is passed on first and the notice follows.
    reader.push({netlinktest::address(RTM_NEWADDR, 2), 0, true});
    reader.push({netlinktest::address(RTM_DELADDR, 2)});
    const auto heardMessages = heard.waitFor(4);
    ASSERT_EQ(heardMessages.size(), 4u);
    EXPECT_EQ(heardMessages[0].second, lostNotice());
    EXPECT_EQ(heardMessages[1].second, message(RoutingSocket::addressAdded));
    EXPECT_EQ(heardMessages[2].second, lostNotice());  // the datagram was longer than the buffer
    EXPECT_EQ(heardMessages[3].second, message(RoutingSocket::addressDeleted));
    EXPECT_EQ(reader.openCount(), 1);
}

TEST(RoutingSocketTest, TheEndLogsGivesANoticeAndReopensAfterOneSecond) {
    platform::ManualTimeScope time;
    platform::LogCapture capture;
    ListeningSocket listening(1);
    auto& reader = listening.reader;
    auto& heard = listening.heard;

    reader.push({});  // end of file
    ASSERT_EQ(heard.waitFor(1).size(), 1u);
    EXPECT_EQ(heard.waitFor(1)[0].second, lostNotice());
    // Read without further waiting, so the line must be in the log before the notice goes out.
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"routing socket read: 0"}));

    time.advance(0.999);
    EXPECT_EQ(reader.openCount(), 1);
    time.advance(0.001);
    // Reopening may finish after advance returns, so the count is waited for.
    EXPECT_TRUE(reader.waitForOpens(2));
    reader.push({netlinktest::address(RTM_NEWADDR, 2)});
    // The listener registered before the end still hears the reopened socket.
    EXPECT_EQ(heard.waitFor(2).back().second, message(RoutingSocket::addressAdded));
}

}  // namespace
