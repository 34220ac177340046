/*
 * Tests the search through a subscription's entries, first the matching function alone and then
 * the sheet that runs it. A sheet loads the entries of a stored subscription and runs a first pass
 * without a query; a typed query waits out the typing pause before its pass, and the results
 * arrive later in `matches` and `matchCount`. The fixture counts passes and deliveries, so a test
 * can wait for the one it caused. Ticks change the sheet's own set and, while the model has its
 * actions, the stored one.
 */
#include "Fenwarden/ListPages/SubscriptionEntriesSheet.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/ListPages/EntryMatch.h"
#include "Fenwarden/Settings/SettingsFixture.h"
#include "Fenwarden/Support/AppTestTime.h"

namespace fenwarden::testing {
namespace {

// The notes tested here start with it; a second part follows when more entries match than are
// shown.
const std::string firstSentence =
    "Unticked addresses are excluded from the subscription and don't return when it updates.";

std::vector<std::string> numbered(size_t count) {
    std::vector<std::string> entries;
    entries.reserve(count);
    for (size_t index = 0; index < count; ++index) entries.push_back("host" + std::to_string(index) + ".example");
    return entries;
}

TEST(EntryMatchTest, MatchesKeepTheFirstInOrderAndCountAll) {
    const std::vector<std::string> entries{"ads.example", "xn--mnchen-3ya.example", "tracker.example",
                                           "shop.example", "ads.tracker.example", "mail.example"};
    const auto never = [] { return false; };
    struct Case {
        const char* label;
        std::string query;
        size_t limit;
        EntryMatches expected;
    } cases[] = {
        {"empty: all, up to the limit", "", 2, {6, {"ads.example", "xn--mnchen-3ya.example"}}},
        {"three, in order", "tracker", 10, {2, {"tracker.example", "ads.tracker.example"}}},
        {"past the limit still counts", "example", 3, {6, {"ads.example", "xn--mnchen-3ya.example", "tracker.example"}}},
        {"Unicode finds the Punycode entry", "münchen", 10, {1, {"xn--mnchen-3ya.example"}}},
        {"the stored form too", "xn--mnchen", 10, {1, {"xn--mnchen-3ya.example"}}},
        {"none", "absent", 10, {0, {}}},
    };
    // The count covers the whole list while the limit cuts just the kept entries: `example` with
    // limit 3 counts 6 and keeps the first 3.
    for (const auto& test : cases)
        EXPECT_EQ(matchEntries(entries, test.query, test.limit, never), test.expected) << test.label;
}

TEST(EntryMatchTest, APassAsksToGiveUpBeforeEvery20000thEntry) {
    const auto entries = numbered(250'000);
    int asked = 0;
    const auto found = matchEntries(entries, "host12", 1000, [&] {
        ++asked;
        return false;
    });
    // 250000 entries in steps of 20000 start at 0, 20000 and so on up to 240000, which makes 13
    // questions.
    EXPECT_EQ(asked, 13);
    ASSERT_TRUE(found);
    // The counts by length are 1 + 10 + 100 + 1000 + 10000.
    EXPECT_EQ(found->count, 11'111);  // host12, host120…129, …, host120000…129999

    asked = 0;
    // The third question comes before the entry at index 40000, and a yes there gives no partial
    // result at all.
    EXPECT_EQ(matchEntries(entries, "host", 1000, [&] { return ++asked == 3; }), std::nullopt) << "given up";
    EXPECT_EQ(asked, 3);
    platform::CancelToken cancelled;
    cancelled.cancel();
    // A token works in place of the function and, cancelled beforehand, ends the pass without a
    // result.
    EXPECT_EQ(matchEntries(entries, "host", 1000, cancelled), std::nullopt);
}

class SubscriptionEntriesSheetTest : public ::testing::Test {
protected:
    void SetUp() override { model().actions = std::static_pointer_cast<UIActions>(world.bridge); }

    UIModel& model() { return world.bridge->model; }

    // Stores the entries under a link and returns an item with the same id, which the sheet needs
    // to find them: an item with an unknown id loads nothing.
    SubscriptionItem subscribe(std::vector<std::string> entries, std::string url = "https://lists.example/a.txt") {
        const auto link = testsupport::makeLink(url);
        testsupport::storeLink(*world.settings, link, std::move(entries));
        return SubscriptionItem{.id = link.id, .url = url};
    }

    // A sheet that counts its passes, loaded as on screen, with its first
    // search done.
    std::unique_ptr<SubscriptionEntriesSheet> open(const SubscriptionItem& item) {
        auto sheet = std::make_unique<SubscriptionEntriesSheet>(
            model(), item, [] {},
            [this](const std::vector<std::string>& entries, std::string_view query, size_t limit,
                   const platform::CancelToken& token) {
                ++passes;
                return matchEntries(entries, query, limit, token);
            });
        // Two passes may find the same entries, and the wait for the second would fail if equal
        // results were held back.
        delivery = sheet->matches.observe([this](const auto&) { ++delivered; }, {.removeDuplicates = false});
        // Read after observing, so a call made on subscribing couldn't be taken for the first
        // search.
        const int before = delivered;
        sheet->load();
        EXPECT_TRUE(arrives(before));
        return sheet;
    }

    // Types `text` and waits out the pause and the pass.
    void type(SubscriptionEntriesSheet& sheet, const std::string& text) {
        // Taken before the text is set, so that no delivery is missed.
        const int before = delivered;
        sheet.search = text;
        time.advance(SubscriptionEntriesSheet::typingPause);
        ASSERT_TRUE(arrives(before));
    }

    bool arrives(int before) {
        return time.settleUntil([&] { return delivered > before; });
    }

    BridgeWorld world;
    testsupport::AppTestTime& time = world.time;
    // Atomic, so a pass may count itself on another thread than the test's.
    std::atomic<int> passes{0};
    int delivered = 0;
    platform::Subscription delivery;
};

TEST_F(SubscriptionEntriesSheetTest, ASmallSubscriptionIsShownWhole) {
    // Exactly as many as are shown at most, so the note has no second part.
    auto sheet = open(subscribe(numbered(1000)));
    EXPECT_EQ(sheet->matchCount.get(), 1000);
    EXPECT_EQ(sheet->matches.get(), numbered(1000));
    EXPECT_EQ(sheet->note(), firstSentence);
}

TEST_F(SubscriptionEntriesSheetTest, ALargeOneShowsItsFirstThousandAndSaysSo) {
    auto sheet = open(subscribe(numbered(250'000)));
    EXPECT_EQ(sheet->matchCount.get(), 250'000);
    EXPECT_EQ(sheet->matches.get().size(), 1000u);
    EXPECT_EQ(sheet->matches.get().back(), "host999.example");
    EXPECT_EQ(sheet->note(), firstSentence + " Shown: 1000 of 250000. The search finds the others.");

    type(*sheet, "host12345");
    // One entry with the number itself and ten with one more digit, 11 in all; below the limit the
    // second part of the note goes away.
    EXPECT_EQ(sheet->matches.get(), (std::vector<std::string>{"host12345.example", "host123450.example",
                                                              "host123451.example", "host123452.example",
                                                              "host123453.example", "host123454.example",
                                                              "host123455.example", "host123456.example",
                                                              "host123457.example", "host123458.example",
                                                              "host123459.example"}));
    EXPECT_EQ(sheet->note(), firstSentence);
}

TEST_F(SubscriptionEntriesSheetTest, TypingWithinThePauseStartsOnePassForTheLastText) {
    auto sheet = open(subscribe({"ads.example", "xn--mnchen-3ya.example", "shop.example", "ads.shop.example",
                                 "mail.example", "shop.example.org"}));
    // Opening the sheet already ran one pass.
    passes = 0;
    const int before = delivered;
    for (const char* typed : {" S", " SH", " SHO", " SHOP\t"}) {
        sheet->search = typed;
        // Each text starts the pause anew: four steps of 0.1 s pass without a search, and 0.05 s
        // more after the last one ends the pause. The spaces and the tab around the text and its
        // capitals make no difference to the matches.
        time.advance(0.1);
    }
    EXPECT_EQ(passes.load(), 0);
    time.advance(0.05);
    ASSERT_TRUE(arrives(before));
    EXPECT_EQ(passes.load(), 1);
    EXPECT_EQ(sheet->matches.get(), (std::vector<std::string>{"shop.example", "ads.shop.example", "shop.example.org"}));
    EXPECT_EQ(sheet->matchCount.get(), 3);

    type(*sheet, "MÜNCHEN");
    EXPECT_EQ(sheet->matches.get(), std::vector<std::string>{"xn--mnchen-3ya.example"});

    // Spaces only are no query: all, without the pause.
    const int spaced = delivered;
    sheet->search = " \t ";
    ASSERT_TRUE(arrives(spaced));
    EXPECT_EQ(sheet->matchCount.get(), 6);
    // A line break is part of the query.
    type(*sheet, "shop\n");
    EXPECT_EQ(sheet->matchCount.get(), 0);
}

TEST_F(SubscriptionEntriesSheetTest, UntickingAndTickingAgainLeavesBothSetsAsBefore) {
    const auto item = subscribe({"a.example", "b.example", "c.example"});
    // Excluded before the sheet opens, so that loading has to bring it along; the ticks on another
    // entry must leave it alone.
    world.settings->setExcluded({"c.example"}, true, item.id);
    auto sheet = open(item);
    EXPECT_EQ(sheet->removed.get(), std::set<std::string>{"c.example"});
    EXPECT_FALSE(sheet->isTicked("c.example"));

    sheet->setTicked("a.example", false);
    EXPECT_EQ(world.bridge->linkDetails(item.id).removed, (std::set<std::string>{"a.example", "c.example"}));
    EXPECT_FALSE(sheet->isTicked("a.example"));
    sheet->setTicked("a.example", true);
    EXPECT_EQ(world.bridge->linkDetails(item.id).removed, std::set<std::string>{"c.example"});
    EXPECT_EQ(sheet->removed.get(), std::set<std::string>{"c.example"});

    // Without the controller the sheet's own set still follows.
    model().actions.reset();
    sheet->setTicked("b.example", false);
    EXPECT_EQ(sheet->removed.get(), (std::set<std::string>{"b.example", "c.example"}));
    // The bridge still answers through `world`; only the model's pointer to it is gone.
    EXPECT_EQ(world.bridge->linkDetails(item.id).removed, std::set<std::string>{"c.example"});
}

TEST_F(SubscriptionEntriesSheetTest, NothingLoadsForAnUnknownSubscriptionOrWithoutTheController) {
    // open() expects a delivery here too, so an empty list still gets its first search.
    auto unknown = open(SubscriptionItem{.id = platform::UUID::random(), .url = "https://lists.example/gone.txt"});
    EXPECT_EQ(unknown->matchCount.get(), 0);
    EXPECT_TRUE(unknown->entries.get().empty());

    // Stored like the others, so the empty result comes from the missing controller.
    const auto item = subscribe({"a.example"});
    model().actions.reset();
    auto alone = open(item);
    EXPECT_TRUE(alone->entries.get().empty());
}

TEST_F(SubscriptionEntriesSheetTest, TheTitleLosesOnlyAnHTTPScheme) {
    const struct {
        const char* url;
        const char* title;
    } cases[] = {
        {"HTTPS://Lists.Example/A.txt", "Lists.Example/A.txt"},
        {"Http://lists.example/b.txt", "lists.example/b.txt"},
        {"ftp://lists.example/c.txt", "ftp://lists.example/c.txt"},
        {"lists.example/d.txt", "lists.example/d.txt"},
        {"https:/lists.example", "https:/lists.example"},
    };
    for (const auto& test : cases) {
        // The title needs only the address, so the sheet isn't loaded.
        const SubscriptionEntriesSheet sheet(model(), {.url = test.url}, [] {});
        EXPECT_EQ(sheet.title(), test.title) << test.url;
    }
}

}  // namespace
}  // namespace fenwarden::testing
