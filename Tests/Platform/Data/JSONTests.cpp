/*
 * Checks the layer over the JSON library that parses without throwing, reads typed values and
 * writes text. Strict readers give an empty result for a missing or mistyped key, optional readers
 * accept an absent or null one, and tolerant readers fall back to a default. Containers are read
 * element by element, and types with their own coding take part in the same way. On the writing
 * side, object order, left-out fields and replaced bytes are pinned, and the writer in pieces must
 * match the one that builds a whole string.
 */
#include "Platform/Data/JSON.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "Platform/Data/UUID.h"

using nlohmann::json;
using platform::Date;
using platform::parseJSON;
using platform::readOptional;
using platform::readRequired;
using platform::readTolerant;
using platform::readValue;

TEST(JSON, ParsesWithoutThrowing) {
    EXPECT_EQ(parseJSON(R"({"a": [1, 2]})"), json({{"a", {1, 2}}}));
    EXPECT_EQ(parseJSON(" 12 "), json(12));
    // In turn: nothing, an unclosed object, text after the value, a trailing comma, a cut literal,
    // a byte that is not UTF-8, and single quotes.
    for (std::string_view bad : {"", "{", "{\"a\":1} x", "[1,]", "nul", "\"\xff\"", "{'a':1}"})
        EXPECT_EQ(parseJSON(bad), std::nullopt) << bad;
    // Deep enough to exhaust the stack of a parser that recursed once per bracket without a limit.
    std::string deep(100000, '[');
    EXPECT_EQ(parseJSON(deep), std::nullopt);
}

TEST(JSON, ReadsNumbersByKind) {
    const json document = parseJSON(R"({"int": 2, "negative": -3, "fraction": 1.5, "whole": 2.0,
        "exponent": 1e3, "huge": 18446744073709551615, "past": 1e20, "text": "2", "flag": true})").value();
    // An integer is read only when the number is whole and fits the type, however it was written:
    // 2.0 reads as 2, and 1e3 as 1000 but not as uint8_t, which ends at 255. Text and booleans are
    // never taken for numbers.
    struct Case {
        const char* key;
        std::optional<int64_t> asInt64;
        std::optional<uint8_t> asUInt8;
        std::optional<uint64_t> asUInt64;
        std::optional<double> asDouble;
    } cases[] = {
        {"int", 2, 2, 2, 2.0},
        {"negative", -3, std::nullopt, std::nullopt, -3.0},
        {"fraction", std::nullopt, std::nullopt, std::nullopt, 1.5},
        {"whole", 2, 2, 2, 2.0},
        {"exponent", 1000, std::nullopt, 1000, 1000.0},
        {"huge", std::nullopt, std::nullopt, UINT64_MAX, 18446744073709551615.0},
        {"past", std::nullopt, std::nullopt, std::nullopt, 1e20},
        {"text", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"flag", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"absent", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readRequired<int64_t>(document, c.key), c.asInt64) << c.key;
        EXPECT_EQ(readRequired<uint8_t>(document, c.key), c.asUInt8) << c.key;
        EXPECT_EQ(readRequired<uint64_t>(document, c.key), c.asUInt64) << c.key;
        EXPECT_EQ(readRequired<double>(document, c.key), c.asDouble) << c.key;
    }
    // The smallest int64_t has no literal of its own, because the minus sign is applied to a
    // number already out of range; hence the subtraction.
    EXPECT_EQ(readValue<int64_t>(json(-9223372036854775807LL - 1)), INT64_MIN);
    // This double is 2 to the 63rd, one more than the largest int64_t. Comparing it with that
    // maximum converted to double would miss this, since the maximum rounds up to the same value.
    EXPECT_EQ(readValue<int64_t>(json(9223372036854775808.0)), std::nullopt);
    // The negative bound is a power of two, so the double holds it exactly and it must be
    // accepted.
    EXPECT_EQ(readValue<int64_t>(json(-9223372036854775808.0)), INT64_MIN);
}

TEST(JSON, StrictReadersFailOnMissingNullOrMistypedKeys) {
    // The library makes an object of a braced list only if each element is a pair led by a text.
    // So {"a", "b"} becomes an array, while the doubled braces of flags make an object.
    const json record = {{"mode", "enforce"}, {"count", 3}, {"none", nullptr}, {"started", 12.5},
                         {"hosts", {"a", "b"}}, {"mixed", {"a", 1}}, {"flags", {{"x", true}}}};
    EXPECT_EQ(readRequired<std::string>(record, "mode"), "enforce");
    EXPECT_EQ(readRequired<std::string>(record, "count"), std::nullopt);
    EXPECT_EQ(readRequired<std::string>(record, "none"), std::nullopt);
    EXPECT_EQ(readRequired<std::string>(record, "absent"), std::nullopt);
    EXPECT_EQ(readRequired<bool>(record, "count"), std::nullopt);
    EXPECT_EQ(readRequired<Date>(record, "started"), Date{12.5});
    EXPECT_EQ(readRequired<Date>(record, "mode"), std::nullopt);
    EXPECT_EQ(readRequired<std::vector<std::string>>(record, "hosts"), (std::vector<std::string>{"a", "b"}));
    // One element of the wrong type refuses the whole list; nothing is skipped.
    EXPECT_EQ(readRequired<std::vector<std::string>>(record, "mixed"), std::nullopt);
    EXPECT_EQ((readRequired<std::map<std::string, bool>>(record, "flags")), (std::map<std::string, bool>{{"x", true}}));
    // Asking for json itself takes any value as it stands.
    EXPECT_EQ(readRequired<json>(record, "mixed"), json({"a", 1}));
    // A record that is not an object fails like a missing key instead of throwing.
    EXPECT_EQ(readRequired<std::string>(json::array({"mode"}), "mode"), std::nullopt);

    std::optional<int64_t> count;
    EXPECT_TRUE(readOptional(record, "count", count));
    EXPECT_EQ(count, 3);
    // count still holds 3 from the read before, so this shows that an absent key clears the old
    // value.
    EXPECT_TRUE(readOptional(record, "absent", count));
    EXPECT_EQ(count, std::nullopt);
    EXPECT_TRUE(readOptional(record, "none", count));
    EXPECT_EQ(count, std::nullopt);
    // count ends up empty for an absent key and for a mistyped one; only the return value tells
    // them apart.
    EXPECT_FALSE(readOptional(record, "mode", count));
    EXPECT_EQ(count, std::nullopt);
}

TEST(JSON, TolerantReadersTakeTheDefaultForFaultyKeys) {
    const json record = {{"closed", "yes"}, {"added", 2}, {"none", nullptr}, {"name", "x"}};
    EXPECT_EQ(readTolerant(record, "closed", false), false);
    // The type is spelled out because a plain 0 would make the reader deduce int.
    EXPECT_EQ(readTolerant<int64_t>(record, "added", 0), 2);
    // Null counts as missing here, so it yields the default and not zero.
    EXPECT_EQ(readTolerant<int64_t>(record, "none", 7), 7);
    EXPECT_EQ(readTolerant<int64_t>(record, "absent", 7), 7);
    EXPECT_EQ(readTolerant<std::string>(record, "name", ""), "x");
    EXPECT_EQ(readTolerant<std::string>(json("not an object"), "name", "fallback"), "fallback");
}

TEST(JSON, ReadsTypesThroughTheirOwnCoding) {
    const json record = {{"id", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"}, {"bad", "e621e1f8"}, {"ids", {"nope"}}};
    EXPECT_EQ(readRequired<platform::UUID>(record, "id"),
              platform::UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    EXPECT_EQ(readRequired<platform::UUID>(record, "bad"), std::nullopt);
    // The failure of one element's own reader carries up through the vector.
    EXPECT_EQ(readRequired<std::vector<platform::UUID>>(record, "ids"), std::nullopt);
}

namespace {

// Accepts only objects whose "n" is a positive integer.
struct Positive {
    int64_t n = 0;
    // The readers call this for each Positive they meet, also inside containers. An empty result
    // means refusal.
    static std::optional<Positive> fromJSON(const json& value) {
        auto n = readRequired<int64_t>(value, "n");
        // n is also empty when value is no object or has no whole number at "n", so one check
        // covers every refusal.
        if (!n || *n <= 0) return std::nullopt;
        return Positive{*n};
    }
};

}  // namespace

TEST(JSON, ReadsRecordsThroughTheirOwnReaderInsideContainers) {
    // Reading goes down through the map and the vector to fromJSON for each record.
    auto read = readValue<std::map<std::string, std::vector<Positive>>>(json::parse(R"({"a":[{"n":1},{"n":2}]})"));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->at("a").at(1).n, 2);
    // The first record is good, but the zero in the second refuses the list.
    EXPECT_EQ(readValue<std::vector<Positive>>(json::parse(R"([{"n":1},{"n":0}])")), std::nullopt);
    std::optional<Positive> field;
    // The key is present and its record is refused, so this is a failure and not an absent field.
    EXPECT_FALSE(readOptional(json::parse(R"({"p":{"n":-1}})"), "p", field));
    EXPECT_TRUE(readOptional(json::parse(R"({"p":null})"), "p", field));
    EXPECT_FALSE(field.has_value());
}

TEST(JSON, WritesOptionalFieldsOnlyWhenPresentAndInTheOrderSet) {
    // An ordered_json keeps keys in the order they were set, which the expected text relies on.
    nlohmann::ordered_json record;
    record["mode"] = "enforce";
    platform::writeOptional(record, "listMode", std::optional<std::string>());
    // An optional holding false is still present and must be written; only an empty optional
    // leaves its key out.
    platform::writeOptional(record, "splitRoutes", std::optional<bool>(false));
    record["blockText"] = "";
    platform::writeOptional(record, "startedAt", std::optional<Date>(Date{1.5}));
    EXPECT_EQ(platform::compactJSON(record), R"({"mode":"enforce","splitRoutes":false,"blockText":"","startedAt":1.5})");

    // Plain json keeps its keys sorted, at every level.
    json sorted = {{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}};
    EXPECT_EQ(platform::compactJSON(sorted), R"({"a":{"c":3,"d":2},"b":1})");
    EXPECT_EQ(platform::prettyJSON(json{{"a", 1}}), "{\n  \"a\": 1\n}");
    // A lone 0xff is not valid UTF-8 and becomes U+FFFD, the three bytes EF BF BD, instead of
    // making the writer throw. The slash stays unescaped.
    EXPECT_EQ(platform::compactJSON(json("a\xff/b")), "\"a\xEF\xBF\xBD/b\"");
}

// Pieces end anywhere, inside a string, an escape or a replaced byte; the
// text they make is compactJSON's. A refused piece is the last handed on.
TEST(JSON, WritesInPiecesWhatCompactJSONWrites) {
    nlohmann::ordered_json document;
    document["mode"] = "off";
    std::string list;
    // Each line holds characters that grow when written: tab, quote and newline take two bytes
    // each, the bad byte three. At 22 bytes or more a line the text passes 440000 bytes, far more
    // than one piece of 65536 can carry.
    for (int index = 0; index < 20000; ++index) list += "site" + std::to_string(index) + ".example\t\"\xff\n";
    document["listText"] = list;
    document["sorted"] = json{{"b", 1}, {"a", 2}};
    std::string written;
    size_t pieces = 0;
    size_t longest = 0;
    EXPECT_TRUE(platform::writeCompactJSON(document, [&](platform::ByteSpan piece) {
        // The bytes are copied during the call, so nothing here depends on the piece outliving it.
        written += platform::asText(piece);
        ++pieces;
        longest = std::max(longest, piece.size());
        return true;
    }));
    EXPECT_EQ(written, platform::compactJSON(document));
    EXPECT_GT(pieces, 1u);
    EXPECT_LE(longest, size_t(64) << 10);

    size_t handed = 0;
    // The same document needs several pieces, so a count of one shows that writing stopped at the
    // refusal.
    EXPECT_FALSE(platform::writeCompactJSON(document, [&handed](platform::ByteSpan) {
        ++handed;
        return false;
    }));
    EXPECT_EQ(handed, 1u);
}
