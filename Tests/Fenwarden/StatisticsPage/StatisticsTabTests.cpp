/*
 * Checks the decisions behind the statistics page without any widget. The tab holds on to the
 * model it is built with and works out spans, totals, notes and states from it when asked, so a
 * test writes model fields and calls the tab directly, with nothing to settle. Control also goes
 * the other way: toggling a selection and the reset methods write to the model. The cases run on
 * one tab after another, so each sets all the fields its result depends on.
 */
#include "Fenwarden/StatisticsPage/StatisticsTab.h"

#include "StatisticsFixture.h"

namespace fenwarden::statstest {
namespace {

class StatisticsTabTest : public StatisticsTest {
protected:
    // Has to stay declared before the tab, which is constructed from it; members are initialised
    // in order of declaration.
    UIModel model;
    StatisticsTab tab{model, true};
};

// A span key is a day count, "12m" for the year, or the key of the selected bucket. The same kind
// of date is cut to the bucket's unit: 14 December in the week gives "2026-12-14", 1 March in the
// year gives "2026-03".
TEST_F(StatisticsTabTest, Spans) {
    const struct {
        TrafficPeriod period;
        std::optional<Date> selected;
        std::string span;
    } cases[] = {
        {TrafficPeriod::today, std::nullopt, "1"},
        {TrafficPeriod::today, localDate(2026, 12, 14, 0), "1"},  // no selection in the hourly view
        {TrafficPeriod::week, std::nullopt, "7"},
        {TrafficPeriod::month, std::nullopt, "30"},
        {TrafficPeriod::year, std::nullopt, "12m"},
        {TrafficPeriod::week, localDate(2026, 12, 14, 0), "2026-12-14"},
        {TrafficPeriod::month, localDate(2026, 11, 20, 0), "2026-11-20"},
        {TrafficPeriod::year, localDate(2026, 3, 1, 0), "2026-03"},
    };
    for (const auto& c : cases) {
        model.trafficPeriod = c.period;
        model.trafficSelected = c.selected;
        EXPECT_EQ(tab.span().key(), c.span);
        EXPECT_EQ(tab.selection().has_value(), c.selected && c.period != TrafficPeriod::today);
    }
    model.trafficPeriod = TrafficPeriod::week;
    model.trafficSelected = std::nullopt;
    model.addressStatistics = true;
    // The identity starts with the period and the span key, so a change of either makes a
    // different feed.
    EXPECT_EQ(tab.feedState().identity, "week 7 true true");
}

TEST_F(StatisticsTabTest, TotalsAndSelectionTitles) {
    model.traffic = {day("2026-12-16", 30, 10)};
    // Shares are taken of both routes together: 30 of 30 + 10 is 75%. The first card has no route
    // and names the time span instead of a share.
    const auto totals = tab.totals(tab.summary());
    EXPECT_EQ(totals[0], (stats::Total{"Total", std::nullopt, 40, "in 7 days"}));
    EXPECT_EQ(totals[1], (stats::Total{"Through the secure connection", TrafficRoute::secure, 30, "75% of the traffic"}));
    EXPECT_EQ(totals[2], (stats::Total{"Directly", TrafficRoute::direct, 10, "25% of the traffic"}));

    model.trafficSelected = localDate(2026, 12, 16, 0);
    EXPECT_EQ(tab.totals(tab.summary())[0].detail, "in December 16");
    // In the year view a bucket is a month, so the day is dropped from the title. The year is
    // named only when it isn't the current one, as for December 2025.
    model.trafficPeriod = TrafficPeriod::year;
    EXPECT_EQ(tab.selectionTitle(localDate(2026, 3, 1, 0)), "in March");
    EXPECT_EQ(tab.selectionTitle(localDate(2025, 12, 1, 0)), "in December 2025");
}

// "autoConfig" wins over a proxy elsewhere. It must match in full: "autoConf" and "unseen" are
// passed over, and the note then depends on the second flag alone.
TEST_F(StatisticsTabTest, ProxyNotePrecedence) {
    const std::string automatic = "Traffic through a proxy server set by a file of automatic setup isn't counted.";
    const std::string elsewhere = "Traffic through a proxy server on another device isn't counted.";
    const struct {
        std::optional<std::string> unchecked;
        bool elsewhere;
        std::optional<std::string> note;
    } cases[] = {
        {std::nullopt, false, std::nullopt},
        {"autoConfig", false, automatic},
        {"autoConfig", true, automatic},
        {"autoConf", true, elsewhere},
        {"unseen", true, elsewhere},
        {"unseen", false, std::nullopt},
    };
    for (const auto& c : cases) {
        model.proxyUnchecked = c.unchecked;
        model.proxyElsewhere = c.elsewhere;
        EXPECT_EQ(tab.proxyNote(), c.note) << c.unchecked.value_or("none") << " " << c.elsewhere;
    }
}

// Recording decides first, whatever records exist. With recording off, day or month records alone
// are enough for paused instead of off, while `hasData` ignores recording altogether.
TEST_F(StatisticsTabTest, DisplayStates) {
    using State = StatisticsTab::DisplayState;
    const struct {
        bool recording;
        bool days;
        bool months;
        State state;
    } cases[] = {
        {false, false, false, State::off},
        {false, true, false, State::paused},
        {false, false, true, State::paused},
        {true, false, false, State::recording},
        {true, true, true, State::recording},
    };
    for (const auto& c : cases) {
        model.trafficStatistics = c.recording;
        model.traffic = c.days ? std::vector<Day>{day("2026-12-16", 1, 1)} : std::vector<Day>{};
        model.trafficMonths = c.months ? std::vector<Day>{day("2026-12", 1, 1)} : std::vector<Day>{};
        EXPECT_EQ(tab.displayState(), c.state);
        EXPECT_EQ(tab.hasData(), c.days || c.months);
    }
}

// The four flags tell what is left after a reset. Each one collapses the main list; only the
// period change drops the selection, and only the change of effective list also closes the opened
// programs and the lists expanded within them.
TEST_F(StatisticsTabTest, Resets) {
    const struct {
        const char* change;
        void (StatisticsTab::*reset)();
        bool showsAll;
        bool showsAllOf;
        bool opened;
        bool selected;
    } cases[] = {
        {"period", &StatisticsTab::periodChanged, false, true, true, false},
        {"selection", &StatisticsTab::selectionChanged, false, true, true, true},
        {"route", &StatisticsTab::routeChanged, false, true, true, true},
        {"effective list", &StatisticsTab::effectiveListChanged, false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        // Filled anew for every case, since the reset before has cleared part of it and a kept
        // value could not be told from one already gone.
        tab.showsAll = true;
        tab.showsAllOf = {"/bin/a"};
        model.trafficOpened = {"/bin/a"};
        model.trafficSelected = localDate(2026, 12, 14, 0);
        (tab.*c.reset)();
        EXPECT_EQ(tab.showsAll, c.showsAll);
        EXPECT_EQ(!tab.showsAllOf.empty(), c.showsAllOf);
        EXPECT_EQ(!model.trafficOpened.get().empty(), c.opened);
        EXPECT_EQ(model.trafficSelected.get().has_value(), c.selected);
    }
}

TEST_F(StatisticsTabTest, ToggleSelectionAndEffectiveList) {
    const Date start = localDate(2026, 12, 14, 0);
    tab.toggleSelection(start);
    EXPECT_EQ(model.trafficSelected.get(), start);
    tab.toggleSelection(start);
    EXPECT_EQ(model.trafficSelected.get(), std::nullopt);

    // Countries need address statistics, so programs stand in for them. The choice in the model
    // isn't overwritten: once the setting is on, countries return without being chosen again.
    model.trafficList = TrafficList::countries;
    EXPECT_EQ(tab.effectiveList(), TrafficList::programs);
    model.addressStatistics = true;
    EXPECT_EQ(tab.effectiveList(), TrafficList::countries);
}

}  // namespace
}  // namespace fenwarden::statstest
