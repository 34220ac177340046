#pragma once

// The layout of "GeoIP.bin", shared by its reader and its writer. All
// integers are little-endian and unsigned; sections follow the header in the
// order of `GeoIPFormat::Count`, with nothing between them.

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace fenwarden::GeoIPFormat {

inline constexpr std::string_view magic = "FNGEOIP2";
inline constexpr size_t versionSize = 16;
inline constexpr uint64_t headerSize = 68;
inline constexpr size_t countsAt = 24;

// The header's counts, in file order.
enum Count : size_t {
    countryCodes,
    v4CountryRanges,
    v6CountryRanges,
    v4NetworkRanges,
    v6NetworkRanges,
    networkRecords,
    networkNamesLength,
    regionRecords,
    v4RegionRanges,
    v6RegionRanges,
    regionNamesLength,
    countCount
};

// Bytes each unit of a count takes in the file, by the same order.
inline constexpr std::array<uint64_t, countCount> unitSizes{2, 5, 9, 8, 12, 10, 1, 55, 6, 10, 1};

inline constexpr uint32_t countryCodeLimit = 256;
// Keeps 65535 free as the region index that means none.
inline constexpr uint32_t regionRecordLimit = 65535;

inline constexpr uint64_t countrySlotSize = 2;
inline constexpr uint64_t networkRecordSize = 10;
inline constexpr uint64_t regionRecordSize = 55;
inline constexpr uint64_t nameSlotSize = 6;

// The order of the name slots in a region record.
inline constexpr std::array<std::string_view, 9> languages{"en", "ru", "de", "es", "fr",
                                                            "it", "ja", "ko", "zh-Hans"};

template <typename Integer>
Integer readLittleEndian(const uint8_t* at) {
    Integer value = 0;
    for (size_t index = 0; index < sizeof(Integer); ++index) value |= Integer(at[index]) << (8 * index);
    return value;
}

}  // namespace fenwarden::GeoIPFormat
