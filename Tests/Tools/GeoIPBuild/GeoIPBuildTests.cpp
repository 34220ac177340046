/*
 * Builds small binary trees by hand to pin down how they are read into sorted country ranges, then
 * builds a database from the installed GeoIP data and compares its answers with libGeoIP's. The
 * helpers turn node pairs into file bytes, so a test can state a tree as numbers and the ranges it
 * expects. The fixture makes a new writer and database for each of its tests, and skips them where
 * the data files are absent. The random samples have fixed seeds, so a failing address comes up
 * again on the next run.
 */
#include "GeoIPBuild.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include <arpa/inet.h>

#include <GeoIP.h>

#include "FilterExtension/Records/SiteProbe/GeoDB.h"
#include "GeoIPTree.h"
#include "Platform/Storage/Files.h"

namespace fenwarden::geoipbuild {
namespace {

// A tree file from nodes of (bit-0 record, bit-1 record).
platform::Bytes treeOf(std::vector<std::pair<uint32_t, uint32_t>> nodes) {
    platform::Bytes file;
    // Each record is three bytes, lowest first, so a node takes six: record 1 becomes 01 00 00.
    for (auto [zero, one] : nodes)
        for (uint32_t record : {zero, one})
            for (int shift = 0; shift < 24; shift += 8) file.push_back(uint8_t(record >> shift));
    return file;
}

// Marks a record as the end of a walk with this id. A plain small number in the same place, such
// as the 1 in {1, leaf(5)}, is the index of the next node.
uint32_t leaf(uint32_t id) { return leafBase + id; }

// A chain of nodes that always takes bit 0 down to `depth`, then splits.
std::vector<std::pair<uint32_t, uint32_t>> zeroChain(unsigned depth, uint32_t low, uint32_t high, uint32_t rest) {
    std::vector<std::pair<uint32_t, uint32_t>> nodes;
    // Node `level` points to the node after it, and a 1 bit at any of these levels ends at `rest`.
    // Depth 32 gives 31 such nodes, and the split below becomes node 31, which decides the 32nd
    // bit.
    for (unsigned level = 0; level + 1 < depth; ++level) nodes.push_back({level + 1, rest});
    nodes.push_back({low, high});
    return nodes;
}

TEST(GeoIPBuild, WalksTreesInAddressOrderAndMergesNeighbours) {
    // Root: 0/1 → node 1, 128/1 → id 5. Node 1: 0/2 → id 5, 64/2 → id 7.
    auto v4 = readIPv4Tree(treeOf({{1, leaf(5)}, {leaf(5), leaf(7)}}));
    ASSERT_TRUE(v4);
    // The two ranges of id 5 stay apart because id 7 lies between them. A range holds only its
    // first address and its id, and runs up to the start of the next.
    EXPECT_EQ(*v4, (std::vector<CountryRange<uint32_t>>{{0, 5}, {0x40000000, 7}, {0x80000000, 5}}));

    // Three leaves with one id, two of them a level deeper, must come out as a single range from
    // 0.
    auto merged = readIPv4Tree(treeOf({{1, leaf(3)}, {leaf(3), leaf(3)}}));
    EXPECT_EQ(*merged, (std::vector<CountryRange<uint32_t>>{{0, 3}}));

    // A full-depth IPv4 split at the last bit.
    auto deep = readIPv4Tree(treeOf(zeroChain(32, leaf(1), leaf(2), leaf(0))));
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->at(0), (CountryRange<uint32_t>{0, 1}));
    EXPECT_EQ(deep->at(1), (CountryRange<uint32_t>{1, 2}));
}

TEST(GeoIPBuild, CutsIPv6BelowSixtyFourBitsAtTheLowestLeaf) {
    // Split at bit 80: the /64 of ::/64 takes the lower half's id.
    auto v6 = readIPv6Tree(treeOf(zeroChain(80, leaf(9), leaf(4), leaf(2))));
    // Keys here are the upper 64 bits of an address. The split at bit 80 falls inside key 0, so id
    // 9 stands for the whole /64 and id 4 is lost. Key 1 already leaves the chain at bit 64 and
    // gets `rest`, id 2.
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->front(), (CountryRange<uint64_t>{0, 9}));
    EXPECT_EQ(v6->at(1), (CountryRange<uint64_t>{1, 2}));
}

TEST(GeoIPBuild, RefusesTruncatedTreesAndRecordsPastTheEnd) {
    auto good = treeOf({{1, leaf(5)}, {leaf(5), leaf(7)}});
    // One byte short leaves 11 bytes, which is not a whole number of six-byte nodes.
    EXPECT_FALSE(readIPv4Tree(platform::Bytes(good.begin(), good.end() - 1)));
    // Two nodes have the indexes 0 and 1, so a record of 2 points just past the last one.
    EXPECT_FALSE(readIPv4Tree(treeOf({{1, leaf(5)}, {2, leaf(7)}})));
    EXPECT_FALSE(readIPv4Tree({}));
    EXPECT_FALSE(readIPv4Tree(treeOf(zeroChain(33, leaf(1), leaf(2), leaf(0))))) << "deeper than 32 bits";

    auto codeOf = [](uint32_t) { return std::string("XX"); };
    EXPECT_FALSE(buildDatabase(good, platform::Bytes(good.begin(), good.end() - 1), "v", codeOf));
    // Id 5 gets the code "--", which adds no country of its own. Only the empty first entry and
    // "FR", from id 7, remain.
    auto built = buildDatabase(good, good, "v", [](uint32_t id) { return id == 5 ? std::string("--") : "FR"; });
    ASSERT_TRUE(built);
    EXPECT_EQ(built->countries, (std::vector<std::string>{"", "FR"}));
}

// The real data: every answer of the built database equals libGeoIP's own.
class GeoIPBuildOfTheSystemData : public ::testing::Test {
protected:
    void SetUp() override {
        const std::filesystem::path folder = FENWARDEN_GEOIP_FOLDER;
        v4Path = folder / "GeoIP.dat";
        v6Path = folder / "GeoIPv6.dat";
        // A skip or a failed assertion in SetUp keeps the test body from running, so the tests may
        // use `writer` and `database` without checking them.
        if (!std::filesystem::exists(v4Path) || !std::filesystem::exists(v6Path))
            GTEST_SKIP() << "geoip-database is not installed";
        auto v4 = platform::readFile(v4Path, size_t(256) << 20);
        auto v6 = platform::readFile(v6Path, size_t(256) << 20);
        ASSERT_TRUE(v4 && v6);
        writer = buildDatabase(*v4, *v6, "20191224", [](uint32_t id) { return std::string(GeoIP_code_by_id(int(id))); });
        ASSERT_TRUE(writer);
        auto bytes = std::make_shared<platform::Bytes>(writer->bytes());
        // The local pointer ends with SetUp while `database` lives on through the test, so the
        // owner of the bytes is handed over along with them.
        database = GeoDB::make(*bytes, bytes, "en");
        ASSERT_TRUE(database);
    }

    // Puts the library's "--", its code for no known country, in the form the database answers
    // with: no value.
    static std::optional<std::string> codeOf(int id) {
        std::string code = GeoIP_code_by_id(id);
        if (code == "--") return std::nullopt;
        return code;
    }

    std::filesystem::path v4Path, v6Path;
    std::optional<GeoIPWriter> writer;
    std::unique_ptr<const GeoDB> database;
};

TEST_F(GeoIPBuildOfTheSystemData, HasTheExpectedShape) {
    // These counts belong to one edition of the data, so other files in the folder would change
    // them. The version below is merely the text SetUp passed in and says nothing about the files.
    EXPECT_EQ(writer->c4.size(), 207937u);
    EXPECT_EQ(writer->c6.size(), 309881u);
    EXPECT_EQ(writer->countries.size(), 253u);
    EXPECT_EQ(database->version, "20191224");
}

TEST_F(GeoIPBuildOfTheSystemData, AnswersAsTheLibraryForSeededIPv4Addresses) {
    GeoIP* library = GeoIP_open(v4Path.c_str(), GEOIP_STANDARD);
    ASSERT_NE(library, nullptr);
    std::mt19937 random(20191224);
    for (int sample = 0; sample < 100000; ++sample) {
        const uint32_t address = random();
        // The library takes the number and the database the dotted text, highest byte first:
        // 0x40000000 is 64.0.0.0.
        const std::string text = std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
                                 std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
        ASSERT_EQ(database->country(text), codeOf(GeoIP_id_by_ipnum(library, address))) << text;
    }
    GeoIP_delete(library);
}

TEST_F(GeoIPBuildOfTheSystemData, AnswersAsTheLibraryAtTheFirstAddressOfSeededIPv6Networks) {
    GeoIP* library = GeoIP_open(v6Path.c_str(), GEOIP_STANDARD);
    ASSERT_NE(library, nullptr);
    std::mt19937_64 random(20191224);
    for (int sample = 0; sample < 100000; ++sample) {
        // Half the samples in 2000::/3, where nearly all the data lies.
        uint64_t high = random();
        // Clears the top three bits and sets them to 001, so an all-ones value becomes
        // 0x3fffffffffffffff. Odd samples keep their bits and range over the whole address space.
        if (sample % 2 == 0) high = (high & 0x1fffffffffffffffULL) | 0x2000000000000000ULL;
        // The lower eight bytes stay zero, which makes this the first address of its /64. The
        // database keeps one answer for each /64, that of its lowest leaf, so only there must both
        // sides agree.
        geoipv6_t address{};
        // Writes the highest byte first: index 0 shifts by 56, index 7 by 0.
        for (int index = 0; index < 8; ++index) address.s6_addr[index] = uint8_t(high >> (56 - 8 * index));
        char text[INET6_ADDRSTRLEN];
        ::inet_ntop(AF_INET6, &address, text, sizeof text);
        ASSERT_EQ(database->country(text), codeOf(GeoIP_id_by_ipnum_v6(library, address))) << text;
    }
    GeoIP_delete(library);
}

}  // namespace
}  // namespace fenwarden::geoipbuild
