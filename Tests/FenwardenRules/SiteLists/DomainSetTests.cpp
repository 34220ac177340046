#include "FenwardenRules/SiteLists/DomainSet.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace fenwarden;

TEST(DomainSet, HoldsEachNameOnceThroughGrowth) {
    DomainSet set;
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE(set.contains("example.com"));
    for (int i = 0; i < 5000; ++i) EXPECT_TRUE(set.insert("host" + std::to_string(i) + ".example.com"));
    for (int i = 0; i < 5000; i += 7) EXPECT_FALSE(set.insert("host" + std::to_string(i) + ".example.com"));
    EXPECT_EQ(set.size(), 5000u);
    for (int i = 0; i < 5000; ++i) EXPECT_TRUE(set.contains("host" + std::to_string(i) + ".example.com")) << i;
    EXPECT_FALSE(set.contains("host5000.example.com"));
    EXPECT_FALSE(set.contains("host1.example.co"));
    EXPECT_FALSE(set.contains(""));

    std::set<std::string> walked(set.begin(), set.end());
    EXPECT_EQ(walked.size(), 5000u);
    EXPECT_EQ(*set.begin(), "host0.example.com");
}

TEST(DomainSet, RefusesNamesItCannotHold) {
    DomainSet set;
    EXPECT_FALSE(set.insert(""));
    EXPECT_FALSE(set.insert(std::string(256, 'a')));
    EXPECT_TRUE(set.insert(std::string(255, 'a')));
    EXPECT_TRUE(set.contains(std::string(255, 'a')));
    EXPECT_FALSE(set.contains(std::string(256, 'a')));
    EXPECT_EQ(set.size(), 1u);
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
