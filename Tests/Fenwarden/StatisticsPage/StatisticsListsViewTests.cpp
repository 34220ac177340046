/*
 * Checks the lists as built on the page, by clicking rows, toggles and menus and then reading the
 * model and the visible rows. A test gives data, opens the page and looks rows up by id; after
 * changing the model directly it lets time settle before it looks again. The last test makes sure
 * that a very long list builds widgets just for the part in view.
 */
#include <QKeyEvent>
#include <QMenu>

#include "Fenwarden/Controls/Views/SearchField.h"
#include "Fenwarden/Controls/Views/SegmentedPicker.h"

#include "StatisticsPageFixture.h"

namespace fenwarden::statstest {
namespace {

using Kind = StatisticsRow::Kind;

class StatisticsListsViewTest : public StatisticsViewTest {
protected:
    void SetUp() override {
        StatisticsViewTest::SetUp();
        model.trafficStatistics = true;
        model.addressStatistics = true;
    }

    // Programs /bin/p1 … /bin/pN, each with its own address and the larger
    // ones first; /bin/p1 also reached two addresses of its own.
    static std::map<std::string, Addresses> programs(int count) {
        // The secure bytes fall as the index rises, so /bin/p1 leads with 999 + 10 + 50 + 5 = 1064
        // bytes and /bin/p2 follows with 1008.
        std::map<std::string, Addresses> made;
        for (int index = 1; index <= count; ++index) {
            const std::string name = std::to_string(index);
            made["/bin/p" + name]["host" + name + ".example"] = {{"secure", 1000 - index}, {"direct", 10}};
        }
        made["/bin/p1"]["shared.example"] = {{"direct", 50}};
        made["/bin/p1"]["*"] = {{"direct", 5}};
        return made;
    }
};

TEST_F(StatisticsListsViewTest, AMainListShowsFiveRowsUntilShownAll) {
    give(programs(6));
    open();
    // A program's row can be of either kind, with or without a location, so both are counted.
    EXPECT_EQ(rowIds(Kind::program).size() + rowIds(Kind::programWithLocation).size(), 5u);
    ASSERT_TRUE(toggle());
    EXPECT_EQ(toggle()->text().toStdString(), "Show All (6)");
    click(toggle());
    // The toggle is no StatisticsRow and is not counted here.
    EXPECT_EQ(rows().size(), 6u);
    ASSERT_TRUE(toggle());
    EXPECT_EQ(toggle()->text().toStdString(), "Show Fewer");
}

TEST_F(StatisticsListsViewTest, WhatTakesClicksAndWhatOpens) {
    give(programs(3));
    open();
    StatisticsRow* first = row("/bin/p1");
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->chevron());
    EXPECT_EQ(first->chevron()->opened(), false);
    click(first);
    EXPECT_EQ(model.trafficOpened.get(), std::set<std::string>{"/bin/p1"});
    EXPECT_EQ(rowIds(Kind::sub), (std::vector<std::string>{"host1.example", "shared.example", "*"}))
        << "largest first, the other addresses last";
    // Rows are looked up again after a change, so the test does not rely on a widget outliving it.
    ASSERT_TRUE(row("/bin/p1"));
    EXPECT_EQ(row("/bin/p1")->focusPolicy(), Qt::TabFocus);
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
    QApplication::sendEvent(row("/bin/p1"), &space);
    time.settle();
    EXPECT_TRUE(model.trafficOpened.get().empty()) << "Space works as a click";
    // Opened once more, so that the change of list further down has a row to close.
    click(row("/bin/p1"));

    // Listed only through an address: open, without a chevron, deaf to clicks.
    model.trafficSearch = "host2";
    time.settle();
    StatisticsRow* second = row("/bin/p2");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->chevron()->opened(), std::nullopt);
    EXPECT_FALSE(second->takesClicks());
    click(second);
    EXPECT_FALSE(model.trafficOpened.get().contains("/bin/p2"));
    EXPECT_EQ(rowIds(Kind::sub), std::vector<std::string>{"host2.example"});

    // Address rows always take clicks, also one no program is left to open.
    model.trafficSearch = "";
    model.trafficList = TrafficList::addresses;
    time.settle();
    EXPECT_TRUE(model.trafficOpened.get().empty()) << "another list closes every row";
    StatisticsRow* address = row("shared.example");
    ASSERT_TRUE(address);
    click(address);
    EXPECT_EQ(model.trafficOpened.get(), std::set<std::string>{"shared.example"});
    EXPECT_EQ(rowIds(Kind::sub), std::vector<std::string>{"/bin/p1"});
    // The address shared.example has direct bytes alone and leaves the list under this route, but
    // its id stays among the opened ones.
    model.trafficRoute = TrafficRoute::secure;
    time.settle();
    EXPECT_EQ(model.trafficOpened.get(), std::set<std::string>{"shared.example"}) << "a route keeps open rows";
    address = row("host1.example");
    ASSERT_TRUE(address);
    EXPECT_TRUE(address->takesClicks());
}

TEST_F(StatisticsListsViewTest, AnOpenedRowShowsTenSubRowsUntilShownAll) {
    std::map<std::string, Addresses> busy;
    for (int index = 0; index < 11; ++index) {
        busy["/bin/busy"]["host" + std::to_string(index) + ".example"] = {{"direct", 100 + index}};
    }
    give(busy);
    model.trafficOpened = std::set<std::string>{"/bin/busy"};
    open();
    EXPECT_EQ(rowIds(Kind::sub).size(), 10u);
    // The single program needs no toggle of its own, so this one belongs to the opened row's
    // sub-list.
    ASSERT_TRUE(toggle());
    EXPECT_EQ(toggle()->text().toStdString(), "Show All (11)");
    click(toggle());
    EXPECT_EQ(rowIds(Kind::sub).size(), 11u);
    ASSERT_TRUE(toggle());
    EXPECT_EQ(toggle()->text().toStdString(), "Show Fewer");
}

TEST_F(StatisticsListsViewTest, TheHeaderFitsItsWidthAndItsMenusChoose) {
    give(programs(2));
    open();
    StatisticsListsView& lists = page->lists();
    EXPECT_TRUE(lists.headerOnOneLine());
    EXPECT_TRUE(lists.listPicker().isVisible());
    // Narrow enough that title and controls no longer fit side by side, so the header breaks into
    // two lines.
    page->resize(380, 800);
    time.settle();
    EXPECT_FALSE(lists.headerOnOneLine());
    EXPECT_GT(lists.search().mapTo(&lists, QPoint()).y(), lists.listPicker().mapTo(&lists, QPoint()).y())
        << "the controls below the title";

    // Triggers the action by its title without opening the menu. An unknown title triggers
    // nothing, which the check after the call then shows.
    const auto choose = [&](QToolButton& button, const QString& title) {
        for (QAction* action : button.menu()->actions()) {
            if (action->text() == title) action->trigger();
        }
        time.settle();
    };
    choose(lists.routeMenu(), "Directly");
    EXPECT_EQ(model.trafficRoute.get(), TrafficRoute::direct);
    choose(lists.routeMenu(), "All Routes");
    EXPECT_EQ(model.trafficRoute.get(), std::nullopt);
    choose(lists.sortMenu(), "Name");
    EXPECT_EQ(model.trafficSort.get(), TrafficSort::name);
    EXPECT_EQ(lists.routeMenu().toolTip().toStdString(), "Route");

    // Without address statistics there is just one list, so a plain title takes the picker's
    // place.
    model.addressStatistics = false;
    time.settle();
    EXPECT_FALSE(lists.listPicker().isVisible());
    EXPECT_TRUE(lists.programsTitle().isVisible());
}

TEST_F(StatisticsListsViewTest, ThirtyThousandAddressesHoldOnlyTheVisibleRows) {
    std::map<std::string, Addresses> many;
    for (int index = 0; index < 30000; ++index) {
        many["/bin/busy"]["10." + std::to_string(index / 65536) + "." + std::to_string(index / 256 % 256) + "." +
                          std::to_string(index % 256)] = {{"direct", 1 + index}};
    }
    give(many);
    model.trafficList = TrafficList::addresses;
    open(QSize(720, 600));
    ASSERT_TRUE(toggle());
    EXPECT_EQ(toggle()->text().toStdString(), "Show All (30,000)");
    click(toggle());
    ScrolledRows& lines = page->lists().rows();
    EXPECT_EQ(lines.lineCount(), 30001u) << "every address and the toggle";
    const int rowHeight = StatisticsRow::height(Kind::address, true);
    // An upper bound for the rows built at once: those that fit the window's height, the spare
    // ones above and below, and two more for rows cut at the edges.
    const size_t most = size_t(600 / rowHeight) + 2 * size_t(EditableListRules::spare) + 2;
    EXPECT_LE(lines.built().size(), most);
    EXPECT_EQ(rowIds(Kind::address).front(), "10.0.117.47") << "the largest first";

    // The list scrolls with the whole page, so the page's bar moves it.
    QScrollBar& bar = *page->page().verticalScrollBar();
    bar.setValue(bar.maximum() / 2);
    time.settle();
    EXPECT_LE(lines.built().size(), most);
    // The first built line, which should lie near 15000 when the bar is halfway. The bounds leave
    // room for the header and the spare rows.
    const size_t middle = lines.built().begin()->first;
    EXPECT_GT(middle, 14000u);
    EXPECT_LT(middle, 16000u);
    bar.setValue(bar.maximum());
    time.settle();
    EXPECT_LE(lines.built().size(), most);
    EXPECT_EQ(lines.built().rbegin()->first, 30000u) << "the toggle at the end";
}

}  // namespace
}  // namespace fenwarden::statstest
