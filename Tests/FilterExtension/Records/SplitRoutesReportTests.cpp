/*
 * Checks the reading, writing and comparing of the split routes report, whose plain fields are
 * written in every case and whose optional ones only when set.
 */
#include "FilterExtension/Records/SplitRoutesReport.h"

#include <gtest/gtest.h>

#include "FilterExtension/Records/RecordCoding.h"
#include "RecordSamples.h"

namespace fenwarden {
namespace {

TEST(SplitRoutesReport, ReadsEveryFieldOfItsSample) {
    SplitRoutesReport expected{
        .active = true,
        .sites = 12,
        .networks = 3,
        .problem = "refused",
        .leftOut = 5,
        .dnsProxy = true,
        .shared = std::vector<SplitRoutesReport::Shared>{{"video.example.net", "example.org"}},
    };
    EXPECT_EQ(decodeRecord<SplitRoutesReport>(samples::splitRoutesReport().dump()), expected);
}

// False and zero are still written for the plain fields. Setting dnsProxy to false adds its key,
// because for an optional field false is an answer and absence is none.
TEST(SplitRoutesReport, ANewReportWritesItsThreeRequiredKeys) {
    SplitRoutesReport report;
    EXPECT_EQ(encodeRecord(report), R"({"active":false,"networks":0,"sites":0})");
    report.dnsProxy = false;
    EXPECT_EQ(encodeRecord(report), R"({"active":false,"dnsProxy":false,"networks":0,"sites":0})");
}

// A list that is present but empty differs from no list, and the same two pairs in another order
// make another report.
TEST(SplitRoutesReport, EqualityTellsAbsentFromEmptyAndKeepsOrder) {
    SplitRoutesReport none;
    SplitRoutesReport empty{.shared = std::vector<SplitRoutesReport::Shared>{}};
    EXPECT_NE(none, empty);
    SplitRoutesReport ab{.shared = std::vector<SplitRoutesReport::Shared>{{"a", "x"}, {"b", "x"}}};
    SplitRoutesReport ba{.shared = std::vector<SplitRoutesReport::Shared>{{"b", "x"}, {"a", "x"}}};
    EXPECT_NE(ab, ba);
}

}  // namespace
}  // namespace fenwarden
