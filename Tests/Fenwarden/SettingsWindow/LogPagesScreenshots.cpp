/*
 * Saves pictures of the blocked and the connections page in their states: empty, filled, searched
 * without a match, unreachable, narrow and with a row selected. The fixture's bridge world
 * supplies the model, and each test fills that model before it opens a window on a page. The
 * window is shown, the time settles, and only then is the picture taken. Along the way the tests
 * check the first detail button of selected rows and the wrapping of the narrow footer, so a
 * picture of the wrong state also fails as a test.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <QImage>

#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Fenwarden/Controls/Views/SearchField.h"
#include "Fenwarden/SettingsWindow/RecordingPageServices.h"
#include "Fenwarden/SettingsWindow/TypeInto.h"
#include "Fenwarden/SettingsWindow/Views/BlockedPage.h"
#include "Fenwarden/SettingsWindow/Views/ConnectionsPage.h"
#include "Fenwarden/SettingsWindow/Views/SettingsDetail.h"
#include "Fenwarden/SettingsWindow/Views/SettingsWindow.h"
#include "Fenwarden/Support/Screenshots.h"

namespace fenwarden::testing {
namespace {

using Reason = BlockRecord::Reason;
using Route = ConnectionRecord::Route;

// Reads the returned file back: QImage is null when a file is missing or can't be decoded, so a
// failed save shows up here.
void shoot(QWidget& widget, std::string_view page, std::string_view state) {
    const auto file = testsupport::saveScreenshots(widget, page, state);
    EXPECT_FALSE(QImage(QString::fromStdString(file.string())).isNull()) << page << "-" << state;
}

// Builds six records, newest first, with ages counted back from `now`. The first three are under
// an hour old, the others at least 25 hours (90000 s). The selection cases in the test pick rows 0
// to 3 by index, so a change of order here breaks them.
std::vector<BlockRecord> blocks(platform::Date now) {
    // The count is made from the age and lies between 1 and 7, so it differs between rows but not
    // between runs: 60 s gives 60 % 7 + 1 = 5, and 90000 s gives 2.
    const auto block = [&](std::string target, std::string app, Reason reason, double ago) {
        return BlockRecord{.time = now.adding(-ago), .target = std::move(target), .app = std::move(app),
                           .reason = reason, .count = int64_t(ago) % 7 + 1, .appID = "org.example.helper"};
    };
    std::vector<BlockRecord> records{
        block("www.example.com", "Firefox ESR", Reason::noSecureConnection, 60),
        block("tracker.example.net", "Mail", Reason::excluded, 600),
        block("updates.example.org", "Helper", Reason::denied, 3000),
        block("video.example", "Chromium", Reason::siteNotMet, 90000),
        block("2001:db8:85a3::8a2e:370:7334", "Not identified", Reason::noSecureConnection, 100000),
        block("a-very-long-host-name-that-does-not-fit.subdomain.example.com", "Program With A Long Name",
              Reason::closed, 200000),
    };
    // The fields set from here on are what the detail of a selected row depends on. Row 2 keeps no
    // country at all, which is not the same as "unknown" in row 1, and row 3 has a site country
    // (FR) that differs from the country of the connection (NL).
    records[0].country = "DE";
    records[1].listMode = Policy::ListMode::blocklist;
    records[1].country = "unknown";
    records[2].launchedBy = "org.example.launcher";
    records[3].site = "video.example";
    records[3].siteCountry = "FR";
    records[3].country = "NL";
    return records;
}

// One connection for each route used here, with amounts from 0 to 8'000'000'000 bytes to show the
// different lengths of the numbers. The country is a known code, "unknown" or missing.
std::vector<ConnectionRecord> connections() {
    const auto open = [](std::string app, std::string address, Route route, int64_t sent, int64_t received,
                         std::optional<std::string> country) {
        return ConnectionRecord{.app = std::move(app), .address = std::move(address), .route = route, .sent = sent,
                                .received = received, .country = std::move(country)};
    };
    return {
        open("Firefox ESR", "www.example.com", Route::secure, 2'345'678, 123'456'789, "DE"),
        open("Mail", "imap.example.net", Route::directListed, 45'000, 1'200'000, "unknown"),
        open("Firefox ESR", "192.0.2.10", Route::direct, 999, 1'500, "NL"),
        open("NetworkManager", "portal.example", Route::directSignIn, 300, 4'000, std::nullopt),
        open("WireGuard", "198.51.100.7", Route::secureServer, 8'000'000'000, 9'000'000, "CH"),
        open("Printer Service", "192.168.1.20", Route::local, 12, 0, std::nullopt),
        open("Terminal", "proxy.example.org", Route::proxy, 0, 0, "US"),
    };
}

class LogPagesScreenshots : public ::testing::Test {
protected:
    // Makes the bridge the receiver of the model's actions before a test opens a page.
    void SetUp() override { model().actions = std::static_pointer_cast<UIActions>(world.bridge); }

    UIModel& model() { return world.bridge->model; }

    // Settles after showing, so that work put off to a later turn is done before a picture is
    // taken. The caller owns the window, and the scopes in the tests close one before the next
    // opens.
    std::unique_ptr<SettingsWindow> open(SettingsPage page) {
        auto window = std::make_unique<SettingsWindow>(model(), page, services);
        window->showWindow();
        world.time.settle();
        return window;
    }

    // The cast is to a reference, so a window that shows another page throws std::bad_cast and
    // fails the test instead of giving a null pointer.
    template <typename Page>
    static Page& pageOf(SettingsWindow& window) {
        return dynamic_cast<Page&>(window.detail().pageView());
    }

    BridgeWorld world;
    RecordingPageServices services;
};

TEST_F(LogPagesScreenshots, BlockedPage) {
    {
        auto window = open(SettingsPage::blocked);
        shoot(*window, "blocked", "empty");
    }
    const auto now = platform::Clock::current().now();
    model().log = blocks(now);
    model().blockedToday = 12;
    {
        auto window = open(SettingsPage::blocked);
        shoot(*window, "blocked", "rows");
        // No target or program in the records contains this text, so the table has rows but shows
        // none of them.
        typeInto(pageOf<BlockedPage>(*window).search(), "nowhere.invalid");
        world.time.settle();
        shoot(*window, "blocked", "nothing-found");
    }
    // Both settings name the launcher of row 2, which is what its offer to exempt a program from a
    // rule is about.
    world.settings->setDeniedApps({"org.example.launcher"});
    world.settings->setLauncherRule("org.example.launcher", true);
    const struct {
        int row;
        Policy::ListMode mode;
        const char* state;
        const char* first;
    } selected[] = {
        {0, Policy::ListMode::allowlist, "selected-allow", "Allow example.com"},
        {1, Policy::ListMode::blocklist, "selected-remove", "Remove example.net from the black list"},
        {2, Policy::ListMode::allowlist, "selected-exempt", "Don't Apply the Rule of"},
        {3, Policy::ListMode::allowlist, "selected-change-condition", "Change Condition…"},
    };
    for (const auto& row : selected) {
        // The mode is set in the settings and in the model, so that both agree before the page is
        // built.
        world.settings->listMode = row.mode;
        model().listMode = row.mode;
        // The black list needs an entry to remove: with example.net listed, the button for
        // tracker.example.net names that entry and not the host.
        if (row.mode == Policy::ListMode::blocklist) world.settings->setEntries({"example.net"}, false);
        auto window = open(SettingsPage::blocked);
        auto& page = pageOf<BlockedPage>(*window);
        page.table().selectRow(row.row);
        world.time.settle();
        // Must stop the test here, as calling front() on an empty list is undefined.
        ASSERT_FALSE(page.detailButtons().empty()) << row.state;
        // Only the start is compared, because a text such as that of the exempt case goes on after
        // these words.
        EXPECT_TRUE(page.detailButtons().front()->text().startsWith(QString::fromUtf8(row.first))) << row.state;
        shoot(*window, "blocked", row.state);
    }
}

TEST_F(LogPagesScreenshots, ConnectionsPage) {
    {
        auto window = open(SettingsPage::connections);
        shoot(*window, "connections", "empty");
    }
    model().connections = connections();
    model().sentSecureToday = 1'234'567'890;
    model().sentDirectToday = 45'678'901;
    {
        auto window = open(SettingsPage::connections);
        shoot(*window, "connections", "rows");
        // Changed while the window is open, so this picture also shows that the page follows the
        // model and keeps its rows' data.
        model().filterUnreachable = true;
        world.time.settle();
        shoot(*window, "connections", "unreachable");
        // Set back because the narrow page below uses the same model and should show the ordinary
        // state.
        model().filterUnreachable = false;
    }
    // Narrower than the window allows: the page alone.
    ConnectionsPage page(model());
    page.resize(540, 420);
    page.show();
    world.time.settle();
    // Checked before the picture: at a width of 540 the footer no longer fits in one row and has
    // to wrap.
    EXPECT_FALSE(page.footer().oneRow());
    shoot(page, "connections", "narrow");
}

}  // namespace
}  // namespace fenwarden::testing
