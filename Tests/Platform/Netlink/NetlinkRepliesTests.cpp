/*
 * Checks when an exchange of netlink replies is over. Replies is fed one datagram at a time and
 * answers empty while it wants more, zero on success, or an error number; answers with its own
 * sequence number go to the callback. The helpers build messages for a chosen sequence number, so
 * answers to other requests can be mixed in.
 */
#include <net/if.h>

#include <gtest/gtest.h>

#include "Platform/Netlink/NetlinkSocket.h"
#include "Support/NetlinkBuilder.h"

namespace {

using platform::Bytes;
using platform::netlink::Message;
using platform::netlink::Replies;

constexpr uint32_t ours = 7;

Bytes linkAnswer(uint32_t sequence) {
    return netlinktest::message(RTM_NEWLINK, ifinfomsg{}, {}, NLM_F_MULTI, sequence);
}

Bytes done(uint32_t sequence) {
    return netlinktest::message(NLMSG_DONE, int32_t(0), {}, NLM_F_MULTI, sequence);
}

Bytes error(int number, uint32_t sequence) {
    nlmsgerr header{};
    // Stored negative, as the kernel does, while take is expected to return the positive number.
    header.error = -number;
    return netlinktest::message(NLMSG_ERROR, header, {}, 0, sequence);
}

TEST(NetlinkRepliesTest, ADumpEndsOnlyAtItsEnd) {
    Replies replies(ours, 0, true);
    size_t answers = 0;
    const auto count = [&](const Message&) { ++answers; };
    // Another request's answer passes by; a dump without its end wants more.
    EXPECT_EQ(replies.take(netlinktest::join({linkAnswer(ours), linkAnswer(ours + 1)}), count), std::nullopt);
    EXPECT_EQ(replies.take(linkAnswer(ours), count), std::nullopt);
    // The answer after the end mark is not delivered: the three datagrams count one answer each.
    EXPECT_EQ(replies.take(netlinktest::join({linkAnswer(ours), done(ours), linkAnswer(ours)}), count), 0);
    EXPECT_EQ(answers, 3u);
}

TEST(NetlinkRepliesTest, ErrorsAndCutDatagramsEndTheExchange) {
    const auto ignore = [](const Message&) {};
    EXPECT_EQ(Replies(ours, 0, true).take(error(EPERM, ours), ignore), EPERM);
    // An error meant for another request must not end this one.
    EXPECT_EQ(Replies(ours, 0, true).take(error(EPERM, ours + 1), ignore), std::nullopt);
    EXPECT_EQ(Replies(ours, 0, false).take(error(0, ours), ignore), 0);  // an acknowledgement
    const auto answer = linkAnswer(ours);
    // Two bytes are missing, so the datagram is reported as broken instead of being waited on.
    EXPECT_EQ(Replies(ours, 0, true).take(Bytes(answer.begin(), answer.end() - 2), ignore), EBADMSG);

    // A single request ends at its first answer.
    size_t answers = 0;
    EXPECT_EQ(Replies(ours, 0, false).take(netlinktest::join({linkAnswer(ours), linkAnswer(ours)}),
                                           [&](const Message&) { ++answers; }),
              0);
    EXPECT_EQ(answers, 1u);
}

}  // namespace
