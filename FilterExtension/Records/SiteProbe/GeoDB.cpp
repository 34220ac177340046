/*
 * Turns a block of bytes into a lookup table from addresses to country, network and region. `make`
 * checks the header and the total size, computes where each section starts, and hands those
 * offsets to the constructor, which also builds a bucket index over the two country sections. A
 * lookup parses the text into a `Key`, finds the last range starting at or below it, reads that
 * range's value, and uses the value as an index into a table. Later reads lean on the size check
 * in `make`, so an object must come from there. Values past the end of a table mean "none".
 */
#include "FilterExtension/Records/SiteProbe/GeoDB.h"

#include <algorithm>
#include <mutex>

#include "FenwardenRules/Addresses/IPv4.h"
#include "FenwardenRules/Addresses/IPv6.h"
#include "FilterExtension/Records/SiteProbe/GeoIPFormat.h"
#include "Platform/Storage/MappedFile.h"
#include "Platform/Text/Text.h"

namespace fenwarden {

using namespace GeoIPFormat;

// The right-hand side needs its namespace: after `GeoDB::languages` the initializer is looked up
// in class scope, where the plain name would be this member itself.
const std::array<std::string_view, 9> GeoDB::languages = GeoIPFormat::languages;

// Carries the results of `make` to the constructor, whose target members are const and must be set
// in its initializer list. Each `...At` is a byte offset from the start of the file; the
// `...Length` fields count bytes and the `...Count` fields count records.
struct GeoDB::Layout {
    std::string version;
    std::vector<std::string> countries;
    Section c4, c6, a4, a6, r4, r6;
    uint64_t networksAt = 0, networkCount = 0;
    uint64_t namesAt = 0, namesLength = 0;
    uint64_t regionsAt = 0, regionCount = 0;
    uint64_t regionNamesAt = 0, regionNamesLength = 0;
};

namespace {

using Counts = std::array<uint64_t, countCount>;

// Cut at the first NUL byte; invalid UTF-8 is repaired, never refused.
std::string textUpToNul(platform::ByteSpan bytes) {
    // Without a NUL, `end` is the end of the span and the whole slot is text, which is how a
    // two-letter code fills its 2-byte slot.
    auto end = std::find(bytes.begin(), bytes.end(), uint8_t(0));
    return platform::text::decodeUTF8(bytes.first(size_t(end - bytes.begin())));
}

// The size must match exactly, neither shorter nor longer. The smallest accepted file has one
// range in each of the six range sections and empty tables: 68 + 5 + 9 + 8 + 12 + 6 + 10 = 118
// bytes.
bool countsAreSound(const Counts& counts, uint64_t size) {
    uint64_t expected = headerSize;
    // Each count is below 2^32 and each unit at most 55 bytes: the sum cannot wrap.
    for (size_t index = 0; index < countCount; ++index) expected += counts[index] * unitSizes[index];
    if (counts[countryCodes] >= countryCodeLimit || counts[regionRecords] >= regionRecordLimit) return false;
    if (size != expected) return false;
    // Lookups search up to `count - 1` and read a value even when no start fits the key, so an
    // empty section would wrap that bound or read outside the section.
    for (auto range : {v4CountryRanges, v6CountryRanges, v4NetworkRanges, v6NetworkRanges, v4RegionRanges,
                       v6RegionRanges})
        if (counts[range] == 0) return false;
    return true;
}

// Lays a range section at `at` and moves `at` past it.
GeoDB::Section rangeSection(uint64_t& at, uint64_t count, uint64_t keySize, uint64_t valueSize) {
    // All the starts come first and all the values after them. Three 4-byte keys with 1-byte
    // values at offset 100 give starts at 100, values at 112, and `at` moves to 115.
    GeoDB::Section section{count, at, at + count * keySize};
    at = section.values + count * valueSize;
    return section;
}

// The last range in [lo, hi] whose start is at most the key; lo when none is.
template <typename Key>
uint64_t rangeIndex(const uint8_t* bytes, const GeoDB::Section& section, Key key, uint64_t lo, uint64_t hi) {
    const uint8_t* starts = bytes + section.starts;
    while (lo < hi) {
        // Rounds up so that `lo = mid` makes progress: with lo 0 and hi 1, rounding down would
        // give mid 0 forever. For starts 0, 10, 20, 30 and key 25, mid 2 raises lo to 2, mid 3
        // lowers hi to 2, and the answer is 2.
        uint64_t mid = lo + (hi - lo + 1) / 2;
        if (readLittleEndian<Key>(starts + mid * sizeof(Key)) <= key)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

// Leaves the top 16 bits of a key: a shift of 16 for 4-byte keys and 48 for 8-byte keys.
template <typename Key>
constexpr unsigned bucketShift = sizeof(Key) * 8 - 16;

// For each value of the top 16 bits of a key, the first range whose start
// reaches it, so a lookup searches a handful of ranges rather than the whole
// section: the country lookups of every new connection stay off most cache
// lines of the file.
template <typename Key>
std::vector<uint32_t> bucketFirsts(const uint8_t* bytes, const GeoDB::Section& section) {
    // One entry more than there are buckets: the last keeps `count`, so a lookup in bucket 65535
    // can still read `firsts[bucket + 1]`. The counts were read as 32-bit numbers, so the
    // narrowing loses nothing.
    std::vector<uint32_t> firsts(65537, uint32_t(section.count));
    uint64_t index = 0;
    for (uint64_t bucket = 0; bucket < 65536; ++bucket) {
        const Key bound = Key(Key(bucket) << bucketShift<Key>);
        // `index` carries over from bucket to bucket, so the whole table is built in one pass over
        // the section.
        while (index < section.count && readLittleEndian<Key>(bytes + section.starts + index * sizeof(Key)) < bound)
            ++index;
        firsts[bucket] = uint32_t(index);
    }
    return firsts;
}

// The ranges before the key's bucket all start below it and those after it
// above it, so the answer lies between the last range before the bucket and
// the last one inside it. `firsts` never decreases, so lo ≤ hi and both stay
// inside the section even for a file whose starts are out of order.
template <typename Key>
uint64_t bucketedRangeIndex(const uint8_t* bytes, const GeoDB::Section& section, const std::vector<uint32_t>& firsts,
                            Key key) {
    const size_t bucket = size_t(key >> bucketShift<Key>);
    const uint64_t lo = firsts[bucket] == 0 ? 0 : firsts[bucket] - 1;
    const uint64_t hi = firsts[bucket + 1] == 0 ? 0 : firsts[bucket + 1] - 1;
    return rangeIndex(bytes, section, key, lo, hi);
}

// Works for a range index below `section.count`; the caller has to keep to that.
template <typename Value>
Value valueAt(const uint8_t* bytes, const GeoDB::Section& section, uint64_t index) {
    return readLittleEndian<Value>(bytes + section.values + index * sizeof(Value));
}

// Searches the whole section, without a bucket index, for the network and region lookups. The
// caller must pass the section that fits the key's family, since the key decides how wide a start
// is read.
template <typename Value>
Value rangeValue(const uint8_t* bytes, const GeoDB::Section& section, const GeoDB::Key& key) {
    uint64_t index = key.v4 ? rangeIndex(bytes, section, *key.v4, 0, section.count - 1)
                            : rangeIndex(bytes, section, *key.v6, 0, section.count - 1);
    return valueAt<Value>(bytes, section, index);
}

// An exact match wins over a prefix. "de-AT" falls to "de", index 2; the hyphen test keeps "est"
// from matching "es". Unknown codes give 0, the slot of English.
size_t languageIndex(std::string_view code) {
    for (size_t index = 0; index < languages.size(); ++index)
        if (code == languages[index]) return index;
    for (size_t index = 0; index < languages.size(); ++index)
        if (code.size() > languages[index].size() && code.starts_with(languages[index]) &&
            code[languages[index].size()] == '-')
            return index;
    return 0;
}

// "de_DE.UTF-8@euro" → "de-DE"; the C locale is English.
std::optional<std::string> languageOfLocale(std::string_view locale) {
    // LANGUAGE may hold a list such as "de_AT:de"; its first entry is the one used, here becoming
    // "de-AT".
    locale = locale.substr(0, locale.find(':'));
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty()) return std::nullopt;
    if (locale == "C" || locale == "POSIX") return "en";
    // The table's Chinese entry is "zh-Hans", which "zh-CN" would not match, so `languageIndex`
    // would fall back to English. The encoding is already cut off here, so "zh_CN.UTF-8" matches
    // too.
    if (locale == "zh_CN" || locale == "zh_SG") return "zh-Hans";
    std::string code(locale);
    std::replace(code.begin(), code.end(), '_', '-');
    return code;
}

// Changes ASCII letters alone, so the result does not depend on the process's locale.
std::string upperCased(std::string code) {
    std::transform(code.begin(), code.end(), code.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; });
    return code;
}

// Leaves the opened file in `mapped`; when nothing opens, `mapped` is null and the result is
// empty.
std::optional<std::filesystem::path> firstReadableCandidate(std::shared_ptr<const platform::MappedFile>& mapped) {
    const auto& paths = platform::Paths::shared();
    std::vector<std::filesystem::path> candidates{paths.resourcesFolder() / "GeoIP.bin"};
    if (auto built = paths.builtResourcesFolder()) candidates.push_back(*built / "GeoIP.bin");
    for (const auto& candidate : candidates) {
        mapped = platform::MappedFile::open(candidate);
        if (mapped) return candidate;
    }
    return std::nullopt;
}

}  // namespace

// The two bucket indexes read `c4` and `c6`, which works because those members are declared before
// them and are therefore initialized first. Each index takes 65537 four-byte entries.
GeoDB::GeoDB(platform::ByteSpan bytes, std::shared_ptr<const void> owner, const Layout& layout, size_t language)
    : version(layout.version),
      countries(layout.countries),
      data(bytes),
      owner(std::move(owner)),
      c4(layout.c4), c6(layout.c6), a4(layout.a4), a6(layout.a6), r4(layout.r4), r6(layout.r6),
      networksAt(layout.networksAt), networkCount(layout.networkCount),
      namesAt(layout.namesAt), namesLength(layout.namesLength),
      regionsAt(layout.regionsAt), regionCount(layout.regionCount),
      regionNamesAt(layout.regionNamesAt), regionNamesLength(layout.regionNamesLength),
      language(language),
      c4Firsts(bucketFirsts<uint32_t>(bytes.data(), c4)),
      c6Firsts(bucketFirsts<uint64_t>(bytes.data(), c6)) {}

const GeoDB* GeoDB::shared() {
    // Initialization of a function static is thread-safe and runs once, so a null result is kept
    // as well: a file that appears later is not picked up. The released pointer is never deleted,
    // so it stays valid until the process ends.
    static const GeoDB* const database = [] () -> const GeoDB* {
        std::shared_ptr<const platform::MappedFile> mapped;
        if (!firstReadableCandidate(mapped)) return nullptr;
        return make(mapped->bytes(), mapped).release();
    }();
    return database;
}

std::unique_ptr<const GeoDB> GeoDB::make(platform::ByteSpan bytes, std::shared_ptr<const void> owner,
                                         std::optional<std::string> language) {
    // Must come before any other read, because the magic, the version and the counts all lie
    // within these 68 bytes.
    if (bytes.size() < headerSize) return nullptr;
    if (platform::asText(bytes.first(magic.size())) != magic) return nullptr;
    Counts counts{};
    for (size_t index = 0; index < countCount; ++index)
        counts[index] = readLittleEndian<uint32_t>(bytes.data() + countsAt + 4 * index);
    if (!countsAreSound(counts, bytes.size())) return nullptr;

    Layout layout;
    layout.version = textUpToNul(bytes.subspan(magic.size(), versionSize));
    for (uint64_t index = 0; index < counts[countryCodes]; ++index)
        layout.countries.push_back(textUpToNul(bytes.subspan(headerSize + countrySlotSize * index, countrySlotSize)));
    // From here the steps must follow the file's order, since each section's position is the sum
    // of the sizes before it. No bounds are tested on the way: `countsAreSound` has matched the
    // same sizes against the file's length.
    uint64_t at = headerSize + countrySlotSize * counts[countryCodes];
    layout.c4 = rangeSection(at, counts[v4CountryRanges], 4, 1);
    layout.c6 = rangeSection(at, counts[v6CountryRanges], 8, 1);
    layout.a4 = rangeSection(at, counts[v4NetworkRanges], 4, 4);
    layout.a6 = rangeSection(at, counts[v6NetworkRanges], 8, 4);
    layout.networksAt = at;
    layout.networkCount = counts[networkRecords];
    at += networkRecordSize * layout.networkCount;
    layout.namesAt = at;
    layout.namesLength = counts[networkNamesLength];
    at += layout.namesLength;
    layout.regionsAt = at;
    layout.regionCount = counts[regionRecords];
    at += regionRecordSize * layout.regionCount;
    layout.r4 = rangeSection(at, counts[v4RegionRanges], 4, 2);
    layout.r6 = rangeSection(at, counts[v6RegionRanges], 8, 2);
    layout.regionNamesAt = at;
    // Qualified because the class has a member of this name, which would hide the enumerator.
    layout.regionNamesLength = counts[GeoIPFormat::regionNamesLength];

    auto code = language ? *language : preferredLanguage(platform::Paths::EnvironmentLookup{});
    return std::unique_ptr<const GeoDB>(new GeoDB(bytes, std::move(owner), layout, languageIndex(code)));
}

// Gives nothing for text that is not a numeric address. An IPv6 key is the upper 64 bits, so
// addresses within one /64 share an answer: 2001:db8::1 becomes 0x20010db800000000.
std::optional<GeoDB::Key> GeoDB::key(std::string_view address) {
    if (auto v4 = IPv4::parse(address)) return Key{*v4, std::nullopt};
    auto v6 = IPv6::parse(address);
    if (!v6) return std::nullopt;
    const auto& bytes = *v6;
    bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](uint8_t byte) { return byte == 0; }) &&
                  bytes[10] == 0xff && bytes[11] == 0xff;
    if (mapped) return Key{platform::readBigEndian32(&bytes[12]), std::nullopt};
    uint64_t high = (uint64_t(platform::readBigEndian32(&bytes[0])) << 32) | platform::readBigEndian32(&bytes[4]);
    return Key{std::nullopt, high};
}

uint8_t GeoDB::countryIndex(const Key& key) const {
    if (key.v4) return valueAt<uint8_t>(data.data(), c4, bucketedRangeIndex(data.data(), c4, c4Firsts, *key.v4));
    return valueAt<uint8_t>(data.data(), c6, bucketedRangeIndex(data.data(), c6, c6Firsts, *key.v6));
}

// Gives nothing when the text does not parse, the range's value lies past the country table, or
// the country's slot is empty.
std::optional<std::string> GeoDB::country(std::string_view address) const {
    auto found = key(address);
    if (!found) return std::nullopt;
    auto index = countryIndex(*found);
    if (index >= countries.size() || countries[index].empty()) return std::nullopt;
    return upperCased(countries[index]);
}

std::optional<std::string> GeoDB::networkName(uint64_t offset, uint64_t length) const {
    // The caller reads a 32-bit offset and a 16-bit length, so their 64-bit sum cannot wrap.
    if (offset + length > namesLength) return std::nullopt;
    return platform::text::decodeUTF8(data.subspan(namesAt + offset, length));
}

// Unlike `country`, keeps the country code as stored, because `regionName` compares it with the
// table's own spelling.
std::optional<GeoDB::Entry> GeoDB::entry(std::string_view address) const {
    auto found = key(address);
    if (!found) return std::nullopt;
    Entry result;
    auto countryAt = countryIndex(*found);
    if (countryAt < countries.size()) result.country = countries[countryAt];
    auto network = rangeValue<uint32_t>(data.data(), found->v4 ? a4 : a6, *found);
    if (network < networkCount) {
        const uint8_t* record = data.data() + networksAt + networkRecordSize * network;
        result.asn = readLittleEndian<uint32_t>(record);
        result.network = networkName(readLittleEndian<uint32_t>(record + 4), readLittleEndian<uint16_t>(record + 8))
                             .value_or("");
    }
    auto region = rangeValue<uint16_t>(data.data(), found->v4 ? r4 : r6, *found);
    result.region = regionName(region, result.country);
    // Tests whether a network record was found, not its number: an entry with `asn` 0 and no
    // country is still returned.
    if (result.country.empty() && !result.asn) return std::nullopt;
    return result;
}

// `slot` is an offset from the start of the file: four bytes of text offset, then two of length.
// Length 0 marks a name that was not given, which lets the caller try English.
std::optional<std::string> GeoDB::regionSlotName(uint64_t slot) const {
    uint64_t offset = readLittleEndian<uint32_t>(data.data() + slot);
    uint64_t length = readLittleEndian<uint16_t>(data.data() + slot + 4);
    if (length == 0 || offset + length > regionNamesLength) return std::nullopt;
    return platform::text::decodeUTF8(data.subspan(regionNamesAt + offset, length));
}

std::optional<std::string> GeoDB::regionName(uint64_t index, std::string_view country) const {
    if (index >= regionCount || country.empty()) return std::nullopt;
    const uint64_t record = regionsAt + regionRecordSize * index;
    uint8_t countryAt = data[record];
    if (countryAt >= countries.size() || countries[countryAt] != country) return std::nullopt;
    // A record is one country byte and nine 6-byte slots, 55 in all. German has index 2, so its
    // slot begins at record + 1 + 12; slot 0, at record + 1, is English.
    if (auto name = regionSlotName(record + 1 + nameSlotSize * language)) return name;
    return regionSlotName(record + 1);
}

std::string GeoDB::preferredLanguage(const platform::Paths::EnvironmentLookup& environment) {
    // An empty `environment` stands for the process's own environment. The name is copied to a
    // string because `getenv` needs a terminating NUL.
    auto lookup = environment ? environment : [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
    for (auto variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto value = lookup(variable);
        if (!value) continue;
        // A variable that is set but empty does not end the search: LANGUAGE="" with
        // LANG="de_DE.UTF-8" gives "de-DE". LC_ALL=C does end it, with "en".
        if (auto code = languageOfLocale(*value)) return *code;
    }
    return "en";
}

}  // namespace fenwarden
