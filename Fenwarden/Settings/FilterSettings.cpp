/*
 * Loads the filtering decisions from the list files and the user defaults, holds them in published
 * properties and writes changes back. The constructor reads everything into a Stored value before
 * the properties exist, then passes it through apply() if it is not in normal form. After that,
 * assigning a stored property runs its callback, which saves the value and restarts a single
 * delayed notice on the main queue. When the delay ends, onChange is called, and its receiver
 * fetches the new state itself. Downloaded entries take no part in this saving, as linkEntries has
 * no callback.
 */
#include "Fenwarden/Settings/FilterSettings.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "Fenwarden/Settings/ListDownload.h"
#include "Fenwarden/Settings/Snapshot.h"
#include "FenwardenRules/SiteLists/SiteList.h"
#include "Platform/Data/JSON.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Storage/Files.h"
#include "Platform/Storage/Paths.h"
#include "Platform/Storage/UserDefaults.h"
#include "Platform/Text/Text.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

namespace {

using platform::DefaultsValue;
using Domain = DefaultsValue::Dictionary;
using TextList = FilterSettings::TextList;

// File names without the ".txt" that readListFile() and writeList() add. Both sides use these
// constants, and lists already on disk are found only under the same names.
constexpr std::string_view ownSites = "your-sites";
constexpr std::string_view blockedSites = "blocked-sites";
constexpr std::string_view closedSites = "closed-sites";

// A burst of edits leads to one configuration for the filter.
constexpr double changeDelay = 0.8;

// The lists folder holds the user's choices: private to the user.
constexpr mode_t listsFolderMode = 0700;

// Only the exact text of the black list's mode chooses it.
Policy::ListMode readStoredListMode(const Domain& domain) {
    return platform::defaults::readText(domain, "listMode") == "blocklist" ? Policy::ListMode::blocklist
                                                                            : Policy::ListMode::allowlist;
}

// Reads back the form dataOf() stores: JSON text kept as a data value, not as a string.
std::optional<nlohmann::json> readStoredJSON(const Domain& domain, std::string_view key) {
    auto data = platform::defaults::readData(domain, key);
    if (!data) return std::nullopt;
    return platform::parseJSON(platform::asText(*data));
}

// Missing data, or JSON that is not an object, gives empty rules, so start-up goes on without
// them.
LaunchedRules readStoredLaunched(const Domain& domain) {
    auto json = readStoredJSON(domain, "launched");
    if (!json) return {};
    return LaunchedRules::fromJSON(*json).value_or(LaunchedRules{});
}

std::vector<ListLink> readStoredLinks(const Domain& domain) {
    auto json = readStoredJSON(domain, "links");
    if (!json) return {};
    return readLinkArray(*json);
}

// Switches that are off unless stored on; any non-zero number is on.
bool readSwitchOff(const Domain& domain, std::string_view key) {
    return platform::defaults::readBoolOrNumber(domain, key).value_or(false);
}

// Switches that are on unless stored off as a Bool.
bool readSwitchOn(const Domain& domain, std::string_view key) {
    return platform::defaults::readBool(domain, key).value_or(true);
}

// Callers pass the launcher rules or the subscriptions themselves; the parameter's type converts
// them to JSON on the way in.
DefaultsValue dataOf(const nlohmann::json& json) {
    std::string text = platform::compactJSON(json);
    return DefaultsValue(platform::Bytes(text.begin(), text.end()));
}

DefaultsValue textArrayOf(const TextList& texts) {
    return DefaultsValue(DefaultsValue::Array(texts.begin(), texts.end()));
}

}  // namespace

// What start-up reads, before the published properties exist.
struct FilterSettings::Stored {
    Snapshot values;
    // Set when the own list's file could not be read; the constructor then writes that file from
    // the list in memory.
    bool ownListFileMissing = false;
    bool listModeChosen = false;

    static Stored read(const Domain& domain, const std::filesystem::path& folder);
};

namespace {

// No value means the file could not be read, which differs from an empty list: only the former
// sends the own list to the user defaults.
std::optional<TextList> readListFile(const std::filesystem::path& folder, std::string_view name) {
    auto bytes = platform::readFile(folder / (std::string(name) + ".txt"));
    if (!bytes) return std::nullopt;
    return SiteList::entries(platform::text::decodeUTF8(*bytes));
}

}  // namespace

FilterSettings::Stored FilterSettings::Stored::read(const Domain& domain, const std::filesystem::path& folder) {
    namespace defaults = platform::defaults;
    Stored stored;
    Snapshot& values = stored.values;
    if (auto own = readListFile(folder, ownSites)) {
        values.ownList = std::move(*own);
    } else {
        stored.ownListFileMissing = true;
        values.ownList = SiteList::entries(defaults::readText(domain, "ownEntries").value_or(""));
    }
    values.listMode = readStoredListMode(domain);
    // Who finished setup before the choice was recorded chose what is in force.
    stored.listModeChosen =
        domain.contains("listMode") || defaults::readBoolOrNumber(domain, "setupDone").value_or(false);
    // An unreadable file counts as an empty list here; these two lists have no fallback in the
    // user defaults.
    values.blockList = readListFile(folder, blockedSites).value_or(TextList{});
    values.closedList = readListFile(folder, closedSites).value_or(TextList{});
    values.deniedApps = defaults::readTextArray(domain, "deniedApps").value_or(TextList{});
    values.launched = readStoredLaunched(domain);
    values.links = readStoredLinks(domain);
    // With nothing stored, these three switches start off and the next three on.
    values.trafficStatistics = readSwitchOff(domain, "trafficStatistics");
    values.addressStatistics = readSwitchOff(domain, "addressStatistics");
    values.splitRoutes = readSwitchOff(domain, "splitRoutes");
    values.checkLookups = readSwitchOn(domain, "checkLookups");
    values.allowServer = readSwitchOn(domain, "allowServer");
    values.checkRoutes = readSwitchOn(domain, "checkRoutes");
    return stored;
}

// The folder is copied into the first argument, not moved, because Stored::read() uses it in the
// same call and the order in which arguments are evaluated is not fixed.
FilterSettings::FilterSettings(platform::UserDefaults& defaults, std::filesystem::path listsFolder,
                               platform::Clock& clock, std::shared_ptr<platform::HTTPSession> session)
    : FilterSettings(defaults, listsFolder, clock, std::move(session),
                     Stored::read(defaults.persisted(), listsFolder)) {}

// The callbacks use defaults, folder and pending, which are declared after the properties and so
// are built later. No callback may run before the constructor's body.
FilterSettings::FilterSettings(platform::UserDefaults& defaults, std::filesystem::path listsFolder,
                               platform::Clock& clock, std::shared_ptr<platform::HTTPSession> session, Stored stored)
    : ownList(*this, std::move(stored.values.ownList), [this] { storeList(ownList, ownSites); }),
      listMode(*this, stored.values.listMode, [this] { saveListMode(); }),
      blockList(*this, std::move(stored.values.blockList), [this] { storeList(blockList, blockedSites); }),
      closedList(*this, std::move(stored.values.closedList), [this] { storeList(closedList, closedSites); }),
      deniedApps(*this, std::move(stored.values.deniedApps),
                 [this] { storeDefault(textArrayOf(deniedApps), "deniedApps"); }),
      launched(*this, std::move(stored.values.launched), [this] { storeDefault(dataOf(launched.get()), "launched"); }),
      links(*this, std::move(stored.values.links), [this] { storeDefault(dataOf(links.get()), "links"); }),
      linkEntries(*this, {}),
      trafficStatistics(*this, stored.values.trafficStatistics,
                        [this] { storeDefault(trafficStatistics.get(), "trafficStatistics"); }),
      addressStatistics(*this, stored.values.addressStatistics,
                        [this] { storeDefault(addressStatistics.get(), "addressStatistics"); }),
      splitRoutes(*this, stored.values.splitRoutes, [this] { storeDefault(splitRoutes.get(), "splitRoutes"); }),
      checkLookups(*this, stored.values.checkLookups, [this] { storeDefault(checkLookups.get(), "checkLookups"); }),
      allowServer(*this, stored.values.allowServer, [this] { storeDefault(allowServer.get(), "allowServer"); }),
      checkRoutes(*this, stored.values.checkRoutes, [this] { storeDefault(checkRoutes.get(), "checkRoutes"); }),
      defaults(defaults),
      folder(std::move(listsFolder)),
      clock(clock),
      session(session ? std::move(session) : ListDownload::session()),
      self(std::make_shared<FilterSettings*>(this)),
      listModeChosen(stored.listModeChosen) {
    loadLinkEntries();
    // Turns the white list an older version kept in the user defaults into
    // its file, or creates the empty file.
    if (stored.ownListFileMissing) writeList(ownList, ownSites);
    // apply() rewrites the list files and schedules a notice, so values already in normal form
    // skip it. With keepFiles off, the files of subscriptions that normalising drops are deleted
    // too.
    Snapshot current = snapshot();
    if (current != current.normalized()) apply(current, /*keepFiles=*/false);
}

// A waiting notice is dropped, not delivered early; the edits behind it were stored when they were
// made.
FilterSettings::~FilterSettings() {
    if (pending) pending->cancel();
}

FilterSettings& FilterSettings::shared() {
    static FilterSettings* const instance =
        new FilterSettings(platform::UserDefaults::standard(),
                           platform::Paths::shared().applicationSupportFolder() / "Lists", platform::Clock::current());
    return *instance;
}

// setEntries() chooses the list by the same rule. The two must agree, or a page would show one
// list and edit another.
const TextList& FilterSettings::entries(bool closed) const {
    if (closed) return closedList;
    return listMode.get() == Policy::ListMode::blocklist ? blockList.get() : ownList.get();
}

// Filters a copy and leaves the stored rules alone. With a and b in deniedApps, launcher rules for
// b and c, and exceptions for both, the result holds b with its exceptions and nothing of c.
LaunchedRules FilterSettings::activeLaunchedRules() const {
    const TextList& denied = deniedApps.get();
    LaunchedRules active;
    for (const auto& identity : launched.get().denied) {
        if (std::find(denied.begin(), denied.end(), identity) != denied.end()) active.denied.push_back(identity);
    }
    for (const auto& [identity, exceptions] : launched.get().deniedExcept) {
        // Checked against the list just built, not deniedApps: exceptions count only where a
        // launcher rule is in force.
        if (std::find(active.denied.begin(), active.denied.end(), identity) != active.denied.end()) {
            active.deniedExcept.emplace(identity, exceptions);
        }
    }
    return active;
}

FilterSettings::Snapshot FilterSettings::snapshot() const {
    // The values are matched by position. Neighbours share types, so two swapped lists or switches
    // would still compile.
    return Snapshot{listMode,    ownList,      blockList,   closedList,        deniedApps,        launched,   links,
                    checkLookups, allowServer, checkRoutes, trafficStatistics, addressStatistics, splitRoutes};
}

void FilterSettings::setEntries(TextList entries, bool closed) {
    if (closed) {
        closedList = std::move(entries);
    } else if (listMode.get() == Policy::ListMode::blocklist) {
        blockList = std::move(entries);
    } else {
        ownList = std::move(entries);
    }
}

void FilterSettings::storeDeniedApps(TextList identities) { deniedApps = std::move(identities); }

void FilterSettings::apply(const Snapshot& snapshot, bool keepFiles) {
    // Normalised here, so callers may pass any snapshot, and the comparisons below see the values
    // that will be stored.
    Snapshot wanted = snapshot.normalized();
    // Assigning the mode also marks it as chosen by the user. Skipping an equal one keeps a
    // snapshot with the mode in force from counting as a choice.
    if (wanted.listMode != listMode.get()) listMode = wanted.listMode;
    if (wanted.ownList != ownList.get()) ownList = wanted.ownList;
    if (wanted.blockList != blockList.get()) blockList = wanted.blockList;
    if (wanted.closedList != closedList.get()) closedList = wanted.closedList;
    if (wanted.deniedApps != deniedApps.get()) storeDeniedApps(wanted.deniedApps);
    if (wanted.launched != launched.get()) launched = wanted.launched;
    if (wanted.links != links.get()) links = wanted.links;
    // Covers lists that did not differ as well, so a file missing from the folder is made again.
    writeListFiles();
    // Both branches go by the links just assigned, so this must follow their assignment. Entries
    // of dropped urls go first, then loadLinkEntries() reads those of new ones. With keepFiles on,
    // a later snapshot that subscribes a dropped url again can find its entries on disk.
    if (keepFiles) {
        eraseLinkEntries(unkeptURLs(links));
    } else {
        forgetLinks(links);
    }
    loadLinkEntries();
    if (wanted.checkLookups != checkLookups.get()) checkLookups = wanted.checkLookups;
    if (wanted.allowServer != allowServer.get()) allowServer = wanted.allowServer;
    if (wanted.checkRoutes != checkRoutes.get()) checkRoutes = wanted.checkRoutes;
    if (wanted.trafficStatistics != trafficStatistics.get()) trafficStatistics = wanted.trafficStatistics;
    if (wanted.addressStatistics != addressStatistics.get()) addressStatistics = wanted.addressStatistics;
    if (wanted.splitRoutes != splitRoutes.get()) splitRoutes = wanted.splitRoutes;
    // Runs even when nothing differed. The assignments above restart the same delay, so the whole
    // snapshot still leads to one notice.
    scheduleChange();
}

std::string FilterSettings::joinedLines(const TextList& lines) {
    std::string joined;
    for (const auto& line : lines) {
        // The first line is told by its address, not its text, so equal or empty lines keep their
        // separators: an empty line followed by "a" gives "\na". Without lines the result is
        // empty.
        if (&line != &lines.front()) joined += '\n';
        joined += line;
    }
    return joined;
}

void FilterSettings::makeListsFolder() const { platform::makeFolder(folder, listsFolderMode); }

void FilterSettings::writeList(const TextList& list, std::string_view name) const {
    if (!mayWrite) return;
    // Failures leave the file as it was; the values in memory stand.
    makeListsFolder();
    // An empty list still gives a file with a line break. The next start thus finds the own list's
    // file and does not go back to the user defaults.
    platform::writeFileAtomically(folder / (std::string(name) + ".txt"), joinedLines(list) + "\n");
}

// The notice follows whether or not the file was written, since the configuration is built from
// memory.
void FilterSettings::storeList(const TextList& list, std::string_view name) {
    writeList(list, name);
    scheduleChange();
}

// Schedules no notice, unlike storeList(); apply() does that once at its end.
void FilterSettings::writeListFiles() const {
    writeList(ownList, ownSites);
    writeList(blockList, blockedSites);
    writeList(closedList, closedSites);
}

void FilterSettings::storeDefault(DefaultsValue value, std::string_view key) {
    defaults.set(key, std::move(value));
    scheduleChange();
}

void FilterSettings::saveListMode() {
    // Set before the notice is scheduled, because config() names no mode while this is off. The
    // stored key makes the next start see a chosen mode again.
    listModeChosen = true;
    // readStoredListMode() compares with this text and takes anything but "blocklist" for the
    // white list's mode, so the two must stay in step.
    storeDefault(DefaultsValue(toString(listMode.get())), "listMode");
}

void FilterSettings::keepListMode() {
    // Later calls do nothing, as the flag is never cleared.
    if (!listModeChosen) saveListMode();
}

void FilterSettings::scheduleChange() {
    // Each change starts the delay anew: edits at 0, 0.5 and 1.0 s give one notice at about 1.8 s.
    // Edits that keep coming faster than the delay keep putting it off.
    if (pending) pending->cancel();
    pending.emplace([weakSelf = std::weak_ptr<FilterSettings*>(self)] {
        if (auto settings = weakSelf.lock()) (*settings)->announceChange();
    });
    platform::DispatchQueue::main().asyncAfter(changeDelay, *pending);
}

void FilterSettings::announceChange() {
    // Cleared before the call, because an edit made inside onChange puts a new notice here.
    // Clearing afterwards would lose that one, and neither a later edit nor the destructor could
    // cancel it.
    pending.reset();
    if (onChange) onChange();
}

}  // namespace fenwarden
