/*
 * Checks how a subscription record is turned into JSON and back. The reading tests start from the
 * smallest accepted record, an id and a url, change one key at a time and compare the result with
 * a link whose other fields keep their defaults. The writing tests pin the exact keys and text,
 * then read the output back to show that nothing is lost. Dates have two codings, a number of
 * seconds or ISO 8601 text, and the same coding has to be passed for writing and reading.
 */
#include "Fenwarden/Settings/ListLink.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

using fenwarden::ListLink;
using fenwarden::UpdateSchedule;
using nlohmann::json;
using platform::Date;

namespace {

// Written in upper case because the id comes out that way in the exact text compared below.
// Reading also takes the lower-case form and yields the same id.
const char* const idText = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
const char* const url = "https://lists.example/a.txt";

json baseJSON() { return {{"id", idText}, {"url", url}}; }

// The link that baseJSON() must read as. Fields not set here keep the defaults of ListLink, so a
// changed default alters both sides of the reading test alike and shows up in the writing test
// instead.
ListLink baseLink() {
    ListLink link;
    link.id = *platform::UUID::fromString(idText);
    link.url = url;
    return link;
}

UpdateSchedule hourlyAtNine() { return {UpdateSchedule::Interval::hourly, UpdateSchedule::Days::weekdays(), 9, 0}; }

}  // namespace

TEST(ListLinkCodingTest, EachFieldHasItsOwnReadingRule) {
    struct Row {
        const char* key;
        json value;  // null: the key is taken out
        std::function<void(ListLink&)> expected;  // empty: the record is refused
    };
    // A function that does nothing still counts as set, so such a row demands a readable record
    // with the field at its default. An empty {} demands a refusal instead.
    const auto unchanged = [](ListLink&) {};
    // The rows show two rules. A wrong type in id, url, enabled, entries, updated, error, removed,
    // listMode, schedule or tried refuses the whole record, whereas in errorDetail, closed, added
    // or dropped it is passed over. The schedule row with both hourly and daily is refused because
    // an interval may name one case.
    const Row rows[] = {
        {"id", nullptr, {}},
        {"id", "not-a-uuid", {}},
        {"id", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f", unchanged},
        {"url", nullptr, {}},
        {"url", 5, {}},
        {"enabled", false, [](ListLink& link) { link.enabled = false; }},
        {"enabled", "no", {}},
        {"entries", 12, [](ListLink& link) { link.entries = 12; }},
        {"entries", "12", {}},
        {"entries", 1.5, {}},
        {"updated", 1000.5, [](ListLink& link) { link.updated = Date{1000.5}; }},
        {"updated", "2026-01-01", {}},
        {"error", "timed out", [](ListLink& link) { link.error = "timed out"; }},
        {"error", 3, {}},
        {"errorDetail", "Operation timed out", [](ListLink& link) { link.errorDetail = "Operation timed out"; }},
        {"errorDetail", 3, unchanged},
        {"removed", {"b", "a", "b"}, [](ListLink& link) { link.removed = {"a", "b"}; }},
        {"removed", "a", {}},
        {"removed", {1}, {}},
        {"listMode", "blocklist", [](ListLink& link) { link.listMode = fenwarden::Policy::ListMode::blocklist; }},
        {"listMode", "Blocklist", {}},
        {"listMode", 1, {}},
        {"closed", true, [](ListLink& link) { link.closed = true; }},
        {"closed", "true", unchanged},
        {"closed", 1, unchanged},
        {"schedule", hourlyAtNine(), [](ListLink& link) { link.schedule = hourlyAtNine(); }},
        {"schedule", {{"interval", {{"hourly", json::object()}, {"daily", json::object()}}}}, {}},
        {"tried", 5, [](ListLink& link) { link.tried = Date{5}; }},
        {"tried", true, {}},
        {"added", 3, [](ListLink& link) { link.added = 3; }},
        {"added", "3", unchanged},
        {"dropped", json::array(), unchanged},
    };
    for (const auto& row : rows) {
        json record = baseJSON();
        if (row.value.is_null()) {
            record.erase(row.key);
        } else {
            record[row.key] = row.value;
        }
        SCOPED_TRACE(record.dump());
        auto read = ListLink::fromJSON(record);
        if (!row.expected) {
            EXPECT_FALSE(read);
            continue;
        }
        // Starting again from the base link for each row catches a key that disturbs a field other
        // than its own.
        ListLink expected = baseLink();
        row.expected(expected);
        EXPECT_EQ(read, expected);
    }
}

TEST(ListLinkCodingTest, AnArrayKeepsItsReadableRecordsInOrder) {
    json second = baseJSON();
    second["id"] = "0B5E3E2A-1F40-4C1B-9E55-3D6A2B7C8D90";
    second["url"] = "https://lists.example/b.txt";
    // Of the four elements, the second lacks a url and the third is not an object, so two links
    // remain, the first and the last, in that order.
    json array = {baseJSON(), {{"id", idText}}, "text", second};

    auto links = fenwarden::readLinkArray(array);
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].url, url);
    EXPECT_EQ(links[1].url, "https://lists.example/b.txt");
    // Something other than an array gives an empty result, as does an array with no readable
    // record, so callers can't tell these from an empty list.
    EXPECT_TRUE(fenwarden::readLinkArray(json::object()).empty());
    EXPECT_TRUE(fenwarden::readLinkArray(json::array({7, json::array()})).empty());
}

TEST(ListLinkCodingTest, WritesClosedOnlyWhenTrueAndRemovedSorted) {
    ListLink link = baseLink();
    link.removed = {"b.example", "a.example"};
    // Values that are not set, and closed when false, leave no key at all. The default schedule is
    // written in full: daily, every day, at 14:30.
    json written = link;
    EXPECT_EQ(written.dump(),
              R"({"enabled":true,"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","listMode":"allowlist",)"
              R"("removed":["a.example","b.example"],)"
              R"("schedule":{"days":{"everyDay":{}},"hour":14,"interval":{"daily":{}},"minute":30},)"
              R"("url":"https://lists.example/a.txt"})");

    link.closed = true;
    link.entries = 4;
    link.updated = Date{800.25};
    link.error = "not found";
    link.tried = Date{700};
    link.added = 1;
    link.dropped = 0;
    link.schedule = hourlyAtNine();
    written = link;
    EXPECT_EQ(written["closed"], true);
    EXPECT_EQ(written["updated"], 800.25);
    // Zero must survive as a value: dropped is 0 here and has to come back as 0, not as unset.
    EXPECT_EQ(ListLink::fromJSON(written), link);
}

TEST(ListLinkCodingTest, DatesAsTextWhenAskedAndOnlyThere) {
    ListLink link = baseLink();
    link.updated = Date{800};
    link.tried = Date{700.5};
    const json written = fenwarden::linkJSON(link, platform::DateCoding::iso8601);
    // Dates count seconds from the start of 2001 in UTC: 800 seconds are 13 minutes and 20
    // seconds. The 700.5 below loses its half second and becomes 00:11:40.
    EXPECT_EQ(written["updated"], "2001-01-01T00:13:20Z");
    EXPECT_EQ(written["tried"], "2001-01-01T00:11:40Z");

    // The text carries whole seconds, so the link read back equals the original except for tried,
    // which is 700 and no longer 700.5.
    ListLink wholeSeconds = link;
    wholeSeconds.tried = Date{700};
    EXPECT_EQ(ListLink::fromJSON(written, platform::DateCoding::iso8601), wholeSeconds);
    // Each coding refuses the other's dates.
    EXPECT_FALSE(ListLink::fromJSON(written));
    EXPECT_FALSE(ListLink::fromJSON(json(link), platform::DateCoding::iso8601));
    // Fractions are refused on reading as well, not rounded, so text dates must have exactly whole
    // seconds.
    json fraction = written;
    fraction["updated"] = "2001-01-01T00:13:20.5Z";
    EXPECT_FALSE(ListLink::fromJSON(fraction, platform::DateCoding::iso8601));
}
