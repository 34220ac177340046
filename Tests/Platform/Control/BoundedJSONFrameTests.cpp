// A control frame of 16 MiB of "[" from an admitted peer: the parser stops at
// the 65th bracket, the connection closes, other clients are served, and the
// service's peak memory grows by the frame's bytes, not by a document.

#include <string>

#include "Platform/Data/Bytes.h"
#include "Tests/Support/ChildTest.h"
#include "Tests/Support/Sanitizers.h"
#include "XPCTestSupport.h"

namespace {

constexpr size_t frameLength = size_t(16) << 20;
constexpr long mostGrowth = long(64) << 20;

class BoundedJSONChild : public xpctest::XPCServiceTest {};

TEST_F(BoundedJSONChild, DISABLED_FrameOfBrackets) {
    object->on("count:reply:", [](const platform::XPCValues& arguments, platform::XPCReply reply) { reply(arguments); });
    listen();
    ASSERT_TRUE(clientWorks());
    const long before = testsupport::peakResidentBytes();

    xpctest::RawPeer peer(socketPath);
    ASSERT_TRUE(peer.connected());
    platform::Bytes header;
    platform::appendBigEndian32(header, uint32_t(frameLength));
    peer.write(header);
    // In pieces, so the peer's own buffer does not count.
    const platform::Bytes piece(64 * 1024, uint8_t('['));
    for (size_t sent = 0; sent < frameLength; sent += piece.size()) peer.write(piece);
    EXPECT_TRUE(peer.closedByServer());
    EXPECT_TRUE(clientWorks());

    const long growth = testsupport::peakResidentBytes() - before;
    RecordProperty("peak_growth_KiB", std::to_string(growth / 1024));
    // The sanitizers' own memory would be measured too (Sanitizers.h).
    if (testsupport::peakMemoryMeasured) {
        EXPECT_LT(growth, mostGrowth) << growth / 1024 << " KiB";
    }
    EXPECT_EQ(object->invocations(), 2);
}

TEST(BoundedJSONTest, AFrameOfBracketsClosesOnlyItsConnectionAndCostsLittle) {
    EXPECT_TRUE(testsupport::passesInChild("BoundedJSONChild.DISABLED_FrameOfBrackets"));
}

}  // namespace
