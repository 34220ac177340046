/*
 * Checks how a FilterStatus passes between JSON text and its fields, in both directions. The
 * reading tests take the shared sample from RecordSamples.h, alter it where needed, and hand its
 * dumped text to decodeRecord, which yields an empty optional for a refused document. The writing
 * test compares encodeRecord against literal text, so it pins key order, spacing and the omission
 * of unset fields. The last test covers equality between an absent and a false flag.
 */
#include "FilterExtension/Records/FilterStatus.h"

#include <gtest/gtest.h>

#include "FilterExtension/Records/RecordCoding.h"
#include "RecordSamples.h"

using nlohmann::json;

namespace fenwarden {
namespace {

TEST(FilterStatus, ReadsEveryFieldOfItsSample) {
    auto status = decodeRecord<FilterStatus>(samples::filterStatus().dump());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->mode, Policy::Mode::enforce);
    EXPECT_EQ(status->revertAt, platform::Date{3600.5});
    EXPECT_EQ(status->listEntries, 42);
    EXPECT_EQ(status->route, "wg0");
    EXPECT_TRUE(status->tunnelUp);
    // The parentheses keep the commas inside the braces from being split into separate macro
    // arguments.
    EXPECT_EQ(status->counts, (std::map<std::string, int64_t>{{"listed", 7}, {"blocked", 2}}));
    EXPECT_EQ(status->recent, std::vector<FilterEvent>{samples::filterEvent()});
    EXPECT_EQ(status->startedAt, platform::Date{60.5});
    EXPECT_EQ(status->armed, true);
    EXPECT_EQ(status->lookupsPast, false);
    EXPECT_EQ(status->chosen, true);
    EXPECT_EQ(status->programsSearched, true);
    EXPECT_EQ(status->blockedToday, 2);
    EXPECT_EQ(status->yieldedToTamsel, false);
    EXPECT_EQ(status->proposedApps, std::vector<std::string>{"org.example.vpn"});
    EXPECT_EQ(status->connectingApps, std::vector<std::string>{"org.example.vpn"});
    EXPECT_EQ(status->filtering, true);
    EXPECT_EQ(status->ownLookups, std::vector<std::string>{"tracker.example"});
    EXPECT_EQ(status->closedUnseen, std::vector<std::string>{"ads.example"});
    EXPECT_EQ(status->elsewhere, true);
    EXPECT_EQ(status->mayTakeControl, true);
    EXPECT_EQ(status->rulesFailed, false);
    EXPECT_EQ(status->askingApps, std::vector<std::string>{"org.example.other-vpn"});
    EXPECT_EQ(status->signInBlocked, true);
    EXPECT_EQ(status->proxyClient, "org.example.proxy");
    EXPECT_EQ(status->proxyUnchecked, "autoConf");
    EXPECT_EQ(status->proxyOwner, "org.example.proxy-owner");
    EXPECT_EQ(status->proxyElsewhere, true);
    EXPECT_EQ(status->siteWatch, decodeRecord<SiteWatchReport>(samples::siteWatchReport().dump()));
    EXPECT_EQ(status->splitRoutes, decodeRecord<SplitRoutesReport>(samples::splitRoutesReport().dump()));
}

TEST(FilterStatus, RefusesAModeOutsideTheThree) {
    // Names match exactly, so a capital letter is enough for refusal, and a bad mode rejects the
    // whole document instead of falling back to a default.
    for (const char* mode : {"Enforce", "block", ""}) {
        json document = samples::filterStatus();
        document["mode"] = mode;
        EXPECT_EQ(decodeRecord<FilterStatus>(document.dump()), std::nullopt) << mode;
    }
}

TEST(FilterStatus, WritesItsRequiredFieldsAndTheFlagsThatAreSet) {
    // The written form counts seconds from the start of 2001, which is 978307200 in Unix time, so
    // 978307260.5 comes out as 60.5.
    FilterStatus status{.startedAt = platform::Date::fromUnix(978307260.5)};
    EXPECT_EQ(encodeRecord(status),
              R"({"counts":{},"listEntries":0,"mode":"observe","recent":[],"startedAt":60.5,"tunnelUp":false})");
    status.armed = false;
    // An optional holding an empty list counts as present and is written as [], whereas an unset
    // one leaves no key.
    status.proposedApps = std::vector<std::string>{};
    EXPECT_EQ(encodeRecord(status), R"({"armed":false,"counts":{},"listEntries":0,"mode":"observe",)"
                                    R"("proposedApps":[],"recent":[],"startedAt":60.5,"tunnelUp":false})");
}

TEST(FilterStatus, EqualityTellsAbsentFromFalse) {
    FilterStatus status;
    FilterStatus withFlag = status;
    withFlag.signInBlocked = false;
    EXPECT_NE(status, withFlag);
    withFlag.signInBlocked.reset();
    EXPECT_EQ(status, withFlag);
}

}  // namespace
}  // namespace fenwarden
