/*
 * Checks how a trail of country sightings is kept and when it counts as a rotation. Sightings go
 * in through add, which merges repeats and drops old entries, and rotation then judges what is
 * left at the time of asking. The expectations put the window at 1800 seconds, with an entry of
 * exactly that age already outside.
 */
#include "FilterExtension/Records/SiteProbe/CountryTrail.h"

#include <gtest/gtest.h>

namespace fenwarden {
namespace {

using Countries = std::optional<std::vector<std::string>>;
constexpr platform::Date t{1000000};

CountryTrail trailOf(std::initializer_list<std::pair<const char*, double>> sightings) {
    CountryTrail trail;
    for (auto [country, offset] : sightings) trail.add(country, t.adding(offset));
    return trail;
}

TEST(CountryTrail, RotationIsTheRepeatedCountriesByLatestSighting) {
    struct Case {
        const char* label;
        CountryTrail trail;
        double askedAt;
        Countries rotation;
    };
    // One country seen twice is enough, and the answer then also lists those seen once, as C and B
    // show in "newest first". Asked at 1800, the first A has expired, which leaves B and A once
    // each and so no rotation.
    const Case cases[] = {
        {"back and forth", trailOf({{"A", 0}, {"B", 60}, {"A", 120}}), 130, std::vector<std::string>{"A", "B"}},
        {"one change", trailOf({{"A", 0}, {"B", 60}}), 130, std::nullopt},
        {"each once", trailOf({{"A", 0}, {"B", 60}, {"C", 120}}), 130, std::nullopt},
        {"newest first", trailOf({{"A", 0}, {"B", 60}, {"A", 120}, {"C", 180}}), 190,
         std::vector<std::string>{"C", "A", "B"}},
        {"first A just inside", trailOf({{"A", 0}, {"B", 60}, {"A", 120}}), 1799, std::vector<std::string>{"A", "B"}},
        {"first A exactly a window old", trailOf({{"A", 0}, {"B", 60}, {"A", 120}}), 1800, std::nullopt},
        {"entries from the future count", trailOf({{"A", 500}, {"B", 560}, {"A", 620}}), 0,
         std::vector<std::string>{"A", "B"}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.trail.rotation(t.adding(c.askedAt)), c.rotation) << c.label;
}

TEST(CountryTrail, KeepsNeighboursDistinctAndDropsTheExpired) {
    auto trail = trailOf({{"A", 0}, {"B", 60}, {"A", 120}});
    EXPECT_EQ(trail.seen.size(), 3u);

    auto repeated = trailOf({{"A", 0}, {"A", 600}});
    // A repeat of the latest country moves its time from 0 to 600 and adds no entry.
    EXPECT_EQ(repeated.seen, (std::vector<CountryTrail::Seen>{{"A", t.adding(600)}}));

    auto aged = trailOf({{"A", 0}, {"B", 60}});
    // At 1800 the A from 0 is a full window old and goes, while B is 1740 seconds old and stays.
    aged.add("C", t.adding(1800));
    EXPECT_EQ(aged.seen, (std::vector<CountryTrail::Seen>{{"B", t.adding(60)}, {"C", t.adding(1800)}}));
}

TEST(CountryTrail, AnEmptyCountryLeavesEvenOldEntriesInPlace) {
    auto trail = trailOf({{"A", 0}});
    trail.add("", t.adding(7200));
    EXPECT_EQ(trail.seen, (std::vector<CountryTrail::Seen>{{"A", t}}));
}

}  // namespace
}  // namespace fenwarden
