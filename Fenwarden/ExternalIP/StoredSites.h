#pragma once

// The watched sites as stored under "ipSites": data holding a JSON array of
// sites. Elements are read one by one, so that one site an older or newer
// version wrote differently costs only that site: the elements that do not
// read are kept as they are and written back after the others on every
// save. A value that is no JSON array at all is copied aside once, to
// "ipSites.unread", before the first save overwrites it.

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "Fenwarden/Core/Site.h"
#include "Platform/Storage/DefaultsValue.h"
#include "Platform/Storage/UserDefaults.h"

namespace fenwarden {

class StoredSites {
public:
    static constexpr std::string_view key = "ipSites";
    static constexpr std::string_view asideKey = "ipSites.unread";

    // Reads the sites of `domain`; a missing value is the empty list.
    static StoredSites read(const platform::DefaultsValue::Dictionary& domain);

    const std::vector<Site>& sites() const { return readSites; }

    // The data stored for `sites`: them in order, then the elements kept
    // unread.
    platform::Bytes encode(const std::vector<Site>& sites) const;
    // Stores `sites` under "ipSites", first copying an unreadable value aside.
    void save(platform::UserDefaults& defaults, const std::vector<Site>& sites);

private:
    std::vector<Site> readSites{};
    std::vector<nlohmann::ordered_json> unread{};
    std::optional<platform::DefaultsValue> unreadable{};
};

}  // namespace fenwarden
