/*
 * Checks how the site watch report is read from JSON, written to it and compared. The thread
 * through the tests is that an absent optional field stays distinct from one holding false or
 * zero.
 */
#include "FilterExtension/Records/SiteWatchReport.h"

#include <gtest/gtest.h>

#include "FilterExtension/Records/RecordCoding.h"
#include "RecordSamples.h"

namespace fenwarden {
namespace {

// The flags are true and the times have fractions, so a field that was skipped or rounded in
// decoding would break the equality.
TEST(SiteWatchReport, ReadsEveryFieldOfItsSample) {
    SiteWatchReport expected{
        .sites = {{.host = "example.org",
                   .directIP = "198.51.100.4",
                   .direct = "NL",
                   .viaServerIP = "203.0.113.9",
                   .viaServer = "DE",
                   .unmeasurable = true,
                   .byServer = true,
                   .viaServerCountries = std::vector<std::string>{"DE", "FR"},
                   .current = true,
                   .at = platform::Date{120.25}}},
        .changedAt = platform::Date{100.5},
    };
    EXPECT_EQ(decodeRecord<SiteWatchReport>(samples::siteWatchReport().dump()), expected);
}

// Optional fields without a value leave no key behind, while the plain flag "current" is written
// even when false.
TEST(SiteWatchReport, ASiteWithoutMeasurementsWritesItsHostAndCurrentOnly) {
    SiteWatchReport report{.sites = {{.host = "example.org"}}};
    EXPECT_EQ(encodeRecord(report), R"({"sites":[{"current":false,"host":"example.org"}]})");
}

TEST(SiteWatchReport, EqualityComparesEveryFieldAndAbsence) {
    SiteWatchReport::Site site{.host = "example.org", .current = true};
    SiteWatchReport::Site measured = site;
    // Time zero is a value, so it must differ from no time at all. The same goes for false against
    // an unset flag below.
    measured.at = platform::Date{0};
    SiteWatchReport::Site unmeasurable = site;
    unmeasurable.unmeasurable = false;
    EXPECT_NE(site, measured);
    EXPECT_NE(site, unmeasurable);
    EXPECT_EQ((SiteWatchReport{.sites = {site}}), (SiteWatchReport{.sites = {site}}));
    // The same site listed twice is not merged: lists of different length differ.
    EXPECT_NE((SiteWatchReport{.sites = {site}}), (SiteWatchReport{.sites = {site, site}}));
}

}  // namespace
}  // namespace fenwarden
