/*
 * Holds the record types to one set of coding rules, driven by a table of samples. Each row goes
 * through expectStrictCoding, which damages the sample one key at a time, sends it through
 * roundTrip as text, and expects either a refusal or an exact written result. The helper
 * mistypedValues supplies the wrong values, and RecordKeys tells which keys may be absent and
 * which hold records that read their own content. Separate tests cover malformed text and lists of
 * records.
 */
#include "FilterExtension/Records/RecordCoding.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "FilterExtension/Records/FilterStatus.h"
#include "FilterExtension/Records/IPInfo.h"
#include "FilterExtension/Records/SiteWatchReport.h"
#include "FilterExtension/Records/SiteWatchSettings.h"
#include "FilterExtension/Records/SplitRoutesReport.h"
#include "FilterExtension/Records/TamselSettings.h"
#include "FilterExtension/Records/TrafficReport.h"
#include "RecordSamples.h"

using nlohmann::json;

namespace fenwarden {
namespace {

// A value of another JSON type than `value`; numbers count as one type.
json valueOfAnotherType(const json& value) {
    // Text becomes a number and anything else becomes text, so the result differs in type whatever
    // comes in.
    if (value.is_string()) return 7;
    return "text";
}

// The ways a present value can be of the wrong type: another JSON type, a
// fraction for a count, and a list or map holding one element of another type
// (unless the value is a record whose own reader is tolerant).
std::vector<json> mistypedValues(const json& value, bool strictInside) {
    std::vector<json> values{valueOfAnotherType(value)};
    // A count has to refuse 1.5 instead of rounding it. A time such as 60.5 is not an integer in
    // the sample, so it gets no such variant.
    if (value.is_number_integer()) values.push_back(1.5);
    if (!strictInside) return values;
    if (value.is_array() && !value.empty()) {
        json list = value;
        list[0] = valueOfAnotherType(list[0]);
        values.push_back(list);
    }
    if (value.is_object() && !value.empty()) {
        json map = value;
        // Objects are kept sorted by key, so for the counts listed 7 and blocked 2 the first entry
        // is blocked; it becomes text while listed stays valid.
        auto first = map.begin();
        *first = valueOfAnotherType(*first);
        values.push_back(map);
    }
    return values;
}

template <typename Record>
std::optional<std::string> roundTrip(const json& document) {
    // Going through text puts parsing and writing under test along with the field readers. An
    // empty result means that the read was refused.
    auto record = decodeRecord<Record>(document.dump());
    if (!record) return std::nullopt;
    return encodeRecord(*record);
}

struct RecordKeys {
    std::set<std::string> required;
    // Keys whose value is a record that its own reader reads tolerantly.
    std::set<std::string> tolerantInside = {};
};

// `sample` holds every field of the record; the keys not required are its
// optional fields.
template <typename Record>
void expectStrictCoding(const json& sample, const RecordKeys& keys) {
    const auto& required = keys.required;
    // A compact document that writes back exactly as it was read.
    EXPECT_EQ(roundTrip<Record>(sample), sample.dump());

    for (const auto& [key, value] : sample.items()) {
        SCOPED_TRACE("key " + key);
        json missing = sample;
        missing.erase(key);
        json null = sample;
        null[key] = nullptr;
        if (required.contains(key)) {
            EXPECT_EQ(roundTrip<Record>(missing), std::nullopt);
            EXPECT_EQ(roundTrip<Record>(null), std::nullopt);
        } else {
            EXPECT_EQ(roundTrip<Record>(missing), missing.dump());
            // Null reads as absent for an optional field, and the key then disappears on writing
            // instead of coming back as null.
            EXPECT_EQ(roundTrip<Record>(null), missing.dump());
        }
        for (const json& mistyped : mistypedValues(value, !keys.tolerantInside.contains(key))) {
            json document = sample;
            document[key] = mistyped;
            EXPECT_EQ(roundTrip<Record>(document), std::nullopt) << mistyped.dump();
        }
    }
    // The loop above walks the keys of the sample, so a required key that is misspelt in the table
    // or left out of the sample would otherwise go unchecked.
    for (const auto& key : required) EXPECT_TRUE(sample.contains(key)) << "sample lacks " << key;

    json extended = sample;
    // An unknown key must not cause a refusal, but it is dropped on writing, so the result equals
    // the original sample.
    extended["addedLater"] = {{"any", {1, "two"}}};
    EXPECT_EQ(roundTrip<Record>(extended), sample.dump());
    EXPECT_EQ(roundTrip<Record>(json::array({sample})), std::nullopt);
}

struct RecordCase {
    const char* name;
    json sample;
    RecordKeys keys;
    // Each row points to its own instantiation of expectStrictCoding, which lets unrelated record
    // types share one table.
    void (*check)(const json&, const RecordKeys&);
};

TEST(RecordCoding, EveryRecordIsReadStrictlyAndWrittenCompactly) {
    // Keys not listed as required are tested as optional, so the empty set for ProgramFile makes
    // both of its fields optional. In the last row, config is exempt from the checks inside a
    // value and is replaced only as a whole.
    const RecordCase cases[] = {
        {"TrafficReport", samples::trafficReport(), {{"open", "today"}}, expectStrictCoding<TrafficReport>},
        {"TrafficReport.Connection", samples::connection(), {{"app", "address", "route", "opened", "sent", "received"}},
         expectStrictCoding<TrafficReport::Connection>},
        {"TrafficReport.ProgramFile", samples::programFile(), {}, expectStrictCoding<TrafficReport::ProgramFile>},
        {"TrafficReport.Day", samples::day(), {{"day", "secure", "direct", "programs"}},
         expectStrictCoding<TrafficReport::Day>},
        {"TrafficReport.Addresses", samples::addresses(), {{"day", "programs"}},
         expectStrictCoding<TrafficReport::Addresses>},
        {"SiteWatchSettings", samples::siteWatchSettings(), {{"sites"}}, expectStrictCoding<SiteWatchSettings>},
        {"SiteWatchSettings.Site", samples::siteWatchSettingsSite(), {{"host", "only", "countries", "related"}},
         expectStrictCoding<SiteWatchSettings::Site>},
        {"SiteWatchReport", samples::siteWatchReport(), {{"sites"}}, expectStrictCoding<SiteWatchReport>},
        {"SiteWatchReport.Site", samples::siteWatchReportSite(), {{"host", "current"}},
         expectStrictCoding<SiteWatchReport::Site>},
        {"SplitRoutesReport", samples::splitRoutesReport(), {{"active", "sites", "networks"}},
         expectStrictCoding<SplitRoutesReport>},
        {"SplitRoutesReport.Shared", samples::splitRoutesShared(), {{"site", "listed"}},
         expectStrictCoding<SplitRoutesReport::Shared>},
        {"IPInfo", samples::ipInfo(), {{"ip", "country", "org"}}, expectStrictCoding<IPInfo>},
        {"FilterStatus", samples::filterStatus(),
         {{"mode", "listEntries", "tunnelUp", "counts", "recent", "startedAt"}}, expectStrictCoding<FilterStatus>},
        {"TamselSettings", samples::tamselSettings(), {{"programs"}, {"config"}}, expectStrictCoding<TamselSettings>},
    };
    for (const auto& record : cases) {
        SCOPED_TRACE(record.name);
        record.check(record.sample, record.keys);
    }
}

TEST(RecordCoding, RefusesTextThatIsNotOneDocument) {
    const std::string sample = samples::splitRoutesShared().dump();
    // The text null is valid JSON, and the third text begins with a complete record; both still
    // have to be refused.
    for (const std::string& text : {std::string(), std::string("{"), sample + " {}", std::string("null")})
        EXPECT_EQ(decodeRecord<SplitRoutesReport::Shared>(text), std::nullopt) << text;
    EXPECT_TRUE(decodeRecord<SplitRoutesReport::Shared>(" " + sample + "\n").has_value());
}

TEST(RecordCoding, ListsOfRecordsAreRefusedWholeForOneFaultyElement) {
    json second = samples::day();
    second["day"] = "2024-05-18";
    auto days = decodeRecord<std::vector<TrafficReport::Day>>(json::array({samples::day(), second}).dump());
    ASSERT_TRUE(days.has_value());
    ASSERT_EQ(days->size(), 2u);
    EXPECT_EQ(days->at(1).day, "2024-05-18");
    EXPECT_EQ(encodeRecord(*days), json::array({samples::day(), second}).dump());

    // The first day is still valid here. A reader that skipped faulty elements would return a list
    // of one, and the missing day would go unnoticed.
    second.erase("secure");
    EXPECT_EQ(decodeRecord<std::vector<TrafficReport::Day>>(json::array({samples::day(), second}).dump()),
              std::nullopt);
    EXPECT_EQ(encodeRecord(std::vector<TrafficReport::Day>{}), "[]");
}

}  // namespace
}  // namespace fenwarden
