/*
 * Turns the stored JSON into sites and back without losing what it cannot read. read sorts the
 * elements into sites and unread remains, and save writes both again.
 */
#include "Fenwarden/ExternalIP/StoredSites.h"

#include "Platform/Logging/Logger.h"

namespace fenwarden {

namespace {

const platform::Logger& log() {
    static const platform::Logger logger("tech.tavrin.fenwarden", "ip");
    return logger;
}

}  // namespace

StoredSites StoredSites::read(const platform::DefaultsValue::Dictionary& domain) {
    StoredSites stored;
    auto found = domain.find(key);
    if (found == domain.end()) return stored;
    const platform::Bytes* data = found->second.getIf<platform::Bytes>();
    nlohmann::ordered_json array;
    // Parsing without exceptions yields a discarded value for broken text. That, a value of
    // another type and JSON other than an array all fail the next test.
    if (data) array = nlohmann::ordered_json::parse(data->begin(), data->end(), nullptr, false);
    if (!array.is_array()) {
        log().error("The stored sites are no list of sites; they are kept under %{public}s", asideKey);
        stored.unreadable = found->second;
        return stored;
    }
    for (auto& element : array) {
        if (auto site = Site::fromJSON(element)) {
            stored.readSites.push_back(std::move(*site));
        } else {
            log().error("A stored site cannot be read and is kept as it is: %{private,mask.hash}s", element.dump());
            // Moved only after the log line has printed it.
            stored.unread.push_back(std::move(element));
        }
    }
    return stored;
}

platform::Bytes StoredSites::encode(const std::vector<Site>& sites) const {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const Site& site : sites) array.push_back(site);
    // Unread elements go to the end: A, unreadable, B is stored as A, B, unreadable.
    for (const auto& element : unread) array.push_back(element);
    std::string text = array.dump();
    return platform::Bytes(text.begin(), text.end());
}

void StoredSites::save(platform::UserDefaults& defaults, const std::vector<Site>& sites) {
    if (unreadable) {
        // Must come before the write below, which replaces the only stored copy.
        defaults.set(asideKey, std::move(*unreadable));
        unreadable.reset();
    }
    defaults.set(key, encode(sites));
    readSites = sites;
}

}  // namespace fenwarden
