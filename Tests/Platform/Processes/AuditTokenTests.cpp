/*
 * Checks the audit token, a 32-byte buffer read as eight 32-bit words in host byte order, and a
 * socket flow that carries one. The tests build a token from a user ID, a process ID and a
 * version, then read it back by name and by word index. A reader gives an empty optional when the
 * length is not exactly 32. The flow test keeps a flow by its base type and gets its socket facts
 * back through a dynamic cast.
 */
#include "Platform/Processes/AuditToken.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "Platform/ContentFilter/NEFilterSocketFlow.h"

using platform::AuditToken;
using platform::Bytes;

TEST(AuditToken, ReadsTheWordsItWasMadeWith) {
    auto token = AuditToken::make(1000, 4242, 77);
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(AuditToken::effectiveUserID(token), 1000u);
    EXPECT_EQ(AuditToken::processID(token), 4242);
    EXPECT_EQ(AuditToken::processIDVersion(token), 77u);
    // The three values take up words 1, 5 and 7. An empty optional does not equal 0u, so this also
    // shows that the other words can be read.
    for (size_t index : {0, 2, 3, 4, 6}) EXPECT_EQ(AuditToken::word(token, index), 0u) << index;
}

TEST(AuditToken, WordsAreHostOrderAtTheirByteOffsets) {
    Bytes token(32, 0);
    uint32_t pid = 0x01020304;
    // Word 5 starts at byte 5 * 4 = 20. memcpy keeps the machine's own byte order, so the same
    // number must come back without a swap.
    std::memcpy(token.data() + 20, &pid, 4);
    EXPECT_EQ(AuditToken::processID(token), 0x01020304);
    EXPECT_EQ(AuditToken::word(token, 5), 0x01020304u);
}

TEST(AuditToken, ReadsNothingFromATokenOfAnotherLengthOrPastItsEighthWord) {
    auto token = AuditToken::make(0, 1, 2);
    // Valid indexes are 0 to 7; word 8 would start at byte 32, just past the end.
    EXPECT_FALSE(AuditToken::word(token, 8));
    for (size_t length : {0, 31, 33}) {
        Bytes other(length, 0xff);
        EXPECT_FALSE(AuditToken::effectiveUserID(other)) << length;
        EXPECT_FALSE(AuditToken::processID(other)) << length;
        EXPECT_FALSE(AuditToken::processIDVersion(other)) << length;
    }
}

TEST(NEFilterSocketFlow, KeepsItsFactsAndIsToldApartFromOtherFlows) {
    std::shared_ptr<platform::NEFilterFlow> flow = std::make_shared<platform::NEFilterSocketFlow>(
        platform::NEFilterSocketFlow::Facts{.socketFamily = AF_INET6,
                                            .socketType = SOCK_DGRAM,
                                            .socketProtocol = IPPROTO_UDP,
                                            .localEndpoint = platform::NWHostEndpoint{"::1", "5353"},
                                            .remoteEndpoint = platform::NWHostEndpoint{"2001:db8::1", "443"},
                                            .remoteHostname = "example.org",
                                            .sourceProcessAuditToken = AuditToken::make(0, 10, 1)});
    auto socket = std::dynamic_pointer_cast<platform::NEFilterSocketFlow>(flow);
    ASSERT_TRUE(socket);
    EXPECT_EQ(socket->socketProtocol(), IPPROTO_UDP);
    EXPECT_EQ(socket->remoteEndpoint()->port, "443");
    EXPECT_EQ(socket->localEndpoint()->hostname, "::1");
    EXPECT_EQ(socket->remoteHostname(), "example.org");
    // The facts name no app token, so it stays absent and is not filled from the process token.
    EXPECT_FALSE(socket->sourceAppAuditToken());
    EXPECT_EQ(AuditToken::processID(*socket->sourceProcessAuditToken()), 10);
    // The facts name no direction either; outbound is what the flow reports in that case.
    EXPECT_EQ(socket->direction(), platform::NETrafficDirection::outbound);

    auto other = std::make_shared<platform::NEFilterFlow>(platform::UUID::random(), std::nullopt, std::nullopt,
                                                          platform::NETrafficDirection::outbound);
    EXPECT_FALSE(std::dynamic_pointer_cast<platform::NEFilterSocketFlow>(
        std::shared_ptr<platform::NEFilterFlow>(other)));
    EXPECT_NE(flow->identifier(), other->identifier());
}
