/*
 * Builds DNS messages byte by byte and checks how the provider's empty answer and the forwarder's
 * question parser and server failure treat them. Whole messages are compared with a plain query
 * whose flag bytes are overwritten, so a leftover record or a changed letter case fails. Malformed
 * input must give no value, and a message with two questions gets no empty answer though its
 * question bytes can still be read.
 */
#include <gtest/gtest.h>

#include "FilterExtension/DNSProxy/DNSTestSupport.h"
#include "FilterExtension/DNSProxy/DNSForwarder.h"
#include "FilterExtension/DNSProxy/DNSProxyProvider.h"

namespace fenwarden {
namespace {

using dnstest::query;
using platform::Bytes;

// Byte 11 is the low byte of the additional-record count. The eleven bytes are an OPT record: root
// name, type 41, size 16 * 256 = 4096, then zero TTL and length. The message must have its 12-byte
// header and no additional record yet.
Bytes withEDNS(Bytes message) {
    message[11] = 1;
    message.insert(message.end(), {0, 0, 41, 16, 0, 0, 0, 0, 0, 0, 0});
    return message;
}

TEST(DNSProxyMessagesTest, EmptyAnswerKeepsIdAndQuestionAndDropsEverythingElse) {
    Bytes asked = withEDNS(query(0xABCD, "Host.Example", 28));
    asked[2] = 0x7D;  // opcode bits, AA, TC and RD all set
    asked[3] = 0x0F;
    const auto empty = DNSProxyProvider::emptyAnswer(asked);
    ASSERT_TRUE(empty.has_value());
    Bytes expected = query(0xABCD, "Host.Example", 28);
    expected[2] = 0xF9;  // QR set, opcode and RD kept, AA and TC cleared
    expected[3] = 0x80;  // RA, RCODE 0
    EXPECT_EQ(*empty, expected);
    // A reply works as well as a query: its records go.
    EXPECT_EQ(DNSProxyProvider::emptyAnswer(dnstest::answer(query(0xABCD, "Host.Example", 28))),
              [] {
                  Bytes out = query(0xABCD, "Host.Example", 28);
                  out[2] = 0x81;
                  out[3] = 0x80;
                  return out;
              }());
}

TEST(DNSProxyMessagesTest, ServerFailureEchoesTheFirstQuestionWithRcodeTwo) {
    Bytes asked = withEDNS(query(0x0102, "a.example", 1));
    asked[2] = 0x7D;
    asked[3] = 0x30;
    const auto question = DNSForwarder::questionBytes(asked);
    ASSERT_TRUE(question.has_value());
    // Lowering the name keeps its length, so the size of the lowered question also measures the
    // original one, and the OPT record after it stays out.
    const Bytes failure = DNSForwarder::serverFailure(asked, question->size());
    Bytes expected = query(0x0102, "a.example", 1);
    // From 0x7D the opcode bits 0x78 and RD 0x01 stay, AA 0x04 goes and QR 0x80 is added: 0xF9.
    // The next byte is RA 0x80 plus RCODE 2.
    expected[2] = 0xF9;
    expected[3] = 0x82;
    EXPECT_EQ(failure, expected);
}

TEST(DNSProxyMessagesTest, QuestionBytesAreLoweredNameTypeAndClass) {
    const auto question = DNSForwarder::questionBytes(query(1, "AbC.Z", 28));
    Bytes expected;
    dnstest::appendName(expected, "abc.z");
    expected.insert(expected.end(), {0, 28, 0, 1});
    EXPECT_EQ(question, expected);
}

TEST(DNSProxyMessagesTest, MalformedMessagesGiveNothingAndAreNeverReadPast) {
    const Bytes good = query(1, "name.example", 1);
    Bytes pointer = good;
    pointer[12] = 0xC0;
    Bytes reserved = good;
    reserved[12] = 0x40;
    Bytes twoQuestions = query(1, "name.example", 1, 2);
    Bytes noQuestion = good;
    noQuestion[5] = 0;
    Bytes runaway = good;
    runaway.resize(13);  // a label length and no label
    Bytes longLabel = good;
    longLabel.resize(12);
    // The length byte promises 63 bytes and one follows.
    longLabel.insert(longLabel.end(), {63, 'a'});
    struct Case {
        const char* label;
        Bytes message;
        bool emptyAnswer;
        bool question;
    };
    const Case cases[] = {
        {"empty", {}, false, false},
        {"eleven bytes", Bytes(11, 0), false, false},
        {"header only", Bytes(good.begin(), good.begin() + 12), false, false},
        {"compression pointer", pointer, false, false},
        {"reserved label type", reserved, false, false},
        {"no question", noQuestion, false, false},
        {"two questions", twoQuestions, false, true},
        {"name runs to the end", runaway, false, false},
        {"label past the end", longLabel, false, false},
        {"class cut short", Bytes(good.begin(), good.end() - 1), false, false},
        {"whole", good, true, true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.label);
        EXPECT_EQ(DNSProxyProvider::emptyAnswer(each.message).has_value(), each.emptyAnswer);
        EXPECT_EQ(DNSForwarder::questionBytes(each.message).has_value(), each.question);
    }
    // Every cut of a whole query: never more than the message is read.
    for (size_t length = 0; length < good.size(); ++length) {
        // A copy of exactly this length has nothing valid behind it. The loop stops one byte short
        // because the whole query is well formed.
        const Bytes cut(good.begin(), good.begin() + long(length));
        EXPECT_FALSE(DNSProxyProvider::emptyAnswer(cut).has_value()) << length;
        EXPECT_FALSE(DNSForwarder::questionBytes(cut).has_value()) << length;
    }
}

}  // namespace
}  // namespace fenwarden
