/*
 * Checks that dates, held as seconds since 2001-01-01T00:00:00Z, convert to and from Unix time,
 * ISO 8601 text and JSON. Two readers are tested on similar rows: Date::fromISO8601 takes
 * fractions and offsets without a colon, while fromInternetDateTime refuses both. In both tables
 * an empty reference means that the text must be refused.
 */
#include "Platform/Time/Date.h"
#include "Platform/Time/DateCoding.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using platform::Date;

TEST(Date, ConvertsBetweenUnixAndReferenceTime) {
    // 978307200 is the Unix time of the reference date, so it maps to 0.
    EXPECT_EQ(Date::fromUnix(978307200).secondsSinceReference, 0);
    EXPECT_EQ(Date{1.5}.unixTime(), 978307201.5);
}

TEST(Date, WritesAndReadsISO8601) {
    struct Case {
        const char* text;
        std::optional<double> reference;
    } cases[] = {
        {"2001-01-01T00:00:00Z", 0},
        {"2001-01-01T01:00:00+01:00", 0},
        {"2000-12-31T23:00:00-0100", 0},
        {"2001-01-01T00:00:01.25Z", 1.25},
        {"2001-01-01 00:00:00Z", std::nullopt},
        {"2001-13-01T00:00:00Z", std::nullopt},
        {"2001-01-01T00:00:00", std::nullopt},
        {"2001-01-01T00:00:00Zjunk", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto date = Date::fromISO8601(c.text);
        // Stops the test on a mismatch, so that c.reference is dereferenced below only when it
        // holds a value.
        ASSERT_EQ(date.has_value(), c.reference.has_value()) << c.text;
        if (date) {
            EXPECT_DOUBLE_EQ(date->secondsSinceReference, *c.reference) << c.text;
        }
    }
    // 365 days lead to 2002-01-01, and 3661.9 s is 1 h, 1 min and 1.9 s; the fraction is cut, not
    // rounded up to 02.
    EXPECT_EQ(Date{86400 * 365 + 3661.9}.iso8601(), "2002-01-01T01:01:01Z");
    EXPECT_EQ(Date{-1}.iso8601(), "2000-12-31T23:59:59Z");
}

TEST(Date, ReadsTheInternetDateTimeStrictly) {
    // Fields must exist in the calendar: 29 February passes in 2000, 307 days before the reference
    // date, but not in 2001. Hour 24, second 60 and an offset of 24 hours are refused, not carried
    // over.
    struct Case {
        const char* text;
        std::optional<double> reference;
    } cases[] = {
        {"2001-01-01T00:00:00Z", 0},
        {"2001-01-01T01:00:00+01:00", 0},
        {"2000-12-31T23:30:00-00:30", 0},
        {"2000-02-29T00:00:00Z", -86400.0 * 307},
        {"2001-01-01T00:00:00.5Z", std::nullopt},
        {"2001-01-01T00:00:00z", std::nullopt},
        {"2001-01-01t00:00:00Z", std::nullopt},
        {"2001-01-01T01:00:00+0100", std::nullopt},
        {"2001-01-01T00:00:00", std::nullopt},
        {"2001-13-01T00:00:00Z", std::nullopt},
        {"2001-00-01T00:00:00Z", std::nullopt},
        {"2001-02-29T00:00:00Z", std::nullopt},
        {"2001-04-31T00:00:00Z", std::nullopt},
        {"2001-01-01T24:00:00Z", std::nullopt},
        {"2001-01-01T00:00:60Z", std::nullopt},
        {"2001-01-01T00:00:00+24:00", std::nullopt},
        {"2001-01-01T00:00:00Z ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto date = platform::fromInternetDateTime(c.text);
        ASSERT_EQ(date.has_value(), c.reference.has_value()) << c.text;
        if (date) {
            EXPECT_DOUBLE_EQ(date->secondsSinceReference, *c.reference) << c.text;
        }
    }
    const Date moment{812345678.75};
    // Writing drops the .75, so the strict reader can take the text and gives back the whole
    // second.
    EXPECT_EQ(platform::fromInternetDateTime(moment.iso8601()), Date{812345678});
}

TEST(Date, TravelsInJSONAsANumber) {
    nlohmann::json json = Date{12.5};
    EXPECT_EQ(json.dump(), "12.5");
    EXPECT_EQ(json.get<Date>(), Date{12.5});
    // A string is refused with the library's own exception type, so callers can catch it along
    // with other JSON errors.
    EXPECT_THROW(nlohmann::json("x").get<Date>(), nlohmann::json::exception);
}
