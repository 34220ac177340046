/*
 * Saves pictures of the subscriptions tab and of the entries sheet in several states, with no
 * expectations of its own. For each picture the model or the settings are filled first, then the
 * view is opened on them, given time to settle and saved under the name of its state.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <QComboBox>

#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Fenwarden/Controls/Views/SearchField.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/ListPages/Views/ListPageParts.h"
#include "Fenwarden/ListPages/Views/RulesTabView.h"
#include "Fenwarden/ListPages/Views/SubscriptionEntriesSheetView.h"
#include "Fenwarden/Settings/SettingsFixture.h"
#include "Fenwarden/Support/AppTestTime.h"
#include "Fenwarden/Support/Screenshots.h"

namespace fenwarden::testing {
namespace {

using Interval = UpdateSchedule::Interval;

class SubscriptionsScreenshots : public ::testing::Test {
protected:
    void SetUp() override { model().actions = std::static_pointer_cast<UIActions>(world.bridge); }

    UIModel& model() { return world.bridge->model; }

    void page(const std::string& state, std::vector<SubscriptionItem> items, int height = 640) {
        model().subscriptions = std::move(items);
        SettingsNavigation navigation(SettingsPage::list);
        // The tab is chosen before the view opens. The navigation is declared ahead of the view
        // that uses it and so is destroyed after it.
        navigation.listTab = ListTab::subscriptions;
        RulesTabView view(model(), false, navigation, listPageParts());
        view.resize(700, height);
        view.show();
        time.settle();
        testsupport::saveScreenshots(view, "list-subscriptions", state);
    }

    // The update time is taken relative to platform::now(), so it lies two hours back whenever the
    // pictures are made.
    SubscriptionItem item(std::string url) const {
        return {.id = platform::UUID::random(),
                .url = std::move(url),
                .updated = platform::now().adding(-2 * 3600.0),
                .count = 48'213};
    }

    void entries(const std::string& state, std::vector<std::string> held, std::set<std::string> removed,
                 const std::string& search = {}) {
        auto link = testsupport::makeLink("https://lists.example.org/trackers/hosts.txt");
        link.removed = std::move(removed);
        // Replaces what an earlier call stored, so each sheet finds a single link. The entries are
        // filed under its address.
        world.settings->links = {link};
        world.settings->linkEntries = {{link.url, std::move(held)}};
        SubscriptionEntriesSheetView sheet(model(), {.id = link.id, .url = link.url}, [] {});
        sheet.show();
        // Waits for the first search; `held` must not be empty, or this condition can't come true.
        time.settleUntil([&] { return !sheet.state().matches.get().empty(); });
        if (!search.empty()) {
            sheet.state().search = search;
            time.advance(SubscriptionEntriesSheet::typingPause);
            // The count stays at the full 5000 until the search is done, so a lower one means the
            // result is in: `host12` matches 1 + 10 + 100 = 111 entries. A shorter list would meet
            // the condition at once.
            time.settleUntil([&] { return sheet.state().matchCount.get() < 5000; });
        }
        time.settle();
        testsupport::saveScreenshots(sheet, "subscription-entries", state);
    }

    BridgeWorld world;
    testsupport::AppTestTime& time = world.time;
};

TEST_F(SubscriptionsScreenshots, Tab) {
    page("none", {}, 360);
    page("one", {item("https://lists.example.org/trackers/hosts.txt")});

    auto failed = item("https://downloads.example.net/a/very/long/path/to/some/list/of/advertising/hosts.txt");
    failed.error = "The server returned error 404.";
    auto off = item("http://lists.example.com/social.txt");
    off.enabled = false;
    page("error", {failed, off}, 820);

    auto custom = item("https://lists.example.org/custom.txt");
    custom.schedule = {.interval = Interval::custom, .days = UpdateSchedule::Days::weekday(3), .hour = 6, .minute = 15};
    page("custom", {custom});

    auto changed = item("https://lists.example.org/changes.txt");
    changed.change = SubscriptionItem::Change{120, 37};
    changed.removed = 4;
    page("changes", {changed}, 720);
}

TEST_F(SubscriptionsScreenshots, EntriesSheet) {
    // Awkward kinds side by side: a Punycode name, one too long for its line, and an unticked one.
    entries("all",
            {"ads.example.com", "xn--mnchen-3ya.example", "tracker.example.net", "metrics.shop.example",
             "a-very-long-subdomain-name-that-will-not-fit-on-one-line.cdn.telemetry.example.org", "pixel.example"},
            {"tracker.example.net"});
    std::vector<std::string> many;
    for (int index = 0; index < 5000; ++index) many.push_back("host" + std::to_string(index) + ".ads.example");
    // `host2` is the third entry, so its unticked row belongs near the top of the picture.
    entries("many", many, {"host2.ads.example"});
    entries("search", many, {}, "host12");
}

}  // namespace
}  // namespace fenwarden::testing
