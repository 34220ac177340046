/*
 * Checks how the connections page turns the model's records into rows, filters them by program and
 * route, and sums them up in the footer. The page reads a plain UIModel, so the tests set its
 * values directly and let the test time settle before they look. Filters chosen in the two menus
 * act at once, without a settle. The rows follow the filters, while the footer and the flag slot
 * go by the unfiltered list.
 */
#include "Fenwarden/SettingsWindow/Views/ConnectionsPage.h"

#include <memory>

#include <gtest/gtest.h>

#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/Support/AppTestTime.h"

namespace fenwarden::testing {
namespace {

using Route = ConnectionRecord::Route;

// The sizes are the same in each record, so the size columns can be checked without regard to the
// row. 1500 bytes show as 2 KB, rounded to whole units, and 2,345,678 as 2.3 MB, both in steps of
// 1000.
ConnectionRecord connection(std::string app, std::string address, Route route,
                            std::optional<std::string> country = std::nullopt) {
    return ConnectionRecord{.app = std::move(app), .address = std::move(address), .route = route, .sent = 1500,
                            .received = 2'345'678, .country = std::move(country)};
}

class ConnectionsPageTest : public ::testing::Test {
protected:
    std::unique_ptr<ConnectionsPage> open(int width = 760) {
        auto page = std::make_unique<ConnectionsPage>(model);
        page->resize(width, 480);
        page->show();
        time.settle();
        return page;
    }

    testsupport::AppTestTime time;
    UIModel model;
};

TEST_F(ConnectionsPageTest, NoConnections) {
    auto page = open();
    EXPECT_TRUE(page->empty().isVisible());
    EXPECT_EQ(page->empty().text(), "No active connections");
    EXPECT_EQ(page->footer().summary().text(), "Connections: 0 · Programs: 0");
    EXPECT_EQ(page->footer().traffic().text(), "Traffic today: through the secure connection 0 bytes, directly 0 bytes");
}

// The empty text has three readings. With no records and no filter to ask, it says the filter
// isn't reachable; with records that the menus hide, it says nothing was found, even while
// unreachable; with a reachable filter and no records, it says there are no connections.
TEST_F(ConnectionsPageTest, ConnectionsTheDaemonDidNotGiveAreNotCalledNone) {
    model.filterUnreachable = true;
    auto page = open();
    EXPECT_TRUE(page->empty().isVisible());
    EXPECT_EQ(page->empty().text(), "The filter isn't reachable");
    EXPECT_EQ(page->footer().summary().text(), "The filter isn't reachable, so the connections aren't known");
    EXPECT_EQ(page->footer().traffic().text(), "Today's traffic isn't known");

    model.connections = {connection("Browser", "192.0.2.1", Route::secure)};
    time.settle();
    EXPECT_EQ(page->tableModel().rowCount(), 1) << "what it gave before stays";
    page->routes().setCurrentIndex(page->routes().findText("Proxy server"));
    EXPECT_EQ(page->empty().text(), "Nothing found");

    model.filterUnreachable = false;
    model.connections = {};
    time.settle();
    // The Proxy server choice is still set here. Nothing is there for it to hide, so the text is
    // not "Nothing found".
    EXPECT_EQ(page->empty().text(), "No active connections");
    EXPECT_EQ(page->footer().summary().text(), "Connections: 0 · Programs: 0");
    EXPECT_EQ(page->footer().traffic().text(), "Traffic today: through the secure connection 0 bytes, directly 0 bytes");
}

TEST_F(ConnectionsPageTest, FiltersHideRowsNotTheSummary) {
    model.connections = {connection("Browser", "192.0.2.1", Route::secure), connection("Mail", "192.0.2.2", Route::direct),
                         connection("Browser", "192.0.2.3", Route::direct)};
    // The traffic line takes its totals from the model's values for today and not from the rows:
    // two of the three records are direct with 1500 bytes sent each, yet the direct part stays at
    // 0 bytes.
    model.sentSecureToday = 1'500'000;
    auto page = open();
    EXPECT_FALSE(page->empty().isVisible());
    EXPECT_EQ(page->tableModel().rowCount(), 3);
    EXPECT_EQ(page->tableModel().data(page->tableModel().index(0, 2)).toString(), "2 KB");
    EXPECT_EQ(page->tableModel().data(page->tableModel().index(0, 3)).toString(), "2.3 MB");
    EXPECT_EQ(page->footer().traffic().text(), "Traffic today: through the secure connection 1.5 MB, directly 0 bytes");

    page->picker().setCurrentIndex(2);  // "Browser"
    EXPECT_EQ(page->tableModel().rowCount(), 2);
    // findText matches the whole text by default, so this does not stop at "Direct, white list",
    // which stands earlier in the menu. Together with Browser it leaves one of the three
    // connections.
    page->routes().setCurrentIndex(page->routes().findText("Direct"));
    ASSERT_EQ(page->tableModel().rowCount(), 1);
    EXPECT_EQ(page->tableModel().data(page->tableModel().index(0, 0)).toString(), "192.0.2.3");
    page->routes().setCurrentIndex(page->routes().findText("Proxy server"));
    EXPECT_EQ(page->tableModel().rowCount(), 0);
    EXPECT_TRUE(page->empty().isVisible());
    EXPECT_EQ(page->empty().text(), "Nothing found");
    // Browser has two connections but counts once, hence two programs.
    EXPECT_EQ(page->footer().summary().text(), "Connections: 3 · Programs: 2");
}

// Nine entries for seven routes: All Routes comes first and a blank entry second, so the first
// route is at index 2. The menu is the same without a single connection.
TEST_F(ConnectionsPageTest, TheRouteMenuAlwaysOffersSevenRoutes) {
    auto page = open();
    QStringList items;
    for (int at = 0; at < page->routes().count(); ++at) items << page->routes().itemText(at);
    EXPECT_EQ(items, (QStringList{"All Routes", "", "Secure connection", "Direct, white list", "Direct",
                                  "Direct, for network sign-in", "Secure connection server", "Local network",
                                  "Proxy server"}));
    EXPECT_EQ(page->routes().width(), 200);
    for (const Route route : ConnectionRecord::allRoutes) EXPECT_FALSE(ConnectionsList::symbol(route).empty());
}

// The country sits on the proxy connection, which the route filter hides, and the flag is read
// from the Secure connection row that remains. Even "unknown" turns the slot on; only a missing
// country leaves it off.
TEST_F(ConnectionsPageTest, AnyCountryTurnsTheFlagSlotOn) {
    const struct {
        std::optional<std::string> country;
        bool flags;
    } rows[] = {{std::nullopt, false}, {"unknown", true}, {"DE", true}};
    auto page = open();
    for (const auto& row : rows) {
        model.connections = {connection("Browser", "192.0.2.1", Route::secure),
                             connection("Mail", "192.0.2.2", Route::proxy, row.country)};
        page->routes().setCurrentIndex(page->routes().findText("Secure connection"));
        time.settle();
        ASSERT_EQ(page->tableModel().rowCount(), 1);
        EXPECT_EQ(page->tableModel().data(page->tableModel().index(0, 0), LogTableModel::flagsRole).toBool(), row.flags)
            << row.country.value_or("none") << ": the hidden row counts too";
        // Back to all routes, so that picking Secure connection in the next round is a change
        // again.
        page->routes().setCurrentIndex(0);
    }
}

TEST_F(ConnectionsPageTest, TheFooterStacksWhenNarrow) {
    // Large totals make the traffic text long, so the two lines fit side by side at 1100 but not
    // at 520.
    model.sentSecureToday = 123'456'789'012;
    model.sentDirectToday = 987'654'321;
    auto page = open(1100);
    EXPECT_TRUE(page->footer().oneRow());
    const int oneRowHeight = page->footer().height();
    page->resize(520, 480);
    time.settle();
    EXPECT_FALSE(page->footer().oneRow());
    EXPECT_GT(page->footer().height(), oneRowHeight);
    // QRect's bottom is the last row of pixels inside it, so two labels that touch without
    // overlapping still pass.
    EXPECT_LT(page->footer().summary().geometry().bottom(), page->footer().traffic().geometry().top());
}

}  // namespace
}  // namespace fenwarden::testing
