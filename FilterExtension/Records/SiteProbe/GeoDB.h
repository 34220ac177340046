#pragma once

// The country database "GeoIP.bin": which country, network and region an
// address belongs to. Read-only after it is made, so lookups run on any thread
// without a lock; the bytes stay mapped from disk.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Data/Bytes.h"
#include "Platform/Storage/Paths.h"

namespace fenwarden {

class GeoDB final {
public:
    struct Section {
        uint64_t count = 0;
        uint64_t starts = 0;
        uint64_t values = 0;
    };

    struct Entry {
        std::string country{};
        std::optional<uint32_t> asn{};
        std::string network{};
        std::optional<std::string> region{};
        bool operator==(const Entry&) const = default;
    };

    // Exactly one of the two is present.
    struct Key {
        std::optional<uint32_t> v4{};
        std::optional<uint64_t> v6{};
        bool operator==(const Key&) const = default;
    };

    static const std::array<std::string_view, 9> languages;

    // The database found among the resources, made once on first use; null
    // when no candidate could be read or the first readable one is faulty.
    static const GeoDB* shared();

    // Checks the bytes and lays out their sections; null on any fault of the
    // format. `owner` keeps the bytes alive as long as the database. Without a
    // language, the user's (`preferredLanguage`) decides the region names.
    static std::unique_ptr<const GeoDB> make(platform::ByteSpan bytes, std::shared_ptr<const void> owner,
                                             std::optional<std::string> language = std::nullopt);

    // The upper-cased country code of numeric address text.
    std::optional<std::string> country(std::string_view address) const;
    static std::optional<Key> key(std::string_view address);
    std::optional<Entry> entry(std::string_view address) const;
    // The region's name in the chosen language, else in English; none when
    // the region belongs to another country.
    std::optional<std::string> regionName(uint64_t index, std::string_view country) const;

    // The user's language from LANGUAGE, LC_ALL, LC_MESSAGES and LANG, in that
    // order, as a language code ("de-DE", "zh-Hans"); "en" when none is set.
    static std::string preferredLanguage(const platform::Paths::EnvironmentLookup& environment);

    const std::string version;
    const std::vector<std::string> countries;

private:
    struct Layout;
    GeoDB(platform::ByteSpan bytes, std::shared_ptr<const void> owner, const Layout& layout, size_t language);

    uint8_t countryIndex(const Key& key) const;
    std::optional<std::string> networkName(uint64_t offset, uint64_t length) const;
    std::optional<std::string> regionSlotName(uint64_t slot) const;

    platform::ByteSpan data;
    std::shared_ptr<const void> owner;

public:
    const Section c4, c6, a4, a6, r4, r6;
    const uint64_t networksAt, networkCount;
    const uint64_t namesAt, namesLength;
    const uint64_t regionsAt, regionCount;
    const uint64_t regionNamesAt, regionNamesLength;
    const size_t language;

private:
    // Where each 16-bit prefix's country ranges begin (see GeoDB.cpp).
    const std::vector<uint32_t> c4Firsts, c6Firsts;
};

}  // namespace fenwarden
