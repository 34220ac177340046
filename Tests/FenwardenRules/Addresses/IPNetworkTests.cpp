/*
 * Checks IPNetwork as a value made of address bytes and a prefix length: its creation from bytes
 * or text, containment, subtraction and use as a hash key. Both ways of creation give an empty
 * optional for bad input. Host bits are cleared on creation, so each network has one form, on
 * which comparing and hashing rely. The table tests build their networks through net().
 */
#include "FenwardenRules/Addresses/IPNetwork.h"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace fenwarden;

namespace {

// "a/len" or a bare address, for test tables only.
IPNetwork net(std::string_view text) {
    // Without a slash find() gives npos, and substr() then takes the whole text as the address.
    auto slash = text.find('/');
    auto host = IPNetwork::fromAddress(text.substr(0, slash));
    // Throwing names the mistyped table entry, where going on would dereference an empty optional.
    if (!host) throw std::invalid_argument(std::string(text));
    if (slash == std::string_view::npos) return *host;
    return *IPNetwork::fromBytes(host->bytes(), std::stoi(std::string(text.substr(slash + 1))));
}

// Keeps the order, so comparing the texts also checks the order of the networks, and a failure
// prints them in readable form.
std::vector<std::string> descriptions(const std::vector<IPNetwork>& networks) {
    std::vector<std::string> texts;
    for (const auto& network : networks) texts.push_back(network.description());
    return texts;
}

}  // namespace

TEST(IPNetwork, CreationFromBytesClearsHostBitsAndChecksThePrefix) {
    const uint8_t v4[] = {10, 1, 2, 3};
    auto network = IPNetwork::fromBytes(v4, 8);
    ASSERT_TRUE(network);
    EXPECT_EQ(platform::Bytes(network->bytes().begin(), network->bytes().end()), (platform::Bytes{10, 0, 0, 0}));
    EXPECT_EQ(network->description(), "10.0.0.0/8");
    EXPECT_EQ(*network, *IPNetwork::fromBytes(platform::Bytes{10, 0, 0, 0}, 8));
    // The second byte is 1, with only its lowest bit set. /13 keeps five bits of that byte and /15
    // seven, so both clear it; /16 is the first to keep it.
    EXPECT_EQ(IPNetwork::fromBytes(v4, 13)->address(), "10.0.0.0");
    EXPECT_EQ(IPNetwork::fromBytes(v4, 15)->address(), "10.0.0.0");
    EXPECT_EQ(IPNetwork::fromBytes(v4, 16)->address(), "10.1.0.0");
    EXPECT_EQ(IPNetwork::fromBytes(v4, 0)->description(), "0.0.0.0/0");

    uint8_t v6[16];
    std::fill(std::begin(v6), std::end(v6), 0xff);
    // 68 bits are eight whole bytes and four bits more, so the ninth byte goes from ff to f0.
    EXPECT_EQ(IPNetwork::fromBytes(v6, 68)->description(), "ffff:ffff:ffff:ffff:f000::/68");
    EXPECT_EQ(IPNetwork::fromBytes(v6, 128)->description(), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");

    // An address has 4 or 16 bytes, and the prefix must lie between 0 and 32 or 128 to match.
    const uint8_t five[5] = {};
    EXPECT_FALSE(IPNetwork::fromBytes(five, 8));
    EXPECT_FALSE(IPNetwork::fromBytes(v4, 33));
    EXPECT_FALSE(IPNetwork::fromBytes(v4, -1));
    EXPECT_FALSE(IPNetwork::fromBytes(v6, 129));
    EXPECT_FALSE(IPNetwork::fromBytes({}, 0));
}

TEST(IPNetwork, CreationFromAddressTextGivesHostNetworks) {
    auto v4 = IPNetwork::fromAddress("192.0.2.1");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->prefix(), 32);
    EXPECT_TRUE(v4->isHost());
    EXPECT_FALSE(v4->v6());
    EXPECT_EQ(v4->bits(), 32);
    EXPECT_EQ(v4->description(), "192.0.2.1");

    auto v6 = IPNetwork::fromAddress("fe80::1");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->prefix(), 128);
    EXPECT_TRUE(v6->v6());
    EXPECT_EQ(v6->bits(), 128);
    EXPECT_EQ(IPNetwork::fromAddress("::1")->description(), "::1");

    // Text with a prefix length is refused even where the network is valid; it has to be split
    // first, as net() does.
    for (const char* text : {"10.0.0.0/8", "fe80::/10", "example.com", "", "1.2.3"}) {
        EXPECT_FALSE(IPNetwork::fromAddress(text)) << text;
    }
}

TEST(IPNetwork, ContainsNetworksInsideIt) {
    struct Case {
        const char* outer;
        const char* inner;
        bool contains;
    } cases[] = {
        {"10.0.0.0/8", "10.1.0.0/16", true},
        {"10.0.0.0/8", "10.0.0.0/8", true},
        {"10.0.0.0/8", "10.255.255.255", true},
        {"10.0.0.0/8", "11.0.0.0/16", false},
        {"10.0.0.0/8", "0.0.0.0/0", false},
        {"10.0.0.0/8", "::/0", false},
        {"10.0.0.0/8", "::ffff:10.0.0.1", false},
        {"0.0.0.0/0", "255.255.255.255", true},
        {"172.16.0.0/12", "172.31.0.0/16", true},
        {"172.16.0.0/12", "172.32.0.0/16", false},
        {"fe80::/10", "febf::1", true},
        {"fe80::/10", "fec0::1", false},
        {"::/0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
    };
    for (const auto& c : cases) EXPECT_EQ(net(c.outer).contains(net(c.inner)), c.contains) << c.outer << " " << c.inner;
}

// Taking one smaller network out of a block leaves one piece for each bit between the prefixes: a
// /16 out of a /8 leaves 16 - 8 = 8 blocks, one each from /9 to /16. Networks elsewhere or of the
// other family change nothing, and one that covers the whole block leaves nothing.
TEST(IPNetwork, SubtractingLeavesTheFewestBlocksInAddressOrder) {
    using Texts = std::vector<std::string>;
    struct Case {
        const char* from;
        std::vector<const char*> taken;
        Texts remaining;
    } cases[] = {
        {"10.0.0.0/8", {"10.0.0.0/9"}, {"10.128.0.0/9"}},
        {"10.0.0.0/8",
         {"10.1.0.0/16"},
         {"10.0.0.0/16", "10.2.0.0/15", "10.4.0.0/14", "10.8.0.0/13", "10.16.0.0/12", "10.32.0.0/11",
          "10.64.0.0/10", "10.128.0.0/9"}},
        {"10.0.0.0/8", {"0.0.0.0/0"}, {}},
        {"10.0.0.0/8", {"10.0.0.0/8"}, {}},
        {"10.0.0.0/8", {"::/0"}, {"10.0.0.0/8"}},
        {"10.0.0.0/8", {"11.0.0.0/8"}, {"10.0.0.0/8"}},
        {"10.0.0.0/8", {}, {"10.0.0.0/8"}},
        {"0.0.0.0/0", {"0.0.0.0/1"}, {"128.0.0.0/1"}},
        {"0.0.0.0/0",
         {"0.0.0.0/8"},
         {"1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/6", "8.0.0.0/5", "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/2",
          "128.0.0.0/1"}},
        {"255.255.255.252/30", {"255.255.255.255"}, {"255.255.255.252/31", "255.255.255.254"}},
        {"255.255.255.255", {"255.255.255.255"}, {}},
        {"255.255.255.255", {"10.0.0.0/8"}, {"255.255.255.255"}},
        {"10.0.0.0/30", {"10.0.0.3", "10.0.0.0"}, {"10.0.0.1", "10.0.0.2"}},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffc/126",
         {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
         {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffc/127", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"}},
        {"::/0", {"8000::/1", "::/1"}, {}},
        {"2001:db8::/32", {"2001:db8::/33", "10.0.0.0/8"}, {"2001:db8:8000::/33"}},
    };
    for (const auto& c : cases) {
        std::vector<IPNetwork> taken;
        for (const char* text : c.taken) taken.push_back(net(text));
        EXPECT_EQ(descriptions(net(c.from).subtracting(taken)), c.remaining) << c.from;
    }
}

TEST(IPNetwork, ServesAsAHashKey) {
    // The first two are the same network once the host bits are cleared, so four entries leave
    // three.
    std::unordered_set<IPNetwork> set{net("10.1.2.3/8"), net("10.0.0.0/8"), net("10.0.0.0/9"), net("::/8")};
    EXPECT_EQ(set.size(), 3u);
    EXPECT_TRUE(set.count(net("10.200.0.0/8")));
    // The address bytes equal those of two stored networks, but the prefix is part of the key.
    EXPECT_FALSE(set.count(net("10.0.0.0/10")));
}
