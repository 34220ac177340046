/*
 * Checks the choices offered for traffic figures, as stored text and as shown titles, and the
 * parsing of web addresses. Choices go through their texts and back, and the lists of all choices
 * are compared in order with tables. Addresses are split into scheme and host, then extended with
 * a path.
 */
#include "Fenwarden/Core/TrafficChoices.h"

#include <gtest/gtest.h>

#include "Fenwarden/Core/ProductSite.h"

namespace fenwarden {
namespace {

TEST(TrafficChoicesTest, ChoicesReadBackOnlyFromTheirExactTexts) {
    EXPECT_EQ(parseTrafficList("programs"), TrafficList::programs);
    EXPECT_EQ(parseTrafficList("Programs"), std::nullopt);
    EXPECT_EQ(parseTrafficList(""), std::nullopt);
    EXPECT_EQ(parseTrafficSort("name"), TrafficSort::name);
    // The trailing space alone makes this text unknown.
    EXPECT_EQ(parseTrafficRoute("direct "), std::nullopt);
    EXPECT_EQ(parseTrafficPeriod("year"), TrafficPeriod::year);
    // Going over the whole list means a new period whose text cannot be read back fails here at
    // once.
    for (auto period : allTrafficPeriods) EXPECT_EQ(parseTrafficPeriod(toString(period)), period);
    for (auto list : allTrafficLists) EXPECT_EQ(parseTrafficList(toString(list)), list);
}

TEST(TrafficChoicesTest, AllChoicesInOrderWithTheirTitles) {
    const std::vector<std::tuple<TrafficPeriod, std::string, std::string, std::string>> periods{
        {TrafficPeriod::today, "today", "Today", "today"},
        {TrafficPeriod::week, "week", "7 days", "in 7 days"},
        {TrafficPeriod::month, "month", "30 days", "in 30 days"},
        {TrafficPeriod::year, "year", "12 months", "in 12 months"},
    };
    // The loop indexes both sequences, so it may run only when their lengths agree.
    ASSERT_EQ(allTrafficPeriods.size(), periods.size());
    for (size_t index = 0; index < periods.size(); ++index) {
        const auto& [period, text, periodTitle, span] = periods[index];
        EXPECT_EQ(allTrafficPeriods[index], period);
        EXPECT_EQ(toString(period), text);
        EXPECT_EQ(title(period), periodTitle);
        // The span title is the form used inside a sentence, hence "in 7 days" beside the plain
        // title "7 days".
        EXPECT_EQ(spanTitle(period), span);
    }

    const std::vector<std::tuple<TrafficList, std::string, std::string>> lists{
        {TrafficList::programs, "Programs", "Each program's traffic in the chosen period."},
        {TrafficList::addresses, "Addresses", "Each address's traffic in the chosen period."},
        {TrafficList::countries, "Countries",
         "Traffic in the chosen period by country. The country is that of the site's IP address, not of the server "
         "of the secure connection."},
    };
    ASSERT_EQ(allTrafficLists.size(), lists.size());
    for (size_t index = 0; index < lists.size(); ++index) {
        const auto& [list, listTitle, listExplanation] = lists[index];
        EXPECT_EQ(allTrafficLists[index], list);
        EXPECT_EQ(title(list), listTitle);
        EXPECT_EQ(explanation(list), listExplanation);
    }

    EXPECT_EQ(title(TrafficSort::traffic), "Traffic");
    EXPECT_EQ(title(TrafficSort::name), "Name");
    EXPECT_EQ(title(TrafficRoute::secure), "Through the secure connection");
    EXPECT_EQ(title(TrafficRoute::direct), "Directly");
}

TEST(ProductSiteTest, OnlyAbsoluteAddressesParse) {
    // The scheme comes back in small letters while the host keeps its capitals, and neither the
    // user name nor the port becomes part of the host.
    const auto site = parseWebAddress("HTTPS://user@Fenwarden.example:8443/base");
    ASSERT_TRUE(site);
    EXPECT_EQ(site->scheme, "https");
    EXPECT_EQ(site->host, "Fenwarden.example");
    // Refused are texts without a scheme, with an empty host, with a scheme that starts with a
    // digit, with a space in the host, or with no // part, as in mailto.
    for (const auto* text : {"", "fenwarden.example", "/api", "https://", "https:///path", "1http://host",
                             "https://host name/", "mailto:someone@example.org"}) {
        EXPECT_EQ(parseWebAddress(text), std::nullopt) << text;
    }
    // Exactly one slash ends up between base and path, whether neither side brings one or both do.
    EXPECT_EQ(parseWebAddress("https://a.example")->appending("api/v1/support"), "https://a.example/api/v1/support");
    EXPECT_EQ(parseWebAddress("https://a.example/")->appending("/api/v1/support"), "https://a.example/api/v1/support");
    // Both calls must yield the same object, not merely equal ones.
    EXPECT_EQ(&productSiteURL(), &productSiteURL());
    EXPECT_TRUE(productSiteURL().appending("api/v1/support").ends_with("/api/v1/support"));
}

}  // namespace
}  // namespace fenwarden
