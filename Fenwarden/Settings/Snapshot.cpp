/*
 * Converts a snapshot of the settings to and from JSON, clears out what does not fit its list
 * mode, and holds a few helpers for lists and denied programs. fromJSON refuses only a value that
 * is not an object and does not normalize what it reads, so normalized is a step of its own.
 * removals and restore belong together: the first notes where entries stood as it takes them out,
 * and the second uses those positions to put them back.
 */
#include "Fenwarden/Settings/Snapshot.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "Fenwarden/Core/AppNames.h"
#include "Fenwarden/Core/SettingsPage.h"
#include "Platform/Data/JSON.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

using Snapshot = FilterSettings::Snapshot;

bool contains(const FilterSettings::TextList& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// The identifier itself, or one of the identifiers under it.
bool isOrIsUnder(std::string_view identity, std::string_view root) {
    // The dot keeps neighbours apart: under "com.example.app", "com.example.app.helper" matches
    // and "com.example.apple" does not.
    return identity == root || (identity.starts_with(root) && identity.substr(root.size()).starts_with('.'));
}

}  // namespace

Snapshot Snapshot::normalized() const {
    // Only the copy changes. The tests below read the mode and denied programs of the original,
    // which stay the same throughout.
    Snapshot copy = *this;
    (listMode == Policy::ListMode::allowlist ? copy.blockList : copy.ownList).clear();
    // A closed link is kept whatever mode it was added in; the others must match the snapshot's
    // mode.
    std::erase_if(copy.links, [&](const ListLink& link) { return !link.closed && link.listMode != listMode; });
    // Rules and exceptions are kept only for programs that are still denied.
    std::erase_if(copy.launched.denied, [&](const std::string& identity) { return !contains(deniedApps, identity); });
    std::erase_if(copy.launched.deniedExcept,
                  [&](const auto& pair) { return !contains(deniedApps, pair.first); });
    return copy;
}

std::optional<Snapshot> Snapshot::fromJSON(const nlohmann::json& json, platform::DateCoding dates) {
    if (!json.is_object()) return std::nullopt;
    using platform::readTolerant;
    // Its initial values serve as the fallbacks below, so a missing or faulty key keeps the
    // default and the rest is still read.
    Snapshot snapshot;
    // Anything but the two mode texts is the white list's mode.
    snapshot.listMode = readTolerant(json, "listMode", snapshot.listMode);
    snapshot.ownList = readTolerant(json, "ownList", snapshot.ownList);
    snapshot.blockList = readTolerant(json, "blockList", snapshot.blockList);
    snapshot.closedList = readTolerant(json, "closedList", snapshot.closedList);
    snapshot.deniedApps = readTolerant(json, "deniedApps", snapshot.deniedApps);
    snapshot.launched = readTolerant(json, "launched", snapshot.launched);
    // Read apart from the other keys because the links need the date coding. Without the key the
    // snapshot has no links.
    if (const auto* links = platform::member(json, "links")) snapshot.links = readLinkArray(*links, dates);
    snapshot.checkLookups = readTolerant(json, "checkLookups", snapshot.checkLookups);
    snapshot.allowServer = readTolerant(json, "allowServer", snapshot.allowServer);
    snapshot.checkRoutes = readTolerant(json, "checkRoutes", snapshot.checkRoutes);
    snapshot.trafficStatistics = readTolerant(json, "trafficStatistics", snapshot.trafficStatistics);
    snapshot.addressStatistics = readTolerant(json, "addressStatistics", snapshot.addressStatistics);
    snapshot.splitRoutes = readTolerant(json, "splitRoutes", snapshot.splitRoutes);
    return snapshot;
}

nlohmann::json snapshotJSON(const Snapshot& snapshot, platform::DateCoding dates) {
    nlohmann::json json = nlohmann::json::object();
    json["listMode"] = snapshot.listMode;
    json["ownList"] = snapshot.ownList;
    json["blockList"] = snapshot.blockList;
    json["closedList"] = snapshot.closedList;
    json["deniedApps"] = snapshot.deniedApps;
    json["launched"] = snapshot.launched;
    // Set up as an array first, so that a snapshot without links still writes an empty one.
    json["links"] = nlohmann::json::array();
    // linkJSON is called directly because the plain conversion would write the dates as seconds
    // whatever coding was asked for.
    for (const auto& link : snapshot.links) json["links"].push_back(linkJSON(link, dates));
    json["checkLookups"] = snapshot.checkLookups;
    json["allowServer"] = snapshot.allowServer;
    json["checkRoutes"] = snapshot.checkRoutes;
    json["trafficStatistics"] = snapshot.trafficStatistics;
    json["addressStatistics"] = snapshot.addressStatistics;
    json["splitRoutes"] = snapshot.splitRoutes;
    return json;
}

void to_json(nlohmann::json& json, const Snapshot& snapshot) { json = snapshotJSON(snapshot, platform::DateCoding::seconds); }

std::vector<FilterSettings::Removal> FilterSettings::removals(const std::set<std::string>& entries, TextList& list) {
    std::vector<Removal> removed;
    // Positions are those in the untouched list, which is why erasing waits until the loop is
    // done. Taking b and d out of a, b, c, d notes 1 and 3 and leaves a, c.
    for (size_t position = 0; position < list.size(); ++position) {
        if (entries.contains(list[position])) removed.push_back({position, list[position]});
    }
    if (!removed.empty()) std::erase_if(list, [&](const std::string& entry) { return entries.contains(entry); });
    return removed;
}

FilterSettings::TextList FilterSettings::restore(std::vector<Removal> removals, TextList list) {
    // Goes from the lowest position up, so each entry finds the earlier ones already back. With a,
    // c left, b goes in at 1 and then d at 3, which gives a, b, c, d again.
    std::stable_sort(removals.begin(), removals.end(),
                     [](const Removal& left, const Removal& right) { return left.at < right.at; });
    for (const auto& removal : removals) {
        // An entry that has been added again in the meantime stays where it is and is not doubled.
        if (contains(list, removal.entry)) continue;
        // The list may have become shorter since the removal. Position 5 in a list of 2 becomes 2,
        // the end, as inserting beyond it would be undefined.
        list.insert(list.begin() + std::ptrdiff_t(std::min(removal.at, list.size())), removal.entry);
    }
    return list;
}

bool FilterSettings::refusesDenial(std::string_view identity) { return AppNames::isOwnProgram(identity); }

// Refuses the program's own parts first, then each protected identifier and those under it. With
// nothing to protect, only the first test counts.
bool FilterSettings::refusesDenial(std::string_view identity, const std::set<std::string>& protect) {
    return refusesDenial(identity) ||
           std::any_of(protect.begin(), protect.end(), [&](const std::string& root) { return isOrIsUnder(identity, root); });
}

std::string FilterSettings::listHeader(Policy::ListMode mode) {
    return "# Fenwarden: " + listTitle(mode);
}

}  // namespace fenwarden
