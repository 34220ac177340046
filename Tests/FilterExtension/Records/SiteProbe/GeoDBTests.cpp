/*
 * Builds small databases in memory with a GeoIPWriter, turns them into bytes, and checks what
 * GeoDB accepts and answers. Nearly every test starts from sampleWriter, changes one thing, and
 * opens the result through databaseOf, so the expected values further down all trace back to that
 * one set of tables. An address becomes a key, the key selects a range, and the range holds an
 * index into the countries, networks or regions. The last test instead opens the shared database
 * from the build's resources, and is skipped where there is none.
 */
#include "FilterExtension/Records/SiteProbe/GeoDB.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "FilterExtension/Records/SiteProbe/GeoIPWriter.h"

namespace fenwarden {
namespace {

using Text = std::optional<std::string>;
// The index that a range carries when it has no network; none16 does the same for regions.
constexpr uint32_t none32 = 4294967295u;
constexpr uint16_t none16 = 65535;

// The first byte is widened before its shift because 200 << 24 would not fit a signed int. v4(10,
// 1, 2, 3) gives 0x0a010203, so keys sort in address order.
uint32_t v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return (uint32_t(a) << 24) | (b << 16) | (c << 8) | d; }

// Countries: "" (none), "de", "FR". IPv4: below 10/8 nothing, 10/8 de,
// 11/8 FR; IPv6: 2001:db8::/32 de, 2001:db9::/32 an index past the table.
GeoIPWriter sampleWriter() {
    GeoIPWriter writer;
    writer.version = "20191224";
    writer.countries = {"", "de", "FR"};
    writer.c4 = {{v4(1, 0, 0, 0), 0}, {v4(10, 0, 0, 0), 1}, {v4(11, 0, 0, 0), 2}, {v4(12, 0, 0, 0), 0}};
    // IPv6 starts are the upper 64 bits of the address, so 2001:db8:: becomes 0x20010db800000000.
    writer.c6 = {{0, 0}, {0x20010db800000000, 1}, {0x20010db900000000, 7}, {0x20010dba00000000, 0}};
    writer.a4 = {{0, none32}, {v4(10, 0, 0, 0), 0}, {v4(10, 1, 0, 0), 1}, {v4(11, 0, 0, 0), none32}};
    writer.a6 = {{0, none32}, {0x20010db800000000, 2}, {0x20010db900000000, none32}};
    // The lone 0xff byte is not valid UTF-8; Entries expects it back as the replacement character.
    writer.networks = {{64500, "Example Net"}, {64501, "Bad Name"}, {64502, "Six \xff"}};
    // The 1 is the country's index, here "de". The language tests read slot 0 as English, 2 as
    // German and 7 as Korean; slots left empty have no name.
    GeoIPWriter::Region berlin{1, {}};
    berlin.names[0] = "Berlin";
    berlin.names[2] = "Berlin (de)";
    berlin.names[7] = "베를린";
    GeoIPWriter::Region onlyGerman{1, {}};
    onlyGerman.names[2] = "Nur Deutsch";
    GeoIPWriter::Region paris{2, {}};
    paris.names[0] = "Paris";
    writer.regions = {berlin, onlyGerman, paris};
    // 10.3/16 points at Paris although its country is "de". The mismatch is deliberate: the region
    // has to be dropped there, yet kept for 11/8, whose country is "FR".
    writer.r4 = {{0, none16}, {v4(10, 0, 0, 0), 0}, {v4(10, 2, 0, 0), 1}, {v4(10, 3, 0, 0), 2}, {v4(11, 0, 0, 0), 2}};
    writer.r6 = {{0, none16}};
    return writer;
}

// Works on a copy of the bytes that is passed along with its shared owner, so a test may go on
// changing its own array without touching a database already opened.
std::unique_ptr<const GeoDB> databaseOf(const platform::Bytes& bytes, std::string language = "en") {
    auto owned = std::make_shared<platform::Bytes>(bytes);
    return GeoDB::make(*owned, owned, language);
}

std::unique_ptr<const GeoDB> databaseOf(const GeoIPWriter& writer, std::string language = "en") {
    return databaseOf(writer.bytes(), std::move(language));
}

// Overwrites one header count in place, lowest byte first. Counts are four bytes each from offset
// 24 and `which` starts at zero, so 1 covers bytes 28 to 31. The array must already hold a header.
void setCount(platform::Bytes& bytes, size_t which, uint32_t value) {
    for (size_t index = 0; index < 4; ++index) bytes[24 + 4 * which + index] = uint8_t(value >> (8 * index));
}

TEST(GeoDB, RefusesEveryFaultOfTheHeader) {
    const auto good = sampleWriter().bytes();
    // The unchanged sample has to open, or the refusals below would prove nothing about the single
    // change each one makes.
    ASSERT_NE(databaseOf(good), nullptr);

    std::map<std::string, platform::Bytes> faulty;
    faulty["67 bytes"] = platform::Bytes(good.begin(), good.begin() + 67);
    for (size_t index = 0; index < 8; ++index) {
        auto bytes = good;
        // Flipping one bit guarantees a different byte, whatever the magic holds.
        bytes[index] ^= 0x20;
        faulty["magic byte " + std::to_string(index)] = bytes;
    }
    // The size has to match the tables exactly: one spare byte at the end is refused just like one
    // missing byte.
    auto longer = good;
    longer.push_back(0);
    faulty["one byte longer"] = longer;
    faulty["one byte shorter"] = platform::Bytes(good.begin(), good.end() - 1);
    auto bigCount = good;
    // Claims 4294967295 records in a file that has only a handful.
    setCount(bigCount, 1, 0xffffffff);
    faulty["a count beyond the file"] = bigCount;
    // Each of the six range tables needs at least one range, since a lookup falls back to the
    // first. Networks and regions may be empty, as a later test shows.
    for (size_t range : {1, 2, 3, 4, 8, 9}) {
        auto writer = sampleWriter();
        auto empty = [&](auto& ranges) { ranges.clear(); };
        switch (range) {
            case 1: empty(writer.c4); break;
            case 2: empty(writer.c6); break;
            case 3: empty(writer.a4); break;
            case 4: empty(writer.a6); break;
            case 8: empty(writer.r4); break;
            default: empty(writer.r6); break;
        }
        faulty["no ranges in count " + std::to_string(range)] = writer.bytes();
    }
    auto manyCountries = sampleWriter();
    manyCountries.countries.resize(256, "zz");
    faulty["256 countries"] = manyCountries.bytes();
    auto manyRegions = sampleWriter();
    // 65535 is also the value of none16. With at most 65534 regions the highest index is 65533, so
    // no real region can be mistaken for "none".
    manyRegions.regions.resize(65535);
    faulty["65535 regions"] = manyRegions.bytes();

    for (const auto& [label, bytes] : faulty) EXPECT_EQ(databaseOf(bytes), nullptr) << label;

    // The largest accepted counts, one below each refused one, pin the limits from both sides.
    auto most = sampleWriter();
    most.countries.resize(255, "zz");
    most.regions.resize(65534);
    EXPECT_NE(databaseOf(most), nullptr) << "255 countries and 65534 regions";
}

TEST(GeoDB, ReadsVersionAndCountries) {
    auto database = databaseOf(sampleWriter());
    EXPECT_EQ(database->version, "20191224");
    EXPECT_EQ(database->countries, (std::vector<std::string>{"", "de", "FR"}));

    auto writer = sampleWriter();
    // Nineteen characters go in and the first sixteen come back; a version that fills the field
    // completely needs no terminator.
    writer.version = "0123456789abcdefXYZ";
    EXPECT_EQ(databaseOf(writer)->version, "0123456789abcdef");
}

// A key holds either the whole IPv4 address or the upper half of an IPv6 one. Mapped addresses
// count as IPv4, so both spellings find the same range. "::" gives the valid key 0, which differs
// from no key at all.
TEST(GeoDB, Keys) {
    struct Case {
        const char* address;
        std::optional<GeoDB::Key> key;
    };
    const Case cases[] = {
        {"10.1.2.3", GeoDB::Key{v4(10, 1, 2, 3), std::nullopt}},
        {"::ffff:10.1.2.3", GeoDB::Key{v4(10, 1, 2, 3), std::nullopt}},
        {"2001:db8:1:2:3:4:5:6", GeoDB::Key{std::nullopt, 0x20010db800010002}},
        {"::", GeoDB::Key{std::nullopt, 0}},
        {"example.com", std::nullopt},
        {"", std::nullopt},
        {"10.1.2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(GeoDB::key(c.address), c.key) << c.address;
}

// country() answers in capitals, so the table's "de" is expected as "DE". The two addresses in
// 2001:db8::/32 differ only in their lower half, which takes no part in the lookup.
TEST(GeoDB, CountriesAtTheRangeEdges) {
    auto database = databaseOf(sampleWriter());
    struct Case {
        const char* address;
        Text country;
    };
    const Case cases[] = {
        {"0.0.0.1", std::nullopt},          // below the first start: the first range
        {"9.255.255.255", std::nullopt},    // the empty code
        {"10.0.0.0", "DE"},                 // equal to a start: that range
        {"10.1.2.3", "DE"},
        {"::ffff:10.1.2.3", "DE"},
        {"10.255.255.255", "DE"},
        {"11.0.0.0", "FR"},
        {"255.255.255.255", std::nullopt},
        {"2001:db8::1", "DE"},
        {"2001:db8:0:0:ffff:ffff:ffff:ffff", "DE"},
        {"2001:db9::1", std::nullopt},      // index past the table
        {"2001:dba::", std::nullopt},
        {"not an address", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(database->country(c.address), c.country) << c.address;
}

TEST(GeoDB, EqualStartsAndSingleRanges) {
    auto writer = sampleWriter();
    writer.c4 = {{v4(10, 0, 0, 0), 2}, {v4(10, 0, 0, 0), 1}};
    // With a single range, addresses below and above its start both get its country.
    writer.c6 = {{0x20010db800000000, 2}};
    auto database = databaseOf(writer);
    EXPECT_EQ(database->country("10.0.0.0"), "DE");  // the last of equal starts
    EXPECT_EQ(database->country("9.0.0.0"), "FR");
    EXPECT_EQ(database->country("::1"), "FR");
    EXPECT_EQ(database->country("ffff::1"), "FR");

    // Starts out of order give some answer of the table, never a read past it.
    writer.c4 = {{v4(200, 0, 0, 0), 2}, {v4(10, 0, 0, 0), 1}, {v4(100, 0, 0, 0), 2}};
    // Every index in this table names a real country, so whichever range the search lands on
    // yields a value. Only its presence is checked, not which one it is.
    auto unordered = databaseOf(writer);
    for (auto address : {"0.0.0.0", "10.0.0.1", "150.0.0.1", "200.0.0.1", "255.255.255.255"})
        EXPECT_TRUE(unordered->country(address)) << address;
}

TEST(GeoDB, Entries) {
    auto database = databaseOf(sampleWriter());
    struct Case {
        const char* address;
        std::optional<GeoDB::Entry> entry;
    };
    const Case cases[] = {
        {"10.0.0.1", GeoDB::Entry{"de", 64500, "Example Net", "Berlin"}},
        {"10.1.0.1", GeoDB::Entry{"de", 64501, "Bad Name", "Berlin"}},
        {"10.2.0.1", GeoDB::Entry{"de", 64501, "Bad Name", std::nullopt}},  // no English name at all
        {"10.3.0.1", GeoDB::Entry{"de", 64501, "Bad Name", std::nullopt}},  // a region of another country
        {"11.0.0.1", GeoDB::Entry{"FR", std::nullopt, "", "Paris"}},
        {"2001:db8::1", GeoDB::Entry{"de", 64502, "Six \xef\xbf\xbd", std::nullopt}},
        {"2001:db9::1", std::nullopt},  // neither country nor network
        {"1.2.3.4", std::nullopt},
        {"example.com", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(database->entry(c.address), c.entry) << c.address;
}

TEST(GeoDB, NamesPastTheirTextAreNone) {
    auto bytes = sampleWriter().bytes();
    // Opened only to learn where the tables start; the changed bytes need a second database.
    auto database = databaseOf(bytes);
    // Stretch the first network's name length past the end of the name text.
    const uint64_t nameLength = database->networksAt + 8;
    bytes[nameLength] = 0xff;
    bytes[nameLength + 1] = 0xff;
    // And the English slot of the first region likewise.
    const uint64_t englishLength = database->regionsAt + 1 + 4;
    bytes[englishLength] = 0xff;
    bytes[englishLength + 1] = 0xff;
    // Only the unreadable names are lost. The country and the network number of the same records
    // still come through.
    EXPECT_EQ(databaseOf(bytes)->entry("10.0.0.1"), (GeoDB::Entry{"de", 64500, "", std::nullopt}));
}

TEST(GeoDB, EmptyNetworkAndRegionTablesAreValid) {
    auto writer = sampleWriter();
    writer.networks.clear();
    writer.regions.clear();
    auto database = databaseOf(writer);
    ASSERT_NE(database, nullptr);
    EXPECT_EQ(database->entry("10.0.0.1"), (GeoDB::Entry{"de", std::nullopt, "", std::nullopt}));
}

TEST(GeoDB, RegionNamesInTheChosenLanguageFallBackToEnglish) {
    struct Case {
        const char* language;
        Text name;
    };
    // Berlin has names in three languages only. "de-AT" finds German through the part before the
    // hyphen, whereas "deu" does not match on its first two letters and falls back to English.
    const Case cases[] = {
        {"en", "Berlin"}, {"de", "Berlin (de)"}, {"de-AT", "Berlin (de)"}, {"ko-KR", "베를린"},
        {"ru", "Berlin"}, {"pt", "Berlin"},      {"zh-Hant", "Berlin"},     {"deu", "Berlin"},
    };
    for (const auto& c : cases) {
        auto database = databaseOf(sampleWriter(), c.language);
        EXPECT_EQ(database->regionName(0, "de"), c.name) << c.language;
    }
    auto german = databaseOf(sampleWriter(), "de");
    // The region has no English name, so this one is found only because German was chosen.
    EXPECT_EQ(german->regionName(1, "de"), "Nur Deutsch");
    EXPECT_EQ(german->regionName(0, "DE"), std::nullopt);  // codes compare exactly
    EXPECT_EQ(german->regionName(0, ""), std::nullopt);
    // The sample has regions 0 to 2, so index 3 is the first past the table.
    EXPECT_EQ(german->regionName(3, "de"), std::nullopt);
}

TEST(GeoDB, LanguageOfTheUserSettings) {
    using Environment = std::map<std::string, std::string, std::less<>>;
    struct Case {
        Environment environment;
        const char* language;
    };
    // LANGUAGE goes before LC_ALL, then LC_MESSAGES, then LANG, and an empty value is passed over.
    // Encoding and modifier are cut off: "sr_RS@latin" gives "sr-RS". A "POSIX" in LC_ALL settles
    // on English and does not move on to LANG.
    const Case cases[] = {
        {{}, "en"},
        {{{"LANG", "de_DE.UTF-8"}}, "de-DE"},
        {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR"}}, "fr-FR"},
        {{{"LC_MESSAGES", "fr_FR"}, {"LC_ALL", "ja_JP.eucJP"}}, "ja-JP"},
        {{{"LC_ALL", "ja_JP"}, {"LANGUAGE", "ko_KR:en"}}, "ko-KR"},
        {{{"LANGUAGE", ""}, {"LANG", "ru_RU"}}, "ru-RU"},
        {{{"LANG", "zh_CN.UTF-8"}}, "zh-Hans"},
        {{{"LANG", "zh_SG"}}, "zh-Hans"},
        {{{"LANG", "zh_TW"}}, "zh-TW"},
        {{{"LANG", "C.UTF-8"}}, "en"},
        {{{"LC_ALL", "POSIX"}, {"LANG", "de_DE"}}, "en"},
        {{{"LANG", "sr_RS@latin"}}, "sr-RS"},
    };
    for (const auto& c : cases) {
        auto lookup = [&](std::string_view name) -> std::optional<std::string> {
            // Finding by string_view without building a string needs the map's transparent
            // comparison, std::less<>.
            auto found = c.environment.find(name);
            if (found == c.environment.end()) return std::nullopt;
            return found->second;
        };
        EXPECT_EQ(GeoDB::preferredLanguage(lookup), c.language) << c.language;
    }
}

}  // namespace
}  // namespace fenwarden

namespace fenwarden {
namespace {

TEST(GeoDB, TheSharedDatabaseIsTheOneTheBuildMade) {
    auto built = platform::Paths::shared().builtResourcesFolder();
    // A build without the database is a valid setup, so the test skips rather than fails.
    if (!built || !std::filesystem::exists(*built / "GeoIP.bin")) GTEST_SKIP() << "the build made no database";
    const GeoDB* database = GeoDB::shared();
    ASSERT_NE(database, nullptr);
    // A second call must hand back the same object, not load another.
    EXPECT_EQ(GeoDB::shared(), database);
    // Tied to the data that the build packs: newer data needs a new value here.
    EXPECT_EQ(database->version, "20191224");
    EXPECT_EQ(database->country("8.8.8.8"), "US");
    EXPECT_EQ(database->country("::ffff:8.8.8.8"), "US");
    EXPECT_EQ(database->country("192.168.1.1"), std::nullopt);
}

}  // namespace
}  // namespace fenwarden
