/*
 * Gives the statistics tests a fixed zone, clock and calendar, so that results do not depend on
 * the machine or the day. Tests move the clock through the time member and build day records with
 * the helper here.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/Core/AppNames.h"
#include "Fenwarden/Core/Calendar.h"
#include "Fenwarden/Support/AppTestTime.h"
#include "FilterExtension/Records/TrafficReport.h"
#include "Support/TimeZoneScope.h"

namespace fenwarden::statstest {

using platform::Date;
using testsupport::localDate;
using Day = TrafficReport::Day;
using RouteBytes = TrafficReport::RouteBytes;

// Berlin on 2026-12-16 at 15:30, in English, with program names taken from
// their paths alone.
class StatisticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppNames::resetForTest({});
        setNow(localDate(2026, 12, 16, 15, 30));
    }
    // The names are reset through a static call, so they are cleared here too and do not reach the
    // next test.
    void TearDown() override { AppNames::resetForTest({}); }

    void setNow(Date date) { time.clock().setNow(date); }
    Date now() { return time.clock().now(); }

    // The day's totals are taken as given and not summed from the programs.
    static Day day(std::string key, int64_t secure, int64_t direct,
                   std::map<std::string, RouteBytes> programs = {}) {
        Day record;
        record.day = std::move(key);
        record.secure = secure;
        record.direct = direct;
        record.programs = std::move(programs);
        return record;
    }

    // Declared first, so it is set up before the clock and the calendar and outlives both.
    testsupport::TimeZoneScope zone{"Europe/Berlin"};
    testsupport::AppTestTime time;
    Calendar calendar = Calendar::current();
};

}  // namespace fenwarden::statstest
