/*
 * Checks how datagrams that no one has read yet are held under two bounds, one for each flow and
 * one for all flows together. Every flow in a test draws on the same UnreadQueries, whose counts
 * show what is held and how many were dropped. Datagrams carry a number in their first byte, so a
 * read shows exactly which survived and in what order.
 */
#include "Platform/AppProxy/UnreadDatagrams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Platform/Dispatch/ManualTimeScope.h"
#include "Platform/Logging/LogCapture.h"

namespace platform {
namespace {

using Datagrams = UnreadDatagrams::Datagrams;

constexpr size_t payload = 22;
// What one datagram counts against the bounds. The log text expected below puts ten at 1500 bytes,
// so each weighs 150: 22 of payload and 128 of upkeep.
constexpr size_t weight = payload + UnreadQueries::datagramUpkeep;

// Datagrams numbered `from` onwards, the number in their first byte.
Datagrams numbered(uint8_t from, size_t count) {
    Datagrams made;
    for (size_t each = 0; each < count; ++each) {
        Bytes bytes(payload, 0);
        bytes[0] = uint8_t(from + each);
        made.emplace_back(std::move(bytes), NWEndpoint::hostPort("192.0.2.1", 53));
    }
    return made;
}

// A missing list and an empty one both give no numbers, so a test that must tell them apart has to
// look at the optional itself.
std::vector<uint8_t> numbersOf(const std::optional<Datagrams>& datagrams) {
    std::vector<uint8_t> numbers;
    if (datagrams) {
        for (const auto& [bytes, endpoint] : *datagrams) numbers.push_back(bytes[0]);
    }
    return numbers;
}

std::vector<uint8_t> range(uint8_t from, uint8_t to) {
    std::vector<uint8_t> numbers;
    // Both ends are included. The counter is wider than uint8_t, because with `to` at 255 a
    // uint8_t would wrap to 0 and never end the loop.
    for (unsigned each = from; each <= to; ++each) numbers.push_back(uint8_t(each));
    return numbers;
}

class UnreadDatagramsTest : public ::testing::Test {
protected:
    std::shared_ptr<UnreadDatagrams> flow() { return std::make_shared<UnreadDatagrams>(all); }

    // What one read of a flow that holds datagrams hands over at once.
    std::vector<uint8_t> readNow(UnreadDatagrams& flow) {
        // The callback writes to this local, so it has to run before the return. Call this only on
        // a flow that holds datagrams: otherwise the read would wait and its callback outlive
        // `got`.
        std::vector<uint8_t> got;
        flow.read([&](std::optional<Datagrams> datagrams, std::optional<int>) { got = numbersOf(datagrams); }, queue);
        return got;
    }

    LogCapture logs;
    ManualTimeScope time;
    const DispatchQueue queue{"unread test"};
    // Room for ten datagrams in one flow and fifteen in all.
    std::shared_ptr<UnreadQueries> all =
        std::make_shared<UnreadQueries>(UnreadQueries::Bounds{10 * weight, 15 * weight});
};

TEST_F(UnreadDatagramsTest, AFlowThatIsNotReadKeepsItsNewestWithinItsBound) {
    const auto one = flow();
    // The first two batches fill the flow with 1 to 10. Each of the next three pushes out the five
    // oldest, so 15 are dropped and 16 to 25 remain.
    for (uint8_t batch = 0; batch < 5; ++batch) one->add(numbered(uint8_t(1 + batch * 5), 5));
    EXPECT_EQ(all->counts(), (UnreadQueries::Counts{10 * weight, 15}));
    EXPECT_EQ(readNow(*one), range(16, 25));
    // Reading gives back the held bytes, but the count of drops stays.
    EXPECT_EQ(all->counts(), (UnreadQueries::Counts{0, 15}));
    const std::string dropped =
        "dns interception: unread queries dropped, oldest first, at their bound (1500 bytes a flow, 2250 in all)";
    const auto messages = logs.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), dropped), 1) << "logged once";
}

TEST_F(UnreadDatagramsTest, AllFlowsTogetherLoseTheOldestWhicheverFlowHoldsThem) {
    const auto first = flow(), second = flow(), third = flow(), fourth = flow();
    first->add(numbered(1, 4));
    second->add(numbered(101, 4));
    first->add(numbered(5, 4));
    // Above the whole's bound by three: the first flow's three oldest go,
    // not the newest flow's.
    third->add(numbered(201, 6));
    EXPECT_EQ(all->counts(), (UnreadQueries::Counts{15 * weight, 3}));
    EXPECT_EQ(readNow(*first), range(4, 8));
    EXPECT_EQ(readNow(*third), range(201, 206));
    // The second flow's four are the oldest now: two of them go.
    third->add(numbered(211, 9));
    // Four, nine and four make 17, two over the bound, which brings the drops from three to five.
    fourth->add(numbered(231, 4));
    EXPECT_EQ(all->counts(), (UnreadQueries::Counts{15 * weight, 5}));
    EXPECT_EQ(readNow(*second), range(103, 104));
    EXPECT_EQ(readNow(*third), range(211, 219));
    EXPECT_EQ(readNow(*fourth), range(231, 234));
}

TEST_F(UnreadDatagramsTest, AWaitingReadTakesDatagramsAtOnceAndWhatEndsGivesItsShareBack) {
    const auto reading = flow();
    std::vector<uint8_t> got;
    reading->read([&](std::optional<Datagrams> datagrams, std::optional<int>) { got = numbersOf(datagrams); }, queue);
    // Twelve is more than a flow may hold, yet none is dropped, because the waiting read takes
    // them before any bound applies.
    reading->add(numbered(1, 12));
    EXPECT_EQ(got, range(1, 12)) << "held by no bound: the reader took them";
    EXPECT_EQ(all->counts(), (UnreadQueries::Counts{}));

    const auto ending = flow();
    ending->add(numbered(21, 4));
    {
        const auto dropped = flow();
        dropped->add(numbered(31, 4));
    }
    // The inner flow was destroyed with its scope and gave back its four, so only the other flow's
    // four count.
    EXPECT_EQ(all->counts().held, 4 * weight);
    ending->end(queue);
    EXPECT_EQ(all->counts(), (UnreadQueries::Counts{}));
    // The outer optional tells whether the callback ran, the inner one whether it was given
    // datagrams.
    std::optional<std::optional<Datagrams>> afterEnd;
    ending->read([&](std::optional<Datagrams> datagrams, std::optional<int>) { afterEnd = std::move(datagrams); },
                 queue);
    // Waits until the callback queued before it has run.
    queue.sync([] {});
    ASSERT_TRUE(afterEnd.has_value());
    EXPECT_FALSE(afterEnd->has_value()) << "an ended flow reads its end";
    ending->add(numbered(41, 1));
    EXPECT_EQ(all->counts(), (UnreadQueries::Counts{}));
}

}  // namespace
}  // namespace platform
