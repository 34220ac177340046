/*
 * Checks the lists behind the statistics page without any widgets. A test fills the model through
 * give(), sets the sort, route, search or opened rows on it, and asks the tab for its program,
 * address or country list. Lines of the program and address lists are then turned into entries,
 * which carry the sub-list, the chevron and whether the row takes clicks. The tab reads the model
 * anew at each call, so one test can change the model and ask again. The last tests cover the
 * cache that keeps the sorted lists.
 */
#include "Fenwarden/StatisticsPage/StatisticsTab.h"

#include "StatisticsFixture.h"

namespace fenwarden::statstest {
namespace {

using Item = stats::Reached::Item;
using Addresses = std::map<std::string, RouteBytes>;

// The ids in list order, cut after count of them; the default leaves the list whole.
std::vector<std::string> ids(const std::vector<Item>& items, size_t count = SIZE_MAX) {
    std::vector<std::string> made;
    for (const auto& item : items) {
        if (made.size() == count) break;
        made.push_back(item.id);
    }
    return made;
}

class StatisticsListsTest : public StatisticsTest {
protected:
    // The addresses count only while the switch is on and their span is the chosen one, so both
    // are set before a test gives data.
    void SetUp() override {
        StatisticsTest::SetUp();
        model.addressStatistics = true;
        model.trafficAddressesSpan = "7";
    }

    // Address statistics of the week, and a day record of today with the
    // programs' totals.
    void give(std::map<std::string, Addresses> programs, std::map<std::string, RouteBytes> countries = {}) {
        TrafficReport::Addresses record;
        record.day = "7";
        record.countries = countries;
        // Summed over all addresses by route, and before the move below empties the parameter. An
        // address with 5 secure and one with 9 give their program 14 secure.
        std::map<std::string, RouteBytes> totals;
        for (const auto& [program, addresses] : programs) {
            for (const auto& [address, routes] : addresses) {
                for (const auto& [route, bytes] : routes) totals[program][route] += bytes;
            }
        }
        record.programs = std::move(programs);
        model.trafficAddresses = record;
        // The day's own totals of 1 and 1 are not the sums of its programs; the tests compare the
        // programs' amounts.
        model.traffic = {day("2026-12-16", 1, 1, totals)};
    }

    // Shown names rather than ids: /bin/alpha comes back as alpha.
    std::vector<std::string> programNames() {
        const auto list = tab.programList(tab.summary());
        std::vector<std::string> names;
        for (const auto& line : *list.entries) names.push_back(line.item.name);
        return names;
    }

    UIModel model;
    // Declared after the model it is built on, so it is also destroyed before it.
    StatisticsTab tab{model, true};
};

TEST_F(StatisticsListsTest, ReachedLeavesOutWhatCarriesNoTraffic) {
    TrafficReport::Addresses record;
    record.programs = {{"?", {{"10.0.0.9", {{"secure", 50}}}}},
                       {"/bin/a", {{"10.0.0.1", {{"secure", 1}, {"local", 7}}}, {"10.0.0.2", {{"local", 3}}}}},
                       {"/bin/idle", {{"10.0.0.2", {{"proxy", 4}}}}},
                       {"/bin/b", {{"10.0.0.1", {{"directSignIn", 2}}}}}};
    record.countries = std::map<std::string, RouteBytes>{{"DE", {{"secure", 51}, {"direct", 2}}}, {"FR", {}}};
    const stats::Reached reached(record);
    // One secure byte from /bin/a and two from /bin/b, whose directSignIn bytes count as direct.
    EXPECT_EQ(reached.addresses, (std::vector<Item>{{"10.0.0.1", 1, 2}}));
    EXPECT_EQ(reached.byProgram, (stats::Reached::Table{{"/bin/a", {{"10.0.0.1", 1, 0}}},
                                                                           {"/bin/b", {{"10.0.0.1", 0, 2}}}}));
    EXPECT_EQ(reached.byAddress, (stats::Reached::Table{
                                     {"10.0.0.1", {{"/bin/a", 1, 0}, {"/bin/b", 0, 2}}}}));
    // Countries are taken as recorded, so FR stays with zero bytes, unlike an address without
    // traffic.
    EXPECT_EQ(reached.countries, (std::vector<Item>{{"DE", 51, 2}, {"FR", 0, 0}}));
}

TEST_F(StatisticsListsTest, MainListsShowFiveOfSixOrMore) {
    // A list of five needs no toggle. From six on, five are shown until the toggle is used, while
    // a search shows all it finds and offers no toggle.
    const struct {
        size_t count;
        bool showsAll;
        std::string search;
        size_t shown;
        std::optional<std::string> toggle;
    } cases[] = {
        {5, false, "", 5, std::nullopt},
        {6, false, "", 5, "Show All (6)"},
        {6, true, "", 6, "Show Fewer"},
        {6, false, "10.1", 6, std::nullopt},  // every program matches through an address
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " " + c.search);
        std::map<std::string, Addresses> programs;
        for (size_t index = 0; index < c.count; ++index) {
            // Each program gets one address of its own, so the program list and the address list
            // are equally long and one expectation serves both.
            programs["/bin/p" + std::to_string(index)] = {{"10.1.0." + std::to_string(index), {{"secure", 10}}}};
        }
        give(programs);
        tab.showsAll = c.showsAll;
        model.trafficSearch = c.search;
        const auto programList = tab.programList(tab.summary());
        EXPECT_EQ(programList.shown, (StatisticsTab::ShownPart{c.shown, c.toggle}));
        const auto addressList = tab.addressList();
        EXPECT_EQ(addressList.shown, (StatisticsTab::ShownPart{c.shown, c.toggle}));
    }
}

TEST_F(StatisticsListsTest, SubListsShowTenOfElevenOrMore) {
    for (const size_t count : {10, 11}) {
        Addresses addresses;
        for (size_t index = 0; index < count; ++index) addresses["10.0.0." + std::to_string(index)] = {{"secure", 5}};
        give({{"/bin/a", addresses}});
        model.trafficOpened = {"/bin/a"};
        // A copy, because the list it comes from is a temporary that is gone after this statement.
        const auto line = tab.programList(tab.summary()).entries->front();
        auto entry = tab.programEntry(line);
        ASSERT_TRUE(entry.sub);
        EXPECT_EQ(entry.chevron, true);
        const std::optional<std::string> toggle =
            count == 11 ? std::optional<std::string>("Show All (11)") : std::nullopt;
        EXPECT_EQ(entry.sub->shown, (StatisticsTab::ShownPart{10, toggle}));
        // The sub-list carries its program's total over all addresses, also those not shown: 11
        // addresses of 5 bytes give 55 with ten rows visible.
        EXPECT_EQ(entry.sub->parent, int64_t(count) * 5);
        tab.toggleShowsAllOf("/bin/a");
        EXPECT_EQ(tab.programEntry(line).sub->shown.count, count);
        // Set back, because the tab is shared by both rounds and the next one expects the short
        // list again.
        tab.toggleShowsAllOf("/bin/a");
    }
}

TEST_F(StatisticsListsTest, ProgramsFoundThroughAnAddressOpenByThemselves) {
    give({{"/bin/finder", {{"search.example", {{"secure", 5}}}, {"other.example", {{"secure", 9}}}, {"*", {{"secure", 1}}}}},
          {"/bin/search", {{"mail.example", {{"direct", 3}}}, {"*", {{"direct", 1}}}}},
          {"/bin/none", {{"mail.example", {{"direct", 2}}}}}});
    // Spaces around the search and its case do not matter: this finds search.example and the
    // program search.
    model.trafficSearch = "  SEARCH ";
    const auto list = tab.programList(tab.summary());
    ASSERT_EQ(list.entries->size(), 2u);
    const auto& byAddress = (*list.entries)[0];  // 15 bytes before 4
    EXPECT_EQ(byAddress.item.name, "finder");
    // Found through an address alone, the program is held open: no chevron, no clicks, and a
    // sub-list with just the matching address, not other.example or "*".
    const auto forced = tab.programEntry(byAddress);
    EXPECT_TRUE(forced.opened);
    EXPECT_EQ(forced.chevron, std::nullopt);
    EXPECT_FALSE(forced.takesClicks);
    EXPECT_EQ(ids(*forced.sub->items), std::vector<std::string>{"search.example"});

    // Found by its own name, the program stays closed until toggled, and then lists all its
    // addresses, as the search has already been met by the name.
    const auto byName = tab.programEntry((*list.entries)[1]);
    EXPECT_FALSE(byName.opened);
    EXPECT_EQ(byName.chevron, false);
    EXPECT_TRUE(byName.takesClicks);
    tab.toggleOpened("/bin/search");
    EXPECT_EQ(ids(*tab.programEntry((*list.entries)[1]).sub->items), (std::vector<std::string>{"mail.example", "*"}));

    // The address list goes by the addresses themselves: mail.example stays out although the
    // program search, which reached it, was found by name.
    EXPECT_EQ(ids(*tab.addressList().entries), std::vector<std::string>{"search.example"}) << "no \"*\" while searching";
}

TEST_F(StatisticsListsTest, OrderOfItems) {
    give({{"/bin/a", {{"*", {{"secure", 100}}}, {"b.example", {{"secure", 5}}}, {"a.example", {{"secure", 5}}},
                      {"item 10", {{"direct", 50}}}, {"item 2", {{"direct", 1}}}}},
          {"/bin/z", {{"c.example", {{"direct", 7}}}}}});
    // The item "*" comes last in either order, even with the largest amount, yet still sets the
    // scale: most is 100 while "item 10" leads with 50. Equal amounts fall back to the name, so
    // a.example precedes b.example. Numbers in names compare by value, which puts "item 2" before
    // "item 10". A route drops items that have no bytes on it.
    const struct {
        TrafficSort sort;
        std::optional<TrafficRoute> route;
        std::vector<std::string> addresses;
        int64_t most;
    } cases[] = {
        {TrafficSort::traffic, std::nullopt, {"item 10", "c.example", "a.example", "b.example", "item 2", "*"}, 100},
        {TrafficSort::name, std::nullopt, {"a.example", "b.example", "c.example", "item 2", "item 10", "*"}, 100},
        {TrafficSort::traffic, TrafficRoute::direct, {"item 10", "c.example", "item 2"}, 50},
        {TrafficSort::name, TrafficRoute::secure, {"a.example", "b.example", "*"}, 100},
    };
    for (const auto& c : cases) {
        model.trafficSort = c.sort;
        model.trafficRoute = c.route;
        const auto list = tab.addressList();
        EXPECT_EQ(ids(*list.entries), c.addresses);
        EXPECT_EQ(list.most, c.most);
    }
    model.trafficRoute = TrafficRoute::direct;
    model.trafficSort = TrafficSort::traffic;
    const auto programs = tab.programList(tab.summary());
    ASSERT_EQ(programs.entries->size(), 2u);
    // With the direct route chosen, amounts count direct bytes alone: 50 + 1 for /bin/a, without
    // its 110 secure bytes.
    EXPECT_EQ((*programs.entries)[0].amount, 51);
    EXPECT_EQ((*programs.entries)[1].amount, 7);
    EXPECT_EQ(programs.most, 51);
}

TEST_F(StatisticsListsTest, ProgramsOfEqualTrafficByName) {
    give({{"/bin/Zeta", {{"x", {{"secure", 4}}}}}, {"/bin/alpha", {{"x", {{"secure", 4}}}}},
          {"/bin/beta 10", {{"x", {{"secure", 4}}}}}, {"/bin/beta 9", {{"x", {{"secure", 4}}}}},
          {"/bin/big", {{"x", {{"direct", 1}}}}}});
    // Plain byte order would put Zeta first and "beta 10" before "beta 9"; the names compare
    // without case and with numbers by value. The program big has 1 byte against 4 and comes last
    // until names decide.
    EXPECT_EQ(programNames(), (std::vector<std::string>{"alpha", "beta 9", "beta 10", "Zeta", "big"}));
    model.trafficSort = TrafficSort::name;
    EXPECT_EQ(programNames(), (std::vector<std::string>{"alpha", "beta 9", "beta 10", "big", "Zeta"}));
    // Opened rows are kept by id in one set, for addresses as well as programs.
    model.trafficOpened = {"x"};
    const auto address = tab.addressEntry(tab.addressList().entries->front());
    EXPECT_EQ(ids(*address.sub->items),
              (std::vector<std::string>{"/bin/alpha", "/bin/beta 9", "/bin/beta 10", "/bin/big", "/bin/Zeta"}));
    // Four programs with 4 bytes and one with 1 make 17.
    EXPECT_EQ(address.sub->parent, 17);
}

TEST_F(StatisticsListsTest, EmptyTexts) {
    give({{"/bin/a", {{"a.example", {{"secure", 5}}}}}}, {{"DE", {{"secure", 5}}}});
    // No text means that the list has entries. Under a route without traffic the program list says
    // something else than the other two, while an unmatched search reads the same in all three.
    const struct {
        const char* name;
        std::optional<TrafficRoute> route;
        std::string search;
        std::optional<std::string> programs, addresses, countries;
    } cases[] = {
        {"all there", std::nullopt, "", std::nullopt, std::nullopt, std::nullopt},
        {"no direct traffic", TrafficRoute::direct, "", "Nothing found.", "No data for the chosen period.",
         "No data for the chosen period."},
        {"nothing matches", std::nullopt, "zzz", "Nothing found.", "Nothing found.", "Nothing found."},
        {"a country by name", std::nullopt, "germ", "Nothing found.", "Nothing found.", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model.trafficRoute = c.route;
        model.trafficSearch = c.search;
        EXPECT_EQ(tab.programList(tab.summary()).emptyText, c.programs);
        EXPECT_EQ(tab.addressList().emptyText, c.addresses);
        EXPECT_EQ(tab.countryList().emptyText, c.countries);
    }
}

TEST_F(StatisticsListsTest, AddressesOfAnotherSpanOrSwitchedOffShowNothing) {
    give({{"/bin/a", {{"a.example", {{"secure", 5}}}}}});
    EXPECT_EQ(tab.addressList().entries->size(), 1u);
    // Addresses that belong to a span other than the chosen one count as absent, so data of an
    // earlier choice is not shown under the new one.
    model.trafficAddressesSpan = "30";
    EXPECT_EQ(tab.addressList().emptyText, "No data for the chosen period.");
    model.trafficAddressesSpan = "7";
    model.addressStatistics = false;
    // With address statistics off, the program is still listed from the day record, but its row
    // has nothing to open.
    const auto line = tab.programList(tab.summary()).entries->front();
    const auto entry = tab.programEntry(line);
    EXPECT_EQ(entry.chevron, std::nullopt);
    EXPECT_FALSE(entry.takesClicks);
}

TEST_F(StatisticsListsTest, TheCacheFlushesWholeAndGivesTheSameLists) {
    Addresses addresses;
    // Bytes fall from 3 to 1 as the index rises, which fixes the order checked below.
    for (int index = 0; index < 3; ++index) addresses["10.0.0." + std::to_string(index)] = {{"secure", 3 - index}};
    std::map<std::string, Addresses> programs;
    for (int index = 0; index < 65; ++index) programs["/opt/p" + std::to_string(index)] = addresses;
    give(programs);
    std::vector<std::string> opened;
    for (const auto& [key, reached] : programs) opened.push_back(key);
    model.trafficOpened = std::set<std::string>(opened.begin(), opened.end());
    const auto shown = tab.programList(tab.summary());
    std::vector<std::vector<std::string>> first;
    // Each opened program asks the cache for a list under its own key, 65 in all, which takes the
    // cache past its limit.
    for (const auto& line : *shown.entries) first.push_back(ids(*tab.programEntry(line).sub->items));
    EXPECT_LT(tab.cache.lists.size(), StatisticsCache::keyLimit) << "the 65th list flushed the first 64";
    for (size_t index = 0; index < shown.entries->size(); ++index) {
        // Some of these lists were dropped by the flush and are built again; they must come out
        // the same as the first time.
        EXPECT_EQ(ids(*tab.programEntry((*shown.entries)[index]).sub->items), first[index]);
    }
    EXPECT_EQ(first.front(), (std::vector<std::string>{"10.0.0.0", "10.0.0.1", "10.0.0.2"}));

    const int64_t version = model.trafficAddressesVersion;
    // Assigning the very same value still raises the version, which counts assignments and not
    // differences.
    model.trafficAddresses = model.trafficAddresses.get();
    EXPECT_EQ(model.trafficAddressesVersion, version + 1);
    // Called for its effect on the cache: this is where the new version is noticed, the old lists
    // go and the one asked for is stored.
    tab.addressList();
    EXPECT_EQ(tab.cache.version, version + 1);
    EXPECT_EQ(tab.cache.lists.size(), 1u) << "a new version empties the lists";
}

TEST_F(StatisticsListsTest, KeysWithSpacesNameTheirOwnLists) {
    give({{"/opt/My App", {{"a.example", {{"secure", 5}}}}}, {"/opt/My", {{"b.example", {{"secure", 5}}}}}});
    model.trafficOpened = {"/opt/My App", "/opt/My"};
    const auto list = tab.programList(tab.summary());
    for (const auto& line : *list.entries) {
        const auto sub = tab.programEntry(line).sub;
        EXPECT_EQ(ids(*sub->items),
                  std::vector<std::string>{line.program.id == "/opt/My" ? "b.example" : "a.example"});
    }
    // The word App belongs to the program in one key and to the search in the other. The fields
    // are compared one by one, so the two keys differ; if they were equal, one program's list
    // could be shown for the other.
    StatisticsCache::ListKey spaced{StatisticsCache::ListKey::Kind::addressesOfProgram, "/opt/My App", std::nullopt,
                                    TrafficSort::traffic, ""};
    StatisticsCache::ListKey searched{StatisticsCache::ListKey::Kind::addressesOfProgram, "/opt/My", std::nullopt,
                                      TrafficSort::traffic, "App"};
    EXPECT_NE(spaced, searched);
}

}  // namespace
}  // namespace fenwarden::statstest
