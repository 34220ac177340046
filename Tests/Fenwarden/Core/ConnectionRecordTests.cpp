/*
 * Checks how a connection record's routes pair with the traffic report's, and what identifies a
 * record. One table drives both directions of the mapping, the titles and the order of allRoutes,
 * so its rows must keep that order.
 */
#include "Fenwarden/Core/ConnectionRecord.h"

#include <gtest/gtest.h>

namespace fenwarden {
namespace {

using Route = ConnectionRecord::Route;
using ReportRoute = TrafficReport::Route;

TEST(ConnectionRecordTest, RoutesMapToTheReportsRoutesByName) {
    const std::vector<std::tuple<Route, ReportRoute, std::string>> routes{
        {Route::secure, ReportRoute::secure, "Secure connection"},
        {Route::directListed, ReportRoute::directListed, "Direct, white list"},
        {Route::direct, ReportRoute::direct, "Direct"},
        {Route::directSignIn, ReportRoute::directSignIn, "Direct, for network sign-in"},
        {Route::secureServer, ReportRoute::secureServer, "Secure connection server"},
        {Route::local, ReportRoute::local, "Local network"},
        {Route::proxy, ReportRoute::proxy, "Proxy server"},
    };
    // An ASSERT, because the loop indexes allRoutes by the table's size. A route added to
    // allRoutes fails here until it has a row.
    ASSERT_EQ(ConnectionRecord::allRoutes.size(), routes.size());
    for (size_t index = 0; index < routes.size(); ++index) {
        const auto& [route, reportRouteOfName, routeTitle] = routes[index];
        EXPECT_EQ(ConnectionRecord::allRoutes[index], route);
        EXPECT_EQ(connectionRoute(reportRouteOfName), route) << routeTitle;
        EXPECT_EQ(reportRoute(route), reportRouteOfName) << routeTitle;
        EXPECT_EQ(title(route), routeTitle);
    }
}

TEST(ConnectionRecordTest, IdentifiedByTheFlowElseByAppAddressAndOpening) {
    ConnectionRecord record{.app = "Mail", .address = "203.0.113.5", .opened = platform::Date{700000000.5}};
    EXPECT_EQ(record.id(), "Mail 203.0.113.5 700000000.5");

    // Once there is a flow, it alone is the id, printed in capitals though parsed from small
    // letters.
    record.flow = platform::UUID::fromString("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    EXPECT_EQ(record.id(), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");

    auto moreSent = record;
    // Traffic counts for equality only, so a record keeps its id while its numbers grow.
    moreSent.sent = 10;
    EXPECT_NE(record, moreSent);
    EXPECT_EQ(record.id(), moreSent.id());
}

}  // namespace
}  // namespace fenwarden
