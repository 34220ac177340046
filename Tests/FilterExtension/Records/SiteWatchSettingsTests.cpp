/*
 * Checks that the site watch settings are read strictly in their structure but kept literally in
 * their values: a missing key refuses the document, while odd spelling passes through.
 */
#include "FilterExtension/Records/SiteWatchSettings.h"

#include <gtest/gtest.h>

#include "FilterExtension/Records/RecordCoding.h"
#include "RecordSamples.h"

using nlohmann::json;

namespace fenwarden {
namespace {

TEST(SiteWatchSettings, ReadsEveryFieldOfItsSample) {
    SiteWatchSettings expected{
        .sites = {{.host = "example.org", .only = true, .countries = {"NL", "DE"}, .related = {"cdn.example.org"}}},
        .echo = "amazon",
    };
    EXPECT_EQ(decodeRecord<SiteWatchSettings>(samples::siteWatchSettings().dump()), expected);
}

TEST(SiteWatchSettings, OneSiteWithoutRelatedNamesRefusesTheWholeDocument) {
    json document = samples::siteWatchSettings();
    json second = samples::siteWatchSettingsSite();
    // The first site stays complete, so the refusal shows that one bad site isn't just dropped
    // from the list.
    second.erase("related");
    document["sites"].push_back(second);
    EXPECT_EQ(decodeRecord<SiteWatchSettings>(document.dump()), std::nullopt);
}

TEST(SiteWatchSettings, TakesTheSitesAsSent) {
    // Normalising is the watch's work: the record keeps what the user typed.
    json document = {{"sites", {{{"host", " Example.ORG. "}, {"only", false}, {"countries", json::array()},
                                 {"related", json::array()}}}}};
    // An empty list counts as present, unlike the erased key in the test above, so this site is
    // accepted.
    auto settings = decodeRecord<SiteWatchSettings>(document.dump());
    ASSERT_TRUE(settings.has_value());
    ASSERT_EQ(settings->sites.size(), 1u);
    EXPECT_EQ(settings->sites[0].host, " Example.ORG. ");
    EXPECT_TRUE(settings->sites[0].related.empty());
    EXPECT_EQ(settings->echo, std::nullopt);
    // The missing "echo" must not come back as null or an empty string. dump() writes keys in
    // sorted order, so the record's text has to do so too.
    EXPECT_EQ(encodeRecord(*settings), document.dump());
}

}  // namespace
}  // namespace fenwarden
