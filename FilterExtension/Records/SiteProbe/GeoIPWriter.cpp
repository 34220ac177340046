/*
 * Serializes the tables into one byte string that `GeoDB::make` can read back. The network and
 * region records are built first, in side buffers, because the header needs the total length of
 * their name texts. After that the parts are appended in the order of the header's counts.
 */
#include "FilterExtension/Records/SiteProbe/GeoIPWriter.h"

#include "FilterExtension/Records/SiteProbe/GeoIPFormat.h"

namespace fenwarden {

namespace {

using namespace GeoIPFormat;

// Widens to 64 bits before shifting, so the shift works the same for each integer width.
template <typename Integer>
void appendLittleEndian(platform::Bytes& out, Integer value) {
    for (size_t index = 0; index < sizeof(Integer); ++index) out.push_back(uint8_t(uint64_t(value) >> (8 * index)));
}

// Short text is filled with zero bytes, at which the reader stops.
void appendPadded(platform::Bytes& out, std::string_view text, size_t size) {
    for (size_t index = 0; index < size; ++index) out.push_back(index < text.size() ? uint8_t(text[index]) : 0);
}

template <typename Key, typename Value>
void appendRanges(platform::Bytes& out, const std::vector<GeoIPWriter::Range<Key, Value>>& ranges) {
    // Two passes keep the starts together, as the reader's binary search expects.
    for (const auto& range : ranges) appendLittleEndian(out, range.start);
    for (const auto& range : ranges) appendLittleEndian(out, range.value);
}

// Appends `name` to the text and its (offset, length) slot to the records.
void appendName(platform::Bytes& records, std::string& text, const std::string& name) {
    // The offset is taken before the text grows. "Bavaria" followed by an empty name gives the
    // slots (0, 7) and (7, 0).
    appendLittleEndian(records, uint32_t(text.size()));
    appendLittleEndian(records, uint16_t(name.size()));
    text += name;
}

}  // namespace

platform::Bytes GeoIPWriter::bytes() const {
    platform::Bytes networkRecords, regionRecords;
    std::string networkNames, regionNames;
    for (const auto& network : networks) {
        appendLittleEndian(networkRecords, network.asn);
        appendName(networkRecords, networkNames, network.name);
    }
    for (const auto& region : regions) {
        regionRecords.push_back(region.country);
        for (const auto& name : region.names) appendName(regionRecords, regionNames, name);
    }

    platform::Bytes out;
    appendPadded(out, magic, magic.size());
    appendPadded(out, version, versionSize);
    // This order must match `GeoIPFormat::Count` and the appends below, since the reader derives
    // positions from the counts alone.
    for (uint64_t count : {countries.size(), c4.size(), c6.size(), a4.size(), a6.size(), networks.size(),
                           networkNames.size(), regions.size(), r4.size(), r6.size(), regionNames.size()})
        appendLittleEndian(out, uint32_t(count));
    for (const auto& code : countries) appendPadded(out, code, countrySlotSize);
    appendRanges(out, c4);
    appendRanges(out, c6);
    appendRanges(out, a4);
    appendRanges(out, a6);
    out.insert(out.end(), networkRecords.begin(), networkRecords.end());
    out.insert(out.end(), networkNames.begin(), networkNames.end());
    out.insert(out.end(), regionRecords.begin(), regionRecords.end());
    appendRanges(out, r4);
    appendRanges(out, r6);
    out.insert(out.end(), regionNames.begin(), regionNames.end());
    return out;
}

}  // namespace fenwarden
