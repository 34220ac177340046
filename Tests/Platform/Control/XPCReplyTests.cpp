/*
 * Checks that a reply handed to many holders calls its delivery function exactly once. Delivery
 * takes an optional: the values of the first answer, or an empty one when the reply fails, is
 * dropped or is given values of the wrong kinds. The tests record deliveries in a local that
 * outlives the reply's copies, then look at it once they are gone.
 */
#include "Platform/Control/XPCReply.h"

#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Logging/LogCapture.h"

using platform::XPCKind;
using platform::XPCReply;
using platform::XPCValues;

namespace {

// Every outcome a reply delivered, in order.
struct Outcomes {
    std::vector<std::optional<XPCValues>> delivered;

    // The callback keeps `this`, so the Outcomes must outlive every copy of the reply; the tests
    // declare it outside the block that holds them.
    XPCReply reply(std::vector<XPCKind> kinds) {
        return XPCReply(std::move(kinds), [this](std::optional<XPCValues> values) { delivered.push_back(values); });
    }
};

TEST(XPCReplyTest, DeliversTheFirstAnswerOnly) {
    Outcomes outcomes;
    {
        auto reply = outcomes.reply({XPCKind::flag});
        auto copy = reply;
        reply({true});
        copy({false});
        reply.fail();
    }
    ASSERT_EQ(outcomes.delivered.size(), 1u);
    EXPECT_EQ(outcomes.delivered[0], XPCValues{true});
}

TEST(XPCReplyTest, DroppingEveryCopyDeliversNoReply) {
    Outcomes outcomes;
    {
        auto reply = outcomes.reply({XPCKind::data});
        auto copy = reply;
    }
    ASSERT_EQ(outcomes.delivered.size(), 1u);
    EXPECT_FALSE(outcomes.delivered[0]);
}

TEST(XPCReplyTest, ValuesOfOtherKindsDeliverNoReply) {
    platform::LogCapture logs;
    Outcomes outcomes;
    outcomes.reply({XPCKind::flag})({std::string("yes")});
    // One flag where a flag and data are due: a wrong count is refused like a wrong kind.
    outcomes.reply({XPCKind::flag, XPCKind::data})({true});
    ASSERT_EQ(outcomes.delivered.size(), 2u);
    EXPECT_FALSE(outcomes.delivered[0]);
    EXPECT_FALSE(outcomes.delivered[1]);
    EXPECT_TRUE(logs.contains("control reply of the wrong kinds dropped"));
}

TEST(XPCReplyTest, RacingAnswersDeliverOnce) {
    std::atomic<int> deliveries{0};
    {
        XPCReply reply({XPCKind::integer}, [&](std::optional<XPCValues>) { ++deliveries; });
        std::vector<std::thread> threads;
        // Each thread answers through its own copy. All copies are gone before the count is read,
        // so a second delivery on destruction would show as well.
        for (int64_t index = 0; index < 8; ++index) threads.emplace_back([reply, index] { reply({index}); });
        for (auto& thread : threads) thread.join();
    }
    EXPECT_EQ(deliveries, 1);
}

}  // namespace
