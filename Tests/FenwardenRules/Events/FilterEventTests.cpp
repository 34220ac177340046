/*
 * Checks the recorded filter event: the target it names, the short text that explains its
 * decision, and its JSON form. The optional fields tell absent from false or empty, and that
 * difference counts for equality and JSON even where the explanation reads the same. Reading is
 * strict: time, blocked and count must be there, and a known field of the wrong type refuses the
 * whole event.
 */
#include "FenwardenRules/Events/FilterEvent.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Data/JSON.h"

using namespace fenwarden;

namespace {

// The quarter second has an exact binary value, so the time can be compared for equality after a
// round trip through JSON.
FilterEvent event(std::optional<std::string> host = std::nullopt, std::optional<std::string> ip = std::nullopt) {
    return FilterEvent(platform::Date{757382400.25}, std::move(host), std::move(ip), "443", "org.app", true, 1,
                       std::nullopt, std::nullopt);
}

}  // namespace

TEST(FilterEvent, TargetPrefersHostThenAddress) {
    EXPECT_EQ(event("example.com", "1.2.3.4").target(), "example.com");
    EXPECT_EQ(event(std::nullopt, "1.2.3.4").target(), "1.2.3.4");
    EXPECT_EQ(event().target(), "?");
    // An empty host is still a host, so the target is empty and not "?"; only absent values are
    // passed over.
    EXPECT_EQ(event("").target(), "");
}

TEST(FilterEvent, WhyJoinsItsParts) {
    // A flag adds its word only when true. An empty listMode is present and adds an empty part,
    // giving "excluded,". The country shows only behind a site state and the proxy owner only
    // behind viaProxy; site, own and siteInTurn never add a part.
    struct Case {
        std::function<void(FilterEvent&)> set;
        const char* why;
    } cases[] = {
        {[](FilterEvent&) {}, ""},
        {[](FilterEvent& e) { e.excluded = false; e.denied = false; }, ""},
        {[](FilterEvent& e) { e.listMode = "allowlist"; e.denied = true; e.siteState = "notMet"; },
         "allowlist,denied,site:notMet"},
        {[](FilterEvent& e) { e.listMode = "allowlist"; e.denied = true; e.siteState = "notMet"; e.siteCountry = "DE"; },
         "allowlist,denied,site:notMet:DE"},
        {[](FilterEvent& e) { e.excluded = true; e.listMode = ""; }, "excluded,"},
        {[](FilterEvent& e) { e.siteCountry = "DE"; e.proxyOwner = "Tool"; e.site = "s"; e.own = true; e.siteInTurn = true; },
         ""},
        {[](FilterEvent& e) {
             // Sets every part at once to fix their order; siteCountry stays absent, so the site
             // part ends at its state.
             e.excluded = true; e.bypassed = true; e.listMode = "blocklist"; e.denied = true; e.closed = true;
             e.noRoom = true; e.siteState = "unmeasurable"; e.launchedBy = "com.example.terminal";
             e.viaProxy = "program"; e.proxyOwner = "Tool";
         },
         "excluded,bypassed,blocklist,denied,closed,noRoom,site:unmeasurable,launchedBy:com.example.terminal,"
         "proxy:program:Tool"},
        {[](FilterEvent& e) { e.viaProxy = "device"; }, "proxy:device"},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh event, so no flag carries over from the row before.
        FilterEvent e = event("example.com");
        c.set(e);
        EXPECT_EQ(e.why(), c.why);
    }
}

TEST(FilterEvent, JSONRoundTripAndKeyOrder) {
    FilterEvent bare(platform::Date{1.5}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, 1,
                     std::nullopt, std::nullopt);
    // Absent fields leave their keys out altogether instead of writing null.
    EXPECT_EQ(nlohmann::ordered_json(bare).dump(), R"({"time":1.5,"blocked":false,"count":1})");
    EXPECT_EQ(FilterEvent::fromJSON(nlohmann::json(bare)), bare);

    FilterEvent full = event("example.com", "1.2.3.4");
    full.count = 3;
    // Some flags are set to false on purpose: a false flag must be written and read back as false,
    // not dropped like an absent one.
    full.excluded = false;
    full.bypassed = true;
    full.listMode = "blocklist";
    full.denied = true;
    full.closed = false;
    full.noRoom = true;
    full.own = false;
    full.site = "bank.example";
    full.siteState = "notMet";
    full.siteCountry = "DE,FR";
    full.siteInTurn = true;
    full.launchedBy = "com.example.terminal";
    full.viaProxy = "program";
    full.proxyOwner = "Tool";
    nlohmann::ordered_json ordered = full;
    std::vector<std::string> keys;
    for (const auto& [key, value] : ordered.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "host", "ip", "port", "app", "blocked", "count", "excluded",
                                              "bypassed", "listMode", "denied", "closed", "noRoom", "own", "site",
                                              "siteState", "siteCountry", "siteInTurn", "launchedBy", "viaProxy",
                                              "proxyOwner"}));
    // Goes through text and the project's own JSON parser, while the bare event above was read
    // from a JSON value directly.
    EXPECT_EQ(FilterEvent::fromJSON(*platform::parseJSON(ordered.dump())), full);

    FilterEvent withoutFlag = full;
    // Excluded goes from false to absent. The events are then unequal, but the explanation stays
    // the same because neither adds a word.
    withoutFlag.excluded.reset();
    EXPECT_NE(withoutFlag, full);
    EXPECT_EQ(withoutFlag.why(), full.why());
}

TEST(FilterEvent, ReadingRequiresTimeBlockedAndCount) {
    // The parse result is dereferenced unchecked, so each text must be well-formed JSON; only its
    // meaning may be wrong.
    auto read = [](const char* text) { return FilterEvent::fromJSON(*platform::parseJSON(text)); };
    EXPECT_TRUE(read(R"({"time":1,"blocked":true,"count":2,"denied":null,"unknown":"x"})"));
    EXPECT_EQ(read(R"({"time":1,"blocked":true,"count":2,"denied":null})")->denied, std::nullopt);
    // Covers missing and mistyped required fields, a fractional count, optional fields of the
    // wrong type and a top-level array. A wrong optional field is not treated as absent; only null
    // is.
    for (const char* text : {R"({"time":1,"blocked":true})", R"({"time":1,"blocked":"true","count":1})",
                             R"({"blocked":true,"count":1})", R"({"time":"2024","blocked":true,"count":1})",
                             R"({"time":1,"blocked":true,"count":1.5})", R"({"time":1,"blocked":true,"count":1,"host":7})",
                             R"({"time":1,"blocked":true,"count":1,"denied":"yes"})", R"([1])"}) {
        EXPECT_EQ(read(text), std::nullopt) << text;
    }
}
