#include "FilterExtension/SplitRoutes/NameSet.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace fenwarden {
namespace {

std::vector<std::string> held(const NameSet& names) { return {names.begin(), names.end()}; }

// Against a standard set capped the same way: names of every length class of
// the packed form (empty, one length byte, two, three), bytes that a
// separator would have clashed with, repeats, and more names than fit.
TEST(NameSet, HoldsWhatACappedStandardSetHolds) {
    const std::vector<std::string> given = {
        "b.example",        "a.example",       std::string(127, 'x'), "",
        std::string(128, 'y'), "b.example",    std::string("nul\0byte", 8), std::string(20000, 'z'),
        "a.example",        "\x80\xff.example", "c.example",           "d.example",
    };
    for (const size_t most : {size_t(1), size_t(3), size_t(8), given.size()}) {
        NameSet names;
        std::set<std::string> expected;
        for (const auto& name : given) {
            names.insert(name, most);
            if (expected.size() < most) expected.insert(name);
            EXPECT_EQ(held(names), std::vector<std::string>(expected.begin(), expected.end())) << most;
        }
        EXPECT_EQ(names.size(), expected.size());
        for (const auto& name : given) EXPECT_EQ(names.contains(name), expected.contains(name)) << most;
        EXPECT_FALSE(names.contains("a.exampl"));
        EXPECT_FALSE(names.contains(std::string(128, 'x')));
    }
}

TEST(NameSet, EqualByNamesWhateverTheOrderGiven) {
    EXPECT_EQ((NameSet{"b.example", "a.example", "b.example"}), (NameSet{"a.example", "b.example"}));
    EXPECT_NE((NameSet{"a.example"}), (NameSet{"a.example", "b.example"}));
    const NameSet none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.begin(), none.end());
}

}  // namespace
}  // namespace fenwarden
