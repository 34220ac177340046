/*
 * Sends DNS messages through a forwarder to a server on the loopback address and checks which come
 * back and under which ids. The fixture holds the server, a forwarder aimed at its port and a
 * collector for the replies, while manual time passes expiries without waiting. A typical test
 * sends a query, takes the datagram that reached the server, answers it by hand and waits for the
 * collected reply. The forwarder works on its own queue, so a test settles that queue before it
 * trusts a count or claims that nothing happened.
 */
#include "FilterExtension/DNSProxy/DNSForwarder.h"

#include <gtest/gtest.h>

#include "FilterExtension/DNSProxy/DNSTestSupport.h"
#include "Platform/Dispatch/ManualTimeScope.h"
#include "Support/Numbered.h"

namespace fenwarden {
namespace {

using dnstest::answer;
using dnstest::idOf;
using dnstest::query;
using platform::Bytes;
using testsupport::numbered;

class DNSForwarderTest : public ::testing::Test {
protected:
    // Members are built in this order: manual time is in place before the forwarder is made, and
    // the server has its port before the forwarder's initializer asks for it.
    platform::ManualTimeScope time;
    dnstest::LoopbackServer server;
    dnstest::Replies replies;
    std::shared_ptr<DNSForwarder> forwarder = DNSForwarder::make("127.0.0.1", server.port(), std::nullopt);

    void send(const Bytes& message, const std::string& program = "com.example.one") {
        forwarder->send(message, program, replies.collector());
    }
    // A missing datagram is recorded as a failure, yet an empty one is returned, so the test runs
    // on without dereferencing nothing.
    dnstest::LoopbackServer::Datagram received() {
        auto datagram = server.receive();
        EXPECT_TRUE(datagram.has_value());
        return datagram.value_or(dnstest::LoopbackServer::Datagram{});
    }
    void SetUp() override {
        if (!dnstest::socketsCanBeMarked()) GTEST_SKIP() << dnstest::markingRefused;
    }
    // The empty block has to wait its turn behind work already on the forwarder's queue, so
    // earlier sends are handled when this returns.
    void settle() { forwarder->queue().sync([] {}); }
    // GoogleTest calls this after a skipped or failed test too, so it relies on nothing but the
    // members. Closing runs on the forwarder's queue, in turn with its other work.
    void TearDown() override {
        forwarder->queue().sync([this] { forwarder->close(); });
    }
};

TEST_F(DNSForwarderTest, ProgramsAskingWithOneIdEachGetTheirOwnBack) {
    send(query(0x1234, "one.example"), "com.example.one");
    send(query(0x1234, "two.example"), "com.example.two");
    auto first = received();
    auto second = received();
    // Both programs chose 0x1234, and over a shared connection the server's replies could not be
    // told apart unless the forwarder put ids of its own on the wire.
    EXPECT_NE(idOf(first.data), idOf(second.data));
    EXPECT_EQ(first.fromPort(), second.fromPort());  // one connection for both
    // Answering in reverse order shows that replies are matched by id and question, not by order
    // of arrival; got[0] is therefore the second program's.
    server.reply(second, answer(second.data));
    server.reply(first, answer(first.data));
    auto got = replies.waitFor(2);
    for (const auto& reply : got) EXPECT_EQ(idOf(reply), 0x1234);
    EXPECT_EQ(got[0], answer(query(0x1234, "two.example")));
    EXPECT_EQ(got[1], answer(query(0x1234, "one.example")));
    EXPECT_EQ(forwarder->counts().waiting, 0);
}

TEST_F(DNSForwarderTest, RepliesMatchByQuestionInAnyCaseOnlyOnce) {
    send(query(7, "MiXed.Example"));
    auto asked = received();
    // The id is the one the server saw, so the question alone tells this reply from the right one.
    Bytes other = answer(query(idOf(asked.data), "other.example"));
    server.reply(asked, other);                        // another question: dropped
    server.reply(asked, Bytes{1, 2, 3});               // too short: ignored
    Bytes lower = answer(query(idOf(asked.data), "mixed.example"));
    server.reply(asked, lower);
    server.reply(asked, lower);                        // a second copy: dropped
    // The second query also acts as a marker: a wrongly forwarded reply from above would sit in
    // the list before id 8 and break the checks on got[1].
    send(query(8, "next.example"));
    auto next = received();
    server.reply(next, answer(next.data));
    auto got = replies.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(idOf(got[0]), 7);
    // Comparing sizes leaves open which letter case the name in the returned reply has.
    EXPECT_EQ(got[0].size(), lower.size());
    EXPECT_EQ(idOf(got[1]), 8);
}

TEST_F(DNSForwarderTest, QueriesWithoutAReadableQuestionAreDroppedUnanswered) {
    Bytes pointer = query(1, "a.example");
    // A DNS header takes 12 bytes, so index 12 is the first length byte of the name. Its two top
    // bits set, as in 0xC0, mark a compression pointer instead of a label.
    pointer[12] = 0xC0;
    Bytes noQuestion = query(2, "b.example");
    // Bytes 4 and 5 hold the question count; the low byte at zero leaves a message that claims no
    // question.
    noQuestion[5] = 0;
    Bytes cut = query(3, "c.example");
    cut.pop_back();
    // The 11 zero bytes are one short of a header, and `cut` lacks the last byte of its question.
    for (const auto& bad : {Bytes(11, 0), noQuestion, pointer, cut}) send(bad);
    settle();
    EXPECT_EQ(forwarder->counts().waiting, 0);
    EXPECT_TRUE(server.idle());
    EXPECT_TRUE(replies.all().empty());
}

TEST_F(DNSForwarderTest, RefusesPastTheLimitsWithAServerFailure) {
    struct Case {
        const char* label;
        size_t programs;
        size_t perProgram;
    };
    // 1024 of one program, then 4096 in all across five programs.
    for (const Case& each : {Case{"per program", 1, DNSForwarder::programLimit},
                             Case{"in total", 4, DNSForwarder::programLimit}}) {
        SCOPED_TRACE(each.label);
        // Closing drops what the previous case left waiting, so each case fills the limits from
        // zero. The forwarder still takes queries afterwards.
        forwarder->queue().sync([this] { forwarder->close(); });
        dnstest::Replies caseReplies;
        for (size_t program = 0; program < each.programs; ++program) {
            for (size_t count = 0; count < each.perProgram; ++count) {
                forwarder->send(query(uint16_t(count + 1), numbered("q", count).append(".example")),
                                numbered("com.example.p", program), caseReplies.collector());
            }
        }
        settle();
        // Reaching a limit exactly is allowed; the refusal starts with the query after it.
        EXPECT_TRUE(caseReplies.all().empty());
        Bytes refused = query(0xBEEF, "Over.Example", 1);
        refused[11] = 1;  // an additional record (EDNS) that the refusal cuts
        // Eleven bytes make one record: an empty name, type 41, class 4096 (16, 0), four zero
        // bytes of TTL and a zero data length.
        refused.insert(refused.end(), {0, 0, 41, 16, 0, 0, 0, 0, 0, 0, 0});
        // In the total case the asker has nothing waiting itself, so its own limit cannot be the
        // cause of the refusal.
        const std::string asker = each.programs == 1 ? "com.example.p0" : "com.example.extra";
        forwarder->send(refused, asker, caseReplies.collector());
        auto got = caseReplies.waitFor(1);
        ASSERT_EQ(got.size(), 1u);
        const Bytes expected = [&] {
            Bytes out = query(0xBEEF, "Over.Example", 1);
            // 0x81 marks a response with recursion desired; 0x82 adds recursion available and code
            // 2, server failure. The mixed-case name and the id come back as asked, with the
            // additional count at zero.
            out[2] = 0x81;
            out[3] = 0x82;
            return out;
        }();
        EXPECT_EQ(got[0], expected);
    }
}

TEST_F(DNSForwarderTest, ForgetsQueriesAfterEightSecondsAtTheNextSend) {
    send(query(1, "old.example"));
    auto old = received();
    time.advance(DNSForwarder::expiry);
    send(query(2, "new.example"));
    auto fresh = received();
    settle();
    // One waiting query means that the second send dropped the old one before or while adding its
    // own.
    EXPECT_EQ(forwarder->counts().waiting, 1);
    server.reply(old, answer(old.data));  // late: dropped
    server.reply(fresh, answer(fresh.data));
    auto got = replies.waitFor(1);
    settle();
    ASSERT_EQ(replies.all().size(), 1u);
    EXPECT_EQ(idOf(got[0]), 2);
}

TEST_F(DNSForwarderTest, AStuckConnectionIsReplacedAtTheNextQuery) {
    time.advance(0.5);  // the forwarder's creation, and so its last reply, came before
    send(query(1, "stuck.example"));
    auto first = received();
    // The server leaves the first query unanswered. Three seconds on, the next query comes from
    // another source port, which is how a new connection shows at the server.
    time.advance(3);
    send(query(2, "after.example"));
    auto second = received();
    EXPECT_NE(first.fromPort(), second.fromPort());
}

TEST_F(DNSForwarderTest, AConnectionIsRecycledAfterAHundredQueriesWhenNothingIsInFlight) {
    uint16_t port = 0;
    for (int count = 0; count < DNSForwarder::recycleAfter; ++count) {
        send(query(uint16_t(count + 1), "r.example"));
        auto asked = received();
        if (count == 0) port = asked.fromPort();
        EXPECT_EQ(asked.fromPort(), port);
        // Each reply is awaited before the next send, so nothing is in flight in between. The last
        // query stays unanswered on purpose and holds the connection in use.
        if (count + 1 < DNSForwarder::recycleAfter) {
            server.reply(asked, answer(asked.data));
            replies.waitFor(size_t(count + 1));
        }
    }
    // The hundredth is still in flight: the next keeps the connection.
    send(query(500, "kept.example"));
    auto kept = received();
    EXPECT_EQ(kept.fromPort(), port);
    server.reply(kept, answer(kept.data));
    // The first 99 queries plus the kept one give 100 replies, which equals recycleAfter.
    replies.waitFor(DNSForwarder::recycleAfter);
    time.advance(DNSForwarder::expiry);  // the hundredth expires
    // This send forgets the expired hundredth query, so nothing is in flight any more and the due
    // replacement can happen.
    send(query(501, "renewed.example"));
    EXPECT_NE(received().fromPort(), port);
}

TEST_F(DNSForwarderTest, CountsArePublishedForTheSweep) {
    EXPECT_EQ(forwarder->counts().waiting, 0);
    send(query(1, "a.example"));
    settle();
    const auto counts = forwarder->counts();
    EXPECT_EQ(counts.waiting, 1);
    // Manual time has not moved since the send, so the two values can be compared exactly.
    EXPECT_EQ(counts.lastSent, time.clock().uptime());
    forwarder->queue().sync([this] { forwarder->close(); });
    EXPECT_EQ(forwarder->counts().waiting, 0);
}

}  // namespace
}  // namespace fenwarden
