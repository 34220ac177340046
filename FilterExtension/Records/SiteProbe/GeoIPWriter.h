#pragma once

// Writes "GeoIP.bin" from plain tables: the database builder, the tests'
// fixtures and the benchmark all make their files here, so the layout is
// written in one place. Ranges are given by their start keys in ascending
// order; values are indexes into the tables (past the end means none).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Data/Bytes.h"

namespace fenwarden {

struct GeoIPWriter {
    template <typename Key, typename Value>
    struct Range {
        Key start = 0;
        Value value = 0;
    };

    struct Network {
        uint32_t asn = 0;
        std::string name{};
    };

    struct Region {
        uint8_t country = 0;
        // One name per language of `GeoDB::languages`; empty for none.
        std::array<std::string, 9> names{};
    };

    std::string version{};
    std::vector<std::string> countries{};
    std::vector<Range<uint32_t, uint8_t>> c4{};
    std::vector<Range<uint64_t, uint8_t>> c6{};
    std::vector<Range<uint32_t, uint32_t>> a4{};
    std::vector<Range<uint64_t, uint32_t>> a6{};
    std::vector<Network> networks{};
    std::vector<Region> regions{};
    std::vector<Range<uint32_t, uint16_t>> r4{};
    std::vector<Range<uint64_t, uint16_t>> r6{};

    // The file's bytes. Codes longer than their 2-byte slot and versions
    // longer than 16 bytes are cut; the tables are written as they are, so a
    // test can make a file the reader must refuse.
    platform::Bytes bytes() const;
};

}  // namespace fenwarden
