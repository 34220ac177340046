/*
 * Runs the network-keyed map and set against a standard map that is keyed by each network's text
 * form. One test drives all three containers through the same long pseudo-random series of
 * additions, changes and removals and compares them as it goes; the other checks that copies and
 * moved tables no longer affect each other. The pool of keys is small, so the same key is added,
 * changed and removed many times.
 */
#include "FilterExtension/SplitRoutes/NetworkTable.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace fenwarden {
namespace {

// Networks of both families, some with equal bytes and other prefixes: few
// enough that a random run collides, grows, and empties runs of slots again.
std::vector<IPNetwork> pool() {
    std::vector<IPNetwork> networks;
    // Gives 280 distinct keys: 150 of /32, 50 of /16, 50 of /24 and 30 of /128. The /16 and /24
    // for the same index differ in nothing but the prefix, so a table that compared address bytes
    // alone would merge them.
    for (int index = 0; index < 150; ++index) {
        const auto low = uint8_t(index);
        networks.push_back(*IPNetwork::fromBytes(platform::Bytes{198, 51, 100, low}, 32));
        if (index % 3 == 0) networks.push_back(*IPNetwork::fromBytes(platform::Bytes{10, low, 0, 0}, 16));
        if (index % 3 == 0) networks.push_back(*IPNetwork::fromBytes(platform::Bytes{10, low, 0, 0}, 24));
        if (index % 5 == 0) {
            networks.push_back(*IPNetwork::fromBytes(
                platform::Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, low}, 128));
        }
    }
    return networks;
}

std::map<std::string, int> contents(const NetworkMap<int>& table) {
    std::map<std::string, int> found;
    for (const auto& [network, value] : table) {
        // A map result alone would hide an entry that iteration meets twice, so the failed
        // insertion is what reports it.
        EXPECT_TRUE(found.emplace(network.description(), value).second) << "seen twice: " << network.description();
    }
    return found;
}

// Every operation against a standard map: after each step both hold the
// same entries, each found by look-up and met once by iteration; a set
// given the same keys holds what the map holds.
TEST(NetworkTable, KeepsWhatAStandardMapKeepsThroughGrowthAndRemoval) {
    const auto networks = pool();
    // The fixed seed repeats the same series on each run, so a step number in a failure message
    // can be reproduced.
    std::mt19937 random(71);
    NetworkMap<int> table;
    NetworkSet keys;
    std::map<std::string, int> model;
    for (int step = 0; step < 20'000; ++step) {
        const IPNetwork& key = networks[random() % networks.size()];
        const std::string name = key.description();
        const int value = step;
        // Mostly additions early, mostly removals late: the table fills, then empties.
        const bool adding = int(random() % 20'000) > step;
        // Both erase calls return how many entries went, so removing an absent key must give 0 in
        // the table too.
        const auto remove = [&] {
            EXPECT_EQ(table.erase(key), model.erase(name));
            keys.erase(key);
        };
        switch (random() % 4) {
            case 0:
                if (adding) {
                    // An existing key keeps its old value here, while case 1 overwrites it; the
                    // later comparison of contents tells the two apart.
                    EXPECT_EQ(table.try_emplace(key, value).second, model.try_emplace(name, value).second);
                    keys.insert(key);
                } else {
                    remove();
                }
                break;
            case 1:
                if (adding) {
                    table.insert_or_assign(key, value);
                    model.insert_or_assign(name, value);
                    keys.insert(key);
                } else {
                    remove();
                }
                break;
            case 2:
                // Runs whatever adding says, so keys still arrive late in the run. A missing key
                // starts from 0 and ends as 1.
                table[key] += 1;
                model[name] += 1;
                keys.insert(key);
                break;
            default:
                if (step % 97 == 0) {
                    const int odd = step % 2;
                    table.eraseIf([&](const auto& entry) { return entry.second % 2 == odd; });
                    std::erase_if(model, [&](const auto& entry) { return entry.second % 2 == odd; });
                    // The set has no values to test, so it follows the model, which must already
                    // have been trimmed by the line above.
                    keys.eraseIf([&](const IPNetwork& network) { return !model.contains(network.description()); });
                }
                break;
        }
        ASSERT_EQ(table.size(), model.size()) << "step " << step;
        ASSERT_EQ(keys.size(), model.size()) << "step " << step;
        // Sizes are compared at each step, but the full comparison walks the whole pool, so it
        // runs at 400 of the 20,000 steps.
        if (step % 50 == 0) {
            ASSERT_EQ(contents(table), model) << "step " << step;
            for (const auto& network : networks) {
                ASSERT_EQ(table.contains(network), model.contains(network.description())) << network.description();
                ASSERT_EQ(keys.contains(network), model.contains(network.description())) << network.description();
            }
        }
    }
}

TEST(NetworkTable, CopiesAndMovesLeaveTablesApart) {
    const auto a = *IPNetwork::fromAddress("198.51.100.1");
    const auto b = *IPNetwork::fromAddress("2001:db8::1");
    NetworkMap<std::string> table;
    table[a] = "a";
    NetworkMap<std::string> copy;
    copy[b] = "b";
    // The target already holds b, so assignment has to replace its contents and not add to them; b
    // put into the source afterwards must not show up either.
    copy = table;
    table[b] = "b";
    EXPECT_EQ(copy.size(), 1u);
    EXPECT_EQ(copy.at(a), "a");
    EXPECT_FALSE(copy.contains(b));

    NetworkMap<std::string> moved = std::move(table);
    EXPECT_EQ(moved.size(), 2u);
    EXPECT_TRUE(table.empty());  // NOLINT(bugprone-use-after-move): a moved-from table is empty and usable
    table[a] = "again";
    EXPECT_EQ(table.at(a), "again");
    EXPECT_EQ(table.find(b), table.end());
    EXPECT_THROW(table.at(b), std::out_of_range);
}

}  // namespace
}  // namespace fenwarden
