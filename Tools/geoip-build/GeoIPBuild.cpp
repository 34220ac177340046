/*
 * Joins the country ranges of the IPv4 and IPv6 trees into one database with a shared country
 * table. The ids of both trees are collected first, then numbered in ascending order, and only
 * then are the ranges written with those one-byte numbers.
 */
#include "GeoIPBuild.h"

#include <map>

#include "GeoIPTree.h"

namespace fenwarden::geoipbuild {

namespace {

constexpr uint32_t noNetwork = 0xffffffff;
constexpr uint16_t noRegion = 0xffff;
constexpr size_t countryLimit = 255;

// Adds each id once with 0 as a placeholder; buildDatabase sets the real index once both trees are
// in.
template <typename Key>
void useIds(const std::vector<CountryRange<Key>>& ranges, std::map<uint32_t, uint8_t>& indexes) {
    for (const auto& range : ranges) indexes.emplace(range.id, 0);
}

template <typename Key>
std::vector<GeoIPWriter::Range<Key, uint8_t>> countryRanges(const std::vector<CountryRange<Key>>& ranges,
                                                            const std::map<uint32_t, uint8_t>& indexes) {
    std::vector<GeoIPWriter::Range<Key, uint8_t>> written;
    written.reserve(ranges.size());
    // at() throws for an unknown id, so useIds must have seen these ranges before.
    for (const auto& range : ranges) written.push_back({range.start, indexes.at(range.id)});
    return written;
}

}  // namespace

std::optional<GeoIPWriter> buildDatabase(platform::ByteSpan ipv4File, platform::ByteSpan ipv6File,
                                         const std::string& version, const CodeOfId& codeOf) {
    auto v4 = readIPv4Tree(ipv4File);
    auto v6 = readIPv6Tree(ipv6File);
    if (!v4 || !v6) return std::nullopt;

    std::map<uint32_t, uint8_t> indexes;
    useIds(*v4, indexes);
    useIds(*v6, indexes);
    if (indexes.size() > countryLimit) return std::nullopt;

    GeoIPWriter writer;
    writer.version = version;
    // The map iterates by id, so ids 0 and 5 from one tree and 5 and 9 from the other become
    // indexes 0, 1 and 2.
    for (auto& [id, index] : indexes) {
        index = uint8_t(writer.countries.size());
        auto code = codeOf(id);
        writer.countries.push_back(code == "--" ? "" : code);
    }
    writer.c4 = countryRanges(*v4, indexes);
    writer.c6 = countryRanges(*v6, indexes);
    writer.a4 = {{0, noNetwork}};
    writer.a6 = {{0, noNetwork}};
    writer.r4 = {{0, noRegion}};
    writer.r6 = {{0, noRegion}};
    return writer;
}

}  // namespace fenwarden::geoipbuild
