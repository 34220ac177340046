// The statistics page's lists: what each holds, in which order, how much of
// it shows and which rows open.

#include <algorithm>

#include "Fenwarden/Core/AppNames.h"
#include "Fenwarden/Core/CountryNames.h"
#include "Fenwarden/StatisticsPage/StatisticsTab.h"
#include "Platform/Text/Collation.h"
#include "Platform/Text/Numbers.h"
#include "Platform/Text/Text.h"

namespace fenwarden {

namespace {

using Item = stats::Reached::Item;
using Key = StatisticsCache::ListKey;

// Up to 5 entries show whole; 6 show as 5 with the text for showing all 6, until the list is
// expanded.
constexpr size_t mainRows = 5;
constexpr size_t subRows = 10;
// The id of the collected rest: sortItems puts it last, and a search of the addresses never
// matches it.
constexpr std::string_view others = "*";

std::string showAll(size_t count) {
    return localizedFormat("Show All (%lld)", platform::text::formatInteger(int64_t(count), appLanguage()));
}

bool contains(std::string_view text, std::string_view search) {
    return platform::text::containsIgnoringCase(text, search, appLanguage());
}

// Starts at 1, so the bar scale can be divided by even when the list is empty.
int64_t mostOf(const std::vector<Item>& items, std::optional<TrafficRoute> route) {
    int64_t most = 1;
    for (const auto& item : items) most = std::max(most, item.amount(route));
    return most;
}

// Filters on the chosen route, not on the sum: an item with 0 secure and 500 direct bytes is
// dropped on the secure route and kept on the other two choices. Keeps the order of its input.
std::vector<Item> withTraffic(const std::vector<Item>& items, std::optional<TrafficRoute> route) {
    std::vector<Item> kept;
    kept.reserve(items.size());
    for (const auto& item : items) {
        if (item.amount(route) > 0) kept.push_back(item);
    }
    return kept;
}

}  // namespace

std::string programName(const std::string& key) { return AppNames::found(key).name; }

// Trimmed, so a search of spaces alone counts as no search.
std::string StatisticsTab::search() const {
    return std::string(platform::text::trimWhitespace(model.trafficSearch.get()));
}

// A search shows its matches whole and offers no text to switch, whatever showsAll says.
StatisticsTab::ShownPart StatisticsTab::mainShownPart(size_t count) const {
    if (!search().empty() || count <= mainRows) return {count, std::nullopt};
    if (showsAll) return {count, platform::localized("Show Fewer")};
    return {mainRows, showAll(count)};
}

// Unlike the main list this ignores the search: 12 entries are cut to 10 unless the row is in
// showsAllOf.
StatisticsTab::ShownPart StatisticsTab::subShownPart(const std::string& row, size_t count) const {
    if (count <= subRows) return {count, std::nullopt};
    if (showsAllOf.contains(row)) return {count, platform::localized("Show Fewer")};
    return {subRows, showAll(count)};
}

// Tells a search without matches from a span without traffic. The passed count was taken before
// the search, so it is above 0 when entries existed and were narrowed away.
std::optional<std::string> StatisticsTab::itemListEmptyText(const StatisticsCache::List& list) const {
    if (!list.items.empty()) return std::nullopt;
    if (!search().empty() || list.passed > 0) return platform::localized("Nothing found.");
    return noTrafficText();
}

// The returned pointer points at the items but shares ownership of the whole list, so the rows
// stay valid after the cache flushes it. The parent is the amount of the opened row.
StatisticsTab::SubList StatisticsTab::subList(const std::string& row, std::shared_ptr<const StatisticsCache::List> list,
                                              int64_t parent) const {
    const size_t count = list->items.size();
    return {std::shared_ptr<const std::vector<Item>>(list, &list->items), parent, subShownPart(row, count)};
}

// The test compares places, not contents: a list is stored only if reached() hands out the cache's
// own statistics.
std::shared_ptr<const StatisticsCache::List> StatisticsTab::cachedList(const StatisticsCache::ListKey& key,
                                                                      const std::function<StatisticsCache::List()>& make) {
    // Lists made while the page shows no address statistics are not the
    // cache's: they would outlive the statistics they were made from.
    if (&reached() != &cache.reachedNow) return std::make_shared<const StatisticsCache::List>(make());
    return cache.list(key, make);
}

std::vector<Item> StatisticsTab::subItems(const std::string& key, const stats::Reached::Table& table,
                                          std::optional<TrafficRoute> route) {
    // Looks the key up without inserting it, so an unknown row gives an empty list and leaves the
    // table as it is.
    const auto found = table.find(key);
    return found == table.end() ? std::vector<Item>{} : withTraffic(found->second, route);
}

std::vector<Item> StatisticsTab::programsOfAddress(const std::string& address, std::optional<TrafficRoute> route) {
    const auto& byAddress = reached().byAddress;
    const auto found = byAddress.find(address);
    if (found == byAddress.end()) return {};
    std::vector<Item> programs = found->second;
    // Sorts by the shown program name, not by the key. Filtering afterwards keeps that order.
    sortItems(programs, model.trafficSort.get() == TrafficSort::name, route, programName);
    return withTraffic(programs, route);
}

// Sorts by way of entries that carry their amount and name, so each name is looked up once per
// item and not in every comparison. Without a name function the id itself is compared.
void StatisticsTab::sortItems(std::vector<Item>& items, bool byName, std::optional<TrafficRoute> route,
                              const std::function<std::string(const std::string&)>& name,
                              std::string_view language) {
    struct Entry {
        Item item;
        bool others;
        int64_t amount;
        std::string name;  // when not named by the id

        const std::string& shownName(bool byID) const { return byID ? item.id : name; }
    };
    const bool byID = !name;
    std::vector<Entry> entries;
    entries.reserve(items.size());
    for (auto& item : items) {
        // These three are read before the item is moved into its entry, which leaves its id
        // unspecified.
        const bool isOthers = item.id == others;
        const int64_t amount = item.amount(route);
        std::string itemName = byID ? std::string() : name(item.id);
        entries.push_back({std::move(item), isOthers, amount, std::move(itemName)});
    }
    const platform::text::Collation collation(language);
    std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
        // The rest entry goes last in both orders, even when its amount is the largest.
        if (a.others != b.others) return b.others;
        // By traffic the larger amount comes first, and equal amounts fall through to the name:
        // 900 b, 300 a, 300 c.
        if (!byName && a.amount != b.amount) return a.amount > b.amount;
        return collation.less(a.shownName(byID), b.shownName(byID));
    });
    items.clear();
    for (auto& entry : entries) items.push_back(std::move(entry.item));
}

// The amounts already follow the route, and there is no rule for a rest entry here.
void StatisticsTab::sortPrograms(std::vector<ShownProgram>& programs, bool byName, std::string_view language) {
    const platform::text::Collation collation(language);
    std::stable_sort(programs.begin(), programs.end(), [&](const ShownProgram& a, const ShownProgram& b) {
        if (!byName && a.amount != b.amount) return a.amount > b.amount;
        return collation.less(a.item.name, b.item.name);
    });
}

// Filters the summary's programs by route, then by search. A program stays if its name matches or
// if one of the addresses it reached on this route does; programEntry later opens the latter kind
// by itself.
StatisticsTab::MainList<StatisticsTab::ShownProgram> StatisticsTab::programList(const stats::Summary& summary) {
    const auto route = model.trafficRoute.get();
    const std::string q = search();
    const auto& byProgram = reached().byProgram;
    std::vector<ShownProgram> shownPrograms;
    int64_t most = 1;
    for (const auto& program : summary.programs) {
        const int64_t amount = stats::amountOn(route, program.secure, program.direct);
        if (amount <= 0) continue;
        // Taken before the search, so the bars keep their scale while typing: with programs of 900
        // and 300, a search that leaves only the second still measures it against 900.
        most = std::max(most, amount);
        ShownProgram line{program, ProgramItem{programName(program.id), program.id, AppNames::path(program.id)}, amount};
        // The addresses are gone through only when the name does not match.
        if (!q.empty() && !contains(line.item.name, q)) {
            const auto addresses = subItems(program.id, byProgram, route);
            const bool viaAddress = std::any_of(addresses.begin(), addresses.end(), [&](const Item& item) {
                return item.id != others && contains(item.id, q);
            });
            if (!viaAddress) continue;
        }
        shownPrograms.push_back(std::move(line));
    }
    sortPrograms(shownPrograms, model.trafficSort.get() == TrafficSort::name);
    MainList<ShownProgram> list;
    list.most = most;
    list.shown = mainShownPart(shownPrograms.size());
    if (shownPrograms.empty()) list.emptyText = platform::localized("Nothing found.");
    // Comes last, because the move empties the vector whose size and emptiness are read above.
    list.entries = std::make_shared<const std::vector<ShownProgram>>(std::move(shownPrograms));
    return list;
}

StatisticsTab::ProgramEntry StatisticsTab::programEntry(const ShownProgram& shown) {
    const auto route = model.trafficRoute.get();
    const std::string q = search();
    const std::string& key = shown.program.id;
    const auto& byProgram = reached().byProgram;
    const auto reachedByProgram = byProgram.find(key);
    // Only traffic on the current route counts, so a row can lose its chevron when the filter
    // changes.
    const bool hasItems = reachedByProgram != byProgram.end() &&
                          std::any_of(reachedByProgram->second.begin(), reachedByProgram->second.end(),
                                      [&](const Item& item) { return item.amount(route) > 0; });
    ProgramEntry entry;
    // Such a program is listed only for a matching address, so it is opened to show the match. It
    // gets no chevron and takes no clicks, and the stored opened set is left alone.
    const bool forced = !q.empty() && !contains(shown.item.name, q);
    if (forced) {
        entry.opened = true;
    } else {
        entry.opened = model.trafficOpened.get().contains(key);
        if (hasItems) entry.chevron = entry.opened;
        entry.takesClicks = hasItems;
    }
    if (!entry.opened) return entry;
    const TrafficSort sort = model.trafficSort.get();
    // The search is part of the key only when it narrows the list; otherwise the same stored list
    // serves every search that matches the program's name.
    const auto list = cachedList(Key{Key::Kind::addressesOfProgram, key, route, sort, forced ? q : ""}, [&] {
        StatisticsCache::List made;
        made.items = subItems(key, byProgram, route);
        made.passed = made.items.size();
        if (forced) {
            std::erase_if(made.items, [&](const Item& item) { return item.id == others || !contains(item.id, q); });
        }
        sortItems(made.items, sort == TrafficSort::name, route, nullptr);
        return made;
    });
    entry.sub = subList(key, list, shown.amount);
    return entry;
}

// The order inside the maker matters: the passed count and the scale come from the entries before
// the search narrows them. With 40 addresses and 2 matches, passed is 40 and the bars are still
// measured against the largest of the 40.
StatisticsTab::MainList<Item> StatisticsTab::addressList() {
    const auto route = model.trafficRoute.get();
    const TrafficSort sort = model.trafficSort.get();
    const std::string q = search();
    const auto& addresses = reached().addresses;
    const auto list = cachedList(Key{Key::Kind::addresses, {}, route, sort, q}, [&] {
        StatisticsCache::List made;
        made.items = withTraffic(addresses, route);
        made.passed = made.items.size();
        made.most = mostOf(made.items, route);
        if (!q.empty()) {
            std::erase_if(made.items, [&](const Item& item) { return item.id == others || !contains(item.id, q); });
        }
        sortItems(made.items, sort == TrafficSort::name, route, nullptr);
        return made;
    });
    MainList<Item> shownList;
    // Shares ownership with the stored list instead of copying its items.
    shownList.entries = std::shared_ptr<const std::vector<Item>>(list, &list->items);
    shownList.most = list->most;
    shownList.shown = mainShownPart(list->items.size());
    shownList.emptyText = itemListEmptyText(*list);
    return shownList;
}

// Uses the same opened set as the programs, here keyed by the address.
StatisticsTab::AddressEntry StatisticsTab::addressEntry(const Item& item) {
    AddressEntry entry;
    entry.opened = model.trafficOpened.get().contains(item.id);
    if (!entry.opened) return entry;
    const auto route = model.trafficRoute.get();
    // The search is left out of the key, since the programs of an address are not narrowed by it.
    const auto list = cachedList(Key{Key::Kind::programsOfAddress, item.id, route, model.trafficSort.get(), {}}, [&] {
        StatisticsCache::List made;
        made.items = programsOfAddress(item.id, route);
        return made;
    });
    entry.sub = subList(item.id, list, item.amount(route));
    return entry;
}

// Made anew on each call and not kept in the cache. Search and order go by the country's name in
// the app language, not by the bare code.
StatisticsTab::MainList<Item> StatisticsTab::countryList() {
    const auto route = model.trafficRoute.get();
    const std::string q = search();
    const std::string language = appLanguage();
    StatisticsCache::List made;
    made.items = withTraffic(reached().countries, route);
    made.passed = made.items.size();
    made.most = mostOf(made.items, route);
    if (!q.empty()) {
        std::erase_if(made.items, [&](const Item& item) { return !countryMatches(item.id, q, language); });
    }
    sortItems(made.items, model.trafficSort.get() == TrafficSort::name, route,
              [&](const std::string& code) { return countryName(code, language); });
    MainList<Item> shownList;
    shownList.most = made.most;
    // The count and the empty text are read before the items are moved out below.
    shownList.shown = mainShownPart(made.items.size());
    shownList.emptyText = itemListEmptyText(made);
    shownList.entries = std::make_shared<const std::vector<Item>>(std::move(made.items));
    return shownList;
}

// Works on a copy and assigns it back, so the model sees one change. The erase tells whether the
// key was there; if not, it is added.
void StatisticsTab::toggleOpened(const std::string& key) {
    auto opened = model.trafficOpened.get();
    if (!opened.erase(key)) opened.insert(key);
    model.trafficOpened = std::move(opened);
}

// Kept in the tab itself and not in the model, apart from whether the row is opened.
void StatisticsTab::toggleShowsAllOf(const std::string& key) {
    if (!showsAllOf.erase(key)) showsAllOf.insert(key);
}

}  // namespace fenwarden
