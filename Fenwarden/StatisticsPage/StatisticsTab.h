#pragma once

// The statistics page's logic, apart from its drawing: what it shows in
// which state, its span and totals, what its lists hold and in which order,
// which rows open, and what its buttons and clicks change. The views read
// it and call its actions; it reads and writes the UI model, and reaches
// the bridge through `UIModel.actions`. Main thread only.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Fenwarden/Core/ProgramItem.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/StatisticsPage/Reached.h"
#include "Fenwarden/StatisticsPage/StatisticsCache.h"
#include "Fenwarden/StatisticsPage/StatisticsFeed.h"
#include "Fenwarden/StatisticsPage/Summary.h"

namespace fenwarden {

class StatisticsTab {
public:
    enum class DisplayState {
        off,        // recording off and no data: the invitation to turn it on
        paused,     // recording off, the data collected earlier shown
        recording,  // recording on
    };

    // One line of the program list.
    struct ShownProgram {
        stats::Summary::Program program{};
        ProgramItem item{};
        int64_t amount = 0;  // on the route filter

        bool operator==(const ShownProgram&) const = default;
    };

    // How much of a list shows, and the button that shows more or fewer.
    struct ShownPart {
        size_t count = 0;
        std::optional<std::string> toggle{};  // "Show All (6)" or "Show Fewer"

        bool operator==(const ShownPart&) const = default;
    };

    // A main list: its sorted entries after the search, how many show, and
    // the text shown instead of rows when it is empty.
    template <typename Entry>
    struct MainList {
        std::shared_ptr<const std::vector<Entry>> entries{};
        int64_t most = 1;
        ShownPart shown{};
        std::optional<std::string> emptyText{};
    };

    // The rows under an opened row.
    struct SubList {
        std::shared_ptr<const std::vector<stats::Reached::Item>> items{};
        int64_t parent = 0;  // the opened row's amount
        ShownPart shown{};
    };

    struct ProgramEntry {
        // None: no chevron (nothing to open, or open because of the search).
        std::optional<bool> chevron{};
        bool opened = false;
        bool takesClicks = false;
        std::optional<SubList> sub{};  // while opened
    };

    struct AddressEntry {
        bool opened = false;
        std::optional<SubList> sub{};
    };

    StatisticsTab(UIModel& model, bool shown) : model(model), shown(shown) {}

    // The page and its state.
    bool hasData() const;
    DisplayState displayState() const;
    std::optional<platform::Date> selection() const;
    TrafficReport::Span span() const;
    // The list shown: the chosen one while address statistics are on.
    TrafficList effectiveList() const;
    stats::Summary summary() const;
    // A period without traffic has no figures while the daemon did not
    // answer: its traffic is not known to be none.
    std::array<stats::Total, 3> totals(const stats::Summary& summary) const;
    // What a chart or list of the period without traffic says instead.
    std::string noTrafficText() const;
    std::string selectionTitle(platform::Date date) const;
    std::optional<std::string> proxyNote() const;
    // The grouped address statistics, empty unless they are on and the
    // model's record belongs to the page's span.
    const stats::Reached& reached();
    // What the feed follows; its identity is "<period> <span> <addresses> <shown>" ("week 7 true true").
    StatisticsFeed::State feedState() const;

    // Actions.
    void toggleSelection(platform::Date start);
    void clearStatistics();
    void toggleOpened(const std::string& key);
    void toggleShowsAll();
    void toggleShowsAllOf(const std::string& key);

    // Resets that follow changes of the model.
    void periodChanged();
    void selectionChanged();
    void routeChanged();
    void effectiveListChanged();

    // The lists.
    MainList<ShownProgram> programList(const stats::Summary& summary);
    ProgramEntry programEntry(const ShownProgram& shown);
    MainList<stats::Reached::Item> addressList();
    AddressEntry addressEntry(const stats::Reached::Item& item);
    MainList<stats::Reached::Item> countryList();

    // A key's list in `table`, keeping the items with traffic on the route.
    static std::vector<stats::Reached::Item> subItems(const std::string& key, const stats::Reached::Table& table,
                                                      std::optional<TrafficRoute> route);
    std::vector<stats::Reached::Item> programsOfAddress(const std::string& address, std::optional<TrafficRoute> route);
    // "*" last; then, unless by name, the larger amount first; then by name
    // in the language's order. Stable. Without `name` an item is named by
    // its id.
    static void sortItems(std::vector<stats::Reached::Item>& items, bool byName, std::optional<TrafficRoute> route,
                          const std::function<std::string(const std::string&)>& name,
                          std::string_view language = appLanguage());
    static void sortPrograms(std::vector<ShownProgram>& programs, bool byName,
                             std::string_view language = appLanguage());

    UIModel& model;
    bool shown;
    bool showsAll = false;
    std::set<std::string> showsAllOf{};
    StatisticsCache cache{};

private:
    std::string search() const;
    ShownPart mainShownPart(size_t count) const;
    ShownPart subShownPart(const std::string& row, size_t count) const;
    std::optional<std::string> itemListEmptyText(const StatisticsCache::List& list) const;
    std::shared_ptr<const StatisticsCache::List> cachedList(const StatisticsCache::ListKey& key,
                                                            const std::function<StatisticsCache::List()>& make);
    SubList subList(const std::string& row, std::shared_ptr<const StatisticsCache::List> list, int64_t parent) const;
};

// The name a program key shows by.
std::string programName(const std::string& key);

}  // namespace fenwarden
