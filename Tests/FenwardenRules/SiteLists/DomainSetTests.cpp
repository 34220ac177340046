#include "FenwardenRules/SiteLists/DomainSet.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace fenwarden;

namespace {

std::string nameOfLength(size_t length, int seed) {
    std::string name = std::to_string(seed) + ".";
    name.resize(length, 'x');
    return name;
}

}  // namespace

TEST(DomainSet, HoldsEachNameOnceThroughGrowth) {
    DomainSet set;
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE(set.contains("example.com"));
    std::set<std::string> inserted;
    // Short, inline-length and long names mixed, so buckets overflow into
    // their neighbours and long names live outside the buckets.
    for (int i = 0; i < 20000; ++i) {
        std::string name = nameOfLength(size_t(6 + i % 250), i);
        EXPECT_TRUE(set.insert(name)) << name;
        inserted.insert(name);
    }
    for (int i = 0; i < 20000; i += 7) EXPECT_FALSE(set.insert(nameOfLength(size_t(6 + i % 250), i)));
    EXPECT_EQ(set.size(), inserted.size());
    for (const auto& name : inserted) EXPECT_TRUE(set.contains(name)) << name;
    for (int i = 20000; i < 21000; ++i) EXPECT_FALSE(set.contains(nameOfLength(size_t(6 + i % 250), i)));
    EXPECT_FALSE(set.contains(""));
    EXPECT_EQ(std::set<std::string>(set.begin(), set.end()), inserted);
}

TEST(DomainSet, NamesAroundTheInlineLimitAndTheLongest) {
    DomainSet set;
    for (size_t length : {1u, 39u, 40u, 41u, 62u, 63u, 64u, 254u, 255u}) {
        EXPECT_TRUE(set.insert(std::string(length, 'a'))) << length;
    }
    EXPECT_FALSE(set.insert(""));
    EXPECT_FALSE(set.insert(std::string(256, 'a')));
    for (size_t length : {1u, 39u, 40u, 41u, 62u, 63u, 64u, 254u, 255u}) {
        EXPECT_TRUE(set.contains(std::string(length, 'a'))) << length;
    }
    for (size_t length : {2u, 42u, 253u, 256u}) EXPECT_FALSE(set.contains(std::string(length, 'a'))) << length;
    EXPECT_EQ(set.size(), 9u);
}

TEST(DomainSet, ReservedRoomIsReturnedAndNamesKept) {
    DomainSet set;
    set.reserve(1 << 20);
    for (int i = 0; i < 100; ++i) set.insert(nameOfLength(20 + i % 40, i));
    set.shrinkToFit();
    EXPECT_EQ(set.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(set.contains(nameOfLength(20 + i % 40, i)));
    DomainSet empty;
    empty.reserve(1 << 20);
    empty.shrinkToFit();
    EXPECT_FALSE(empty.contains("a.com"));
    EXPECT_EQ(empty.begin(), empty.end());
}

TEST(DomainSet, LooksUpWithAPrecomputedHash) {
    DomainSet set;
    set.insert("example.com");
    uint64_t hash = set.hashOf("example.com");
    set.prefetchFilter(hash);
    EXPECT_TRUE(set.mayContain(hash));
    EXPECT_TRUE(set.contains("example.com", hash));
    EXPECT_FALSE(set.contains("example.org", set.hashOf("example.org")));
}

TEST(DomainSet, EqualAsSets) {
    DomainSet a, b;
    for (auto name : {"a.com", "b.com", "c.com"}) a.insert(name);
    for (auto name : {"c.com", "a.com", "b.com", "a.com"}) b.insert(name);
    EXPECT_EQ(a, b);
    b.insert("d.com");
    EXPECT_NE(a, b);
    a.insert("e.com");
    EXPECT_NE(a, b);
}
