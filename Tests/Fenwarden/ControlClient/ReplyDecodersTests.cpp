/*
 * Feeds good, empty and broken bytes to the reply decoders and checks what comes back. Results
 * arrive through callbacks, so each test settles the test time before it compares them. Four
 * decoders report a failure as an empty optional and the settings decoder as an empty value. An
 * unreadable status ends the open question but leaves the shown status alone.
 */
#include "Fenwarden/ControlClient/ReplyDecoders.h"

#include <gtest/gtest.h>

#include "ConnectedFixture.h"

namespace fenwarden::testing {
namespace {

// The array and the object are never closed, so this fails as JSON and not merely as a reply of
// the wrong shape.
const platform::Bytes garbage = bytesOf("{\"not\": [");

// Each decoder with a good reply, empty data and garbage: only the good one
// decodes.
TEST(ReplyDecodersTest, EachDecoderGivesNilForEmptyDataAndGarbage) {
    testsupport::AppTestTime time;
    const struct {
        const char* name;
        platform::Bytes good;
        // The decoders yield different optional types, so each wrapper passes on just has_value(),
        // and one signature fits the whole table.
        std::function<void(const platform::Bytes&, std::function<void(bool)>)> decode;
    } rows[] = {
        {"secure-connection programs", bytesOf("[]"),
         [](const auto& data, auto decoded) {
             decodeSecureConnectionAppsReply(data, [decoded](auto value) { decoded(value.has_value()); });
         }},
        {"block log", bytesOf("[]"),
         [](const auto& data, auto decoded) {
             decodeBlockLogReply(data, [decoded](auto value) { decoded(value.has_value()); });
         }},
        {"traffic days", bytesOf("[]"),
         [](const auto& data, auto decoded) {
             decodeTrafficDaysReply(data, [decoded](auto value) { decoded(value.has_value()); });
         }},
        {"addresses", bytesOf(R"({"day":"","programs":{}})"),
         [](const auto& data, auto decoded) {
             decodeAddressesReply(data, [decoded](auto value) { decoded(value.has_value()); });
         }},
    };
    for (const auto& row : rows) {
        std::vector<bool> results;
        for (const auto& data : {row.good, platform::Bytes{}, garbage}) {
            row.decode(data, [&](bool decoded) { results.push_back(decoded); });
        }
        time.settle();
        // The results are compared in the order of the calls: good, empty, garbage.
        EXPECT_EQ(results, (std::vector<bool>{true, false, false})) << row.name;
    }
}

TEST(ReplyDecodersTest, TheSiblingEditionsSettingsFallBackToTheEmptyValue) {
    testsupport::AppTestTime time;
    std::vector<bool> empty;
    for (const auto& data : {platform::Bytes{}, garbage}) {
        decodeTamselSettingsReply(data, [&](TamselSettings settings) {
            empty.push_back(!settings.config && settings.programs.empty());
        });
    }
    time.settle();
    EXPECT_EQ(empty, (std::vector<bool>{true, true}));
}

TEST(ReplyDecodersTest, AnUnreadableStatusIsLoggedAndClearsTheQuestion) {
    // The three rows fail at different stages: no bytes, bytes that do not parse, and valid JSON
    // whose mode is unknown.
    const struct {
        platform::Bytes data;
        const char* logged;
    } rows[] = {
        {{}, "filter status unreadable: empty reply"},
        {garbage, "filter status unreadable: not JSON"},
        {bytesOf(R"({"mode":"sideways"})"), "filter status unreadable: not a status"},
    };
    for (const auto& row : rows) {
        ConnectedWorld world;
        // A status and an open question are set first, so the checks can tell a kept status from a
        // missing one and a cleared question from one never asked.
        world.controller->status = FilterStatus{};
        world.controller->askedAt = world.time.clock().now();
        world.controller->decodeStatusReply(row.data);
        world.time.settle();
        EXPECT_FALSE(world.controller->askedAt);
        EXPECT_TRUE(world.log.contains(row.logged)) << row.logged;
        EXPECT_EQ(world.controller->status.get(), FilterStatus{});
        EXPECT_FALSE(world.controller->latest);
    }
}

}  // namespace
}  // namespace fenwarden::testing
