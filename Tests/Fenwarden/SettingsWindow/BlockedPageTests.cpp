/*
 * Drives the page that lists blocked connections, from the records in the model to the table, the
 * detail pane, the footer and the clear button. The fixture ties the model's actions to a bridge
 * whose settings, daemon and alerts are test doubles, so a click can be followed to the setting or
 * daemon call it causes. Where only the logic matters, the tests build a BlockedLog on the model
 * without a page. Model changes reach the widgets when the test time settles, so checks on the
 * page follow a settle.
 */
#include "Fenwarden/SettingsWindow/Views/BlockedPage.h"

#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Fenwarden/Controls/Views/SearchField.h"
#include "Fenwarden/Core/AppNames.h"
#include "Fenwarden/SettingsWindow/RecordingPageServices.h"
#include "Fenwarden/SettingsWindow/TypeInto.h"

namespace fenwarden::testing {
namespace {

using Reason = BlockRecord::Reason;
using Mode = Policy::ListMode;

// The last letter of the app id comes from the time: 1000 % 26 is 12, which gives org.example.m,
// and 1001 gives org.example.n. The letters repeat after 26 records, the times do not.
BlockRecord record(std::string target, std::string app, Reason reason = Reason::noSecureConnection,
                   double time = 1000) {
    return BlockRecord{.time = platform::Date{time}, .target = std::move(target), .app = std::move(app),
                       .reason = reason, .appID = "org.example." + std::string(1, char('a' + int(time) % 26))};
}

// Records with distinct times, so distinct ids.
std::vector<BlockRecord> numbered(size_t count) {
    std::vector<BlockRecord> records;
    // Even positions belong to Browser and odd ones to Mail, so a log of two or more records has
    // two programs to filter by.
    for (size_t at = 0; at < count; ++at)
        records.push_back(record("host" + std::to_string(at) + ".example", at % 2 ? "Mail" : "Browser",
                                 Reason::noSecureConnection, 1000.0 + double(at)));
    return records;
}

class BlockedPageTest : public ::testing::Test {
protected:
    // The buttons that change a rule depend on these actions; without them a record offers only
    // Copy Address.
    void SetUp() override { model().actions = std::static_pointer_cast<UIActions>(world.bridge); }

    UIModel& model() { return world.bridge->model; }

    std::unique_ptr<BlockedPage> open(std::optional<std::string> selecting = std::nullopt) {
        auto page = std::make_unique<BlockedPage>(model(), std::move(selecting), services);
        page->resize(760, 560);
        page->show();
        world.time.settle();
        return page;
    }

    std::vector<std::string> buttonTitles(const BlockRecord& shown) {
        std::vector<std::string> titles;
        // A fresh log for each call, so the titles follow the mode, entries and rules as they
        // stand now and nothing carries over from the row before.
        BlockedLog log(model(), std::nullopt, [](const std::string&) {});
        for (const auto& button : log.detail(shown).buttons) titles.push_back(button.title);
        return titles;
    }

    BridgeWorld world;
    RecordingPageServices services;
};

// Keeps "not known" apart from "none". Without a status the page must not claim an empty log or a
// count of 0, yet records that did arrive stay in the table. Once a status is there, the same
// empty log reads as no blocked connections.
TEST_F(BlockedPageTest, ALogTheDaemonDidNotGiveIsNotCalledEmpty) {
    world.bridge->start();
    world.time.settle();
    // The case rests on there being no status yet; with one, the filter would count as reachable.
    ASSERT_FALSE(world.controller->status.get());
    EXPECT_TRUE(model().filterUnreachable.get()) << "no status has come";
    auto page = open();
    EXPECT_EQ(page->empty().text(), "The filter isn't reachable");
    EXPECT_EQ(page->footer().text(),
              "The filter isn't reachable, so today's blocks aren't known · Records are kept for 30 days");

    model().log = numbered(2);
    world.time.settle();
    EXPECT_EQ(page->tableModel().rowCount(), 2) << "what it gave before stays";

    world.controller->status = FilterStatus{};
    world.time.settle();
    EXPECT_FALSE(model().filterUnreachable.get());
    model().log = {};
    world.time.settle();
    EXPECT_EQ(page->empty().text(), "No blocked connections");
    EXPECT_EQ(page->footer().text(), "Blocked today: 0 · Records are kept for 30 days");
}

TEST_F(BlockedPageTest, AnEmptyLogAndALogWithNothingFound) {
    auto page = open();
    EXPECT_TRUE(page->empty().isVisible());
    EXPECT_EQ(page->empty().text(), "No blocked connections");
    EXPECT_FALSE(page->clearButton().isEnabled());
    EXPECT_EQ(page->footer().text(), "Blocked today: 0 · Records are kept for 30 days");

    model().log = numbered(3);
    // The count is its own value in the model, not the number of rows: three records are listed
    // while the footer says 1,234.
    model().blockedToday = 1234;
    world.time.settle();
    EXPECT_FALSE(page->empty().isVisible());
    EXPECT_EQ(page->tableModel().rowCount(), 3);
    EXPECT_EQ(page->footer().text(), "Blocked today: 1,234 · Records are kept for 30 days");

    typeInto(page->search(), "nowhere");
    world.time.settle();
    EXPECT_EQ(page->tableModel().rowCount(), 0);
    EXPECT_TRUE(page->empty().isVisible());
    EXPECT_EQ(page->empty().text(), "Nothing found");
    // Clearing concerns the whole log, so the button stays enabled while a search hides all three
    // records.
    EXPECT_TRUE(page->clearButton().isEnabled());
}

// The expected rows are positions in the unfiltered log. MAIL finds record 0 by its target and
// record 1 by its program; TEST with Browser leaves only record 2, as a.test belongs to Mail App.
// A program has to match in full, so "Brow" finds nothing.
TEST_F(BlockedPageTest, TheSearchFindsTargetsAndProgramsInAnyCaseNeverReasons) {
    model().log = {record("mail.example", "Browser", Reason::denied), record("a.test", "Mail App"),
                   record("b.test", "Browser")};
    BlockedLog log(model(), std::nullopt, [](const std::string&) {});
    const struct {
        const char* search;
        const char* program;
        std::vector<size_t> rows;
    } cases[] = {
        {"MAIL", "", {0, 1}},
        {"Internet access", "", {}},  // the first record's reason
        {"", "Browser", {0, 2}},
        {"TEST", "Browser", {2}},
        {"", "Brow", {}},
    };
    for (const auto& row : cases) {
        log.setSearch(row.search);
        log.setProgram(row.program);
        EXPECT_EQ(log.rows(), row.rows) << row.search << " / " << row.program;
        EXPECT_EQ(log.programNames(), (std::set<std::string>{"Browser", "Mail App"})) << "hidden ones included";
    }
}

// The buttons depend on the mode in force now, on the mode and reason stored in the record, and on
// the rules that exist at the moment. Copy Address is there in each row and comes last. The
// launcher rule set up here belongs to org.example.app, so a record launched by org.other gets no
// button about a rule.
TEST_F(BlockedPageTest, TheButtonsOfASelectedRecord) {
    world.settings->setDeniedApps({"org.example.app"});
    world.settings->setLauncherRule("org.example.app", true);
    const auto with = [](Reason reason, auto change) {
        auto made = record("www.example.com", "Helper", reason);
        change(made);
        return made;
    };
    const auto same = [](BlockRecord&) {};
    const auto launched = [](BlockRecord& r) { r.launchedBy = "org.example.app"; };
    // The record carries the mode it was blocked in. In the black list, a record without that mark
    // gets no list button, as the row "blocked in the other mode" shows.
    const auto blackList = [](BlockRecord& r) { r.listMode = Mode::blocklist; };
    const std::string copy = "Copy Address";
    const struct {
        const char* name;
        Mode mode;
        BlockRecord shown;
        std::vector<std::string> titles;
    } rows[] = {
        {"white list", Mode::allowlist, with(Reason::noSecureConnection, same), {"Allow example.com", copy}},
        {"blocked in the other mode", Mode::blocklist, with(Reason::noSecureConnection, same), {copy}},
        {"covered in the black list", Mode::blocklist, with(Reason::excluded, blackList),
         {"Remove example.com from the black list", copy}},
        {"not covered", Mode::blocklist,
         with(Reason::excluded, [](BlockRecord& r) { r.listMode = Mode::blocklist; r.target = "other.test"; }), {copy}},
        {"denied", Mode::allowlist, with(Reason::denied, same), {copy}},
        {"launched, with its rule", Mode::allowlist, with(Reason::denied, launched),
         {"Don't Apply the Rule of " + AppNames::found("org.example.app").name + " to This Program", copy}},
        {"launched, no list button", Mode::allowlist, with(Reason::noSecureConnection, launched), {copy}},
        {"launched, no rule left, a site", Mode::allowlist,
         with(Reason::siteNotMet, [](BlockRecord& r) { r.launchedBy = "org.other"; r.site = "s.example"; }),
         {"Change Condition…", copy}},
        {"unverified without a site", Mode::allowlist, with(Reason::siteUnverified, same), {copy}},
    };
    for (const auto& row : rows) {
        // Settings and model each hold the mode; both are set, so that no row runs with the two
        // disagreeing.
        world.settings->listMode = row.mode;
        model().listMode = row.mode;
        if (row.mode == Mode::blocklist) world.settings->setEntries({"example.com"}, false);
        EXPECT_EQ(buttonTitles(row.shown), row.titles) << row.name;
    }
    // The last row left the white list in force. The black list has to be back before rows[2]
    // offers its Remove button again, and the count of two proves that it does, so its absence
    // afterwards is due to the missing bridge alone.
    world.settings->listMode = Mode::blocklist;
    model().listMode = Mode::blocklist;
    ASSERT_EQ(buttonTitles(rows[2].shown).size(), 2u);
    model().actions.reset();
    EXPECT_EQ(buttonTitles(rows[2].shown), std::vector<std::string>{copy}) << "without the bridge";
}

TEST_F(BlockedPageTest, ButtonsActThroughTheBridgeAndTheSelectionComesBack) {
    auto records = numbered(3);
    records[2].target = "www.example.org";
    model().log = records;
    auto page = open(records[2].id());
    EXPECT_TRUE(page->detail().isVisible());
    EXPECT_EQ(page->table().selectedID(), records[2].id());
    EXPECT_EQ(page->explanation().text().toStdString(), records[2].explanation());
    ASSERT_EQ(page->detailButtons().size(), 2u);

    page->detailButtons()[1]->click();
    EXPECT_EQ(services.copied, std::vector<std::string>{"www.example.org"});
    page->detailButtons()[0]->click();
    EXPECT_EQ(world.settings->entries(false), (FilterSettings::TextList{"example.org"}));

    typeInto(page->search(), "host0");
    // The search hides the selected row and the detail pane with it, but the log remembers the id
    // and selects the record again once it is back in view.
    world.time.settle();
    EXPECT_FALSE(page->detail().isVisible());
    typeInto(page->search(), "");
    world.time.settle();
    EXPECT_TRUE(page->detail().isVisible());
    EXPECT_EQ(page->table().selectedID(), records[2].id()) << "the selection survives the filter";

    page->table().selectRow(0);
    EXPECT_EQ(page->log().selection(), records[0].id());
    EXPECT_EQ(page->explanation().text().toStdString(), records[0].explanation());
}

// Growth goes in steps of 5000 from a start of 5000, and only while the log is incomplete.
// Reaching the last row raises the limit one step, and choosing a program lifts it to the largest
// value, since its records may lie anywhere in the log.
TEST_F(BlockedPageTest, TheLogGrowsForSearchesAndForItsLastRow) {
    model().logComplete = false;
    model().log = numbered(200);
    auto page = open();
    EXPECT_EQ(model().logLimit.get(), 5000) << "the last row is out of view";

    page->table().scrollToBottom();
    world.time.settle();
    EXPECT_EQ(model().logLimit.get(), 10000);

    // While the log is complete nothing grows; the search stays.
    model().logComplete = true;
    typeInto(page->search(), "host1");
    world.time.settle();
    EXPECT_EQ(model().logLimit.get(), 10000);
    model().logComplete = false;
    // One record fewer than before, so the model sees a changed log. The search for host1 keeps
    // 110 of the 199: host1, host10 to host19 and host100 to host198.
    model().log = numbered(199);  // a reload
    world.time.settle();
    EXPECT_EQ(model().logLimit.get(), 15000) << "the last row of the filtered view";

    typeInto(page->search(), "");
    world.time.settle();
    EXPECT_EQ(model().logLimit.get(), 15000) << "clearing the search does not lower it";
    page->picker().setCurrentIndex(2);
    world.time.settle();
    EXPECT_EQ(model().logLimit.get(), std::numeric_limits<int64_t>::max()) << "a program covers the whole log";
}

TEST_F(BlockedPageTest, ClearAsksFirst) {
    // A complete log does not raise its limit by itself, which matters because the requests for
    // the log are counted at the end.
    model().logComplete = true;
    model().log = numbered(1);
    auto page = open();
    page->clearButton().click();
    ASSERT_EQ(world.alerts.shown().size(), 1u);
    EXPECT_EQ(world.alerts.shown()[0].message, "Clear the log of blocks?");
    ASSERT_TRUE(world.alerts.answer(Alert::response(1)));
    // The fence stands before the count, because zero calls would prove little while one could
    // still be on its way.
    world.fence(0);
    EXPECT_EQ(world.callsOf("clearLogWithReply:"), 0u) << "Cancel does nothing";

    // The page shows the log the filter answers after clearing it.
    world.daemon.script("blockLogWithLimit:reply:", {platform::Bytes{'[', ']'}});
    page->clearButton().click();
    ASSERT_TRUE(world.alerts.answer(Alert::firstButton));
    // The empty log arrives with the scripted answer, a JSON list without elements, so the test
    // waits for the model instead of checking right after the click. The counts of one below also
    // confirm that the cancelled attempt sent nothing.
    ASSERT_TRUE(world.time.settleUntil([&] { return model().log.get().empty(); }));
    EXPECT_EQ(world.callsOf("clearLogWithReply:"), 1u);
    EXPECT_EQ(world.callsOf("blockLogWithLimit:reply:"), 1u) << "reloaded, not emptied in place";
    EXPECT_FALSE(page->clearButton().isEnabled());
}

}  // namespace
}  // namespace fenwarden::testing
