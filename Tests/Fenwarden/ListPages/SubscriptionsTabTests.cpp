/*
 * Tests the subscriptions tab through its widgets. A test puts items into the model, the view
 * shows one box for each and a last one for subscribing, and widgets are found in a box by object
 * name. Use of the controls goes the other way: the schedule and the switch write the item in the
 * model, while subscribing, returning addresses, updating and unsubscribing reach the bridge,
 * whose settings, alerts and requests are then read. After a change of the items, settle() has to
 * run before the widgets are looked at again.
 */
#include "Fenwarden/ListPages/Views/SubscriptionsTabView.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTimeEdit>

#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Fenwarden/Controls/Views/AddField.h"
#include "Fenwarden/Controls/Views/Box.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/ListPages/RulesTab.h"
#include "Fenwarden/ListPages/SubscriptionTexts.h"
#include "Fenwarden/PlatformUI/UndoManager.h"
#include "Fenwarden/Settings/SettingsFixture.h"
#include "Fenwarden/Support/AppTestTime.h"

namespace fenwarden::testing {
namespace {

using Interval = UpdateSchedule::Interval;
using Days = UpdateSchedule::Days;

class SubscriptionsTabTest : public ::testing::Test {
protected:
    void SetUp() override { model().actions = std::static_pointer_cast<UIActions>(world.bridge); }

    UIModel& model() { return world.bridge->model; }

    void open() {
        // The view refers to the tab, so the tab is made first. The lambda reads `undo` at each
        // call, which lets a test drop the manager later.
        tab = std::make_unique<RulesTab>(model(), false, ListTab::subscriptions, [this] { return undo; });
        view = std::make_unique<SubscriptionsTabView>(*tab);
        view->resize(640, 900);
        view->show();
        time.settle();
    }

    void show(std::vector<SubscriptionItem> items) {
        // The view may build its boxes anew, so widgets have to be looked up again after this.
        model().subscriptions = std::move(items);
        time.settle();
    }

    Box& box(size_t index) { return *view->boxes().at(index); }

    template <typename View = QLabel>
    View* in(size_t index, const char* name) {
        // Null when the box has no such widget, which lets tests tell an absent control from a
        // hidden one.
        return box(index).findChild<View*>(name);
    }

    // The text of a line of the first box, none while it is hidden or absent.
    std::optional<std::string> line(const char* name) {
        const QLabel* label = in(0, name);
        // Visibility is asked relative to the view, so it doesn't depend on whether the window
        // itself is on screen.
        if (!label || !label->isVisibleTo(view.get())) return std::nullopt;
        return label->text().toStdString();
    }

    const SubscriptionItem& shown(size_t index = 0) { return model().subscriptions.get().at(index); }

    static SubscriptionItem item(std::string url = "https://lists.example/a.txt") {
        // A random id makes each item a subscription of its own, even at the same address.
        return {.id = platform::UUID::random(), .url = std::move(url)};
    }

    BridgeWorld world;
    testsupport::AppTestTime& time = world.time;
    std::shared_ptr<UndoManager> undo = std::make_shared<UndoManager>();
    std::unique_ptr<RulesTab> tab;
    std::unique_ptr<SubscriptionsTabView> view;
};

TEST_F(SubscriptionsTabTest, TheExplanationStandsOnTheFirstBox) {
    open();
    ASSERT_EQ(view->boxes().size(), 1u);
    ASSERT_NE(box(0).note(), nullptr);
    EXPECT_EQ(box(0).note()->text().toStdString(), subscriptionsExplanation());
    // Without subscriptions only the box for subscribing is left; it then carries both the
    // explanation and the `none` widget.
    EXPECT_NE(in(0, "none"), nullptr);

    show({item(), item("https://lists.example/b.txt")});
    // Two subscriptions and the box for subscribing, 3 in all; the explanation now stands on the
    // first subscription.
    ASSERT_EQ(view->boxes().size(), 3u);
    ASSERT_NE(box(0).note(), nullptr);
    EXPECT_EQ(box(0).note()->text().toStdString(), subscriptionsExplanation());
    EXPECT_EQ(box(1).note(), nullptr);
    EXPECT_EQ(box(2).note(), nullptr);
    EXPECT_EQ(in(2, "none"), nullptr);
    EXPECT_NE(box(2).findChild<QLineEdit*>("link"), nullptr);

    show({});
    ASSERT_EQ(view->boxes().size(), 1u);
    EXPECT_NE(in(0, "none"), nullptr);
}

TEST_F(SubscriptionsTabTest, AddressesLoseOnlyAnHTTPScheme) {
    open();
    show({item("HTTPS://a.example/l.txt"), item("http://b.example/L.txt"), item("ftp://c.example/l.txt"),
          item("d.example/l.txt")});
    // The scheme is matched in either case, and the rest keeps its capitals.
    const char* expected[] = {"a.example/l.txt", "b.example/L.txt", "ftp://c.example/l.txt", "d.example/l.txt"};
    for (size_t index = 0; index < 4; ++index)
        EXPECT_EQ(in(index, "address")->toolTip().toStdString(), expected[index]) << index;
}

TEST_F(SubscriptionsTabTest, TheLinesFollowTheSubscriptionsState) {
    open();
    // The status of an update begins with text that depends on this date, so the cases compare
    // only its end.
    const platform::Date updated = platform::now().adding(-3 * 86400.0);
    struct Case {
        const char* label;
        std::function<void(SubscriptionItem&)> state;
        std::optional<std::string> status;  // a suffix
        std::optional<std::string> schedule;  // a prefix
        std::optional<std::string> change;
        std::optional<std::string> excluded;
        bool red = false;
    } cases[] = {
        {"never downloaded", [](auto&) {}, std::nullopt, "Next update: ", std::nullopt, std::nullopt, false},
        {"updated", [&](auto& it) { it.updated = updated, it.count = 12; }, " · 12 addresses", "Next update: ",
         std::nullopt, std::nullopt, false},
        {"an error hides the update",
         [&](auto& it) { it.updated = updated, it.error = "The file isn't a text list."; },
         "Couldn't update the list. The file isn't a text list.", "Next update: ", std::nullopt, std::nullopt, true},
        {"a download's error in words, its own words on demand",
         [&](auto& it) {
             it.error = "The server's identity couldn't be verified.";
             it.errorDetail = "SSL: no alternative certificate subject name matches target host name 'a.example'";
         },
         "Couldn't update the list. The server's identity couldn't be verified.", "Next update: ", std::nullopt,
         std::nullopt, true},
        {"off keeps its status",
         [&](auto& it) { it.updated = updated, it.count = 3, it.enabled = false; }, " · 3 addresses",
         "The subscription is off; its addresses don't apply.", std::nullopt, std::nullopt, false},
        {"no refresh", [](auto& it) { it.schedule.interval = Interval::off; }, std::nullopt, std::nullopt,
         std::nullopt, std::nullopt, false},
        {"a change and exclusions",
         [](auto& it) { it.change = SubscriptionItem::Change{3, 1}, it.removed = 2; }, std::nullopt, "Next update: ",
         "Last update: 3 added, 1 removed", "Excluded from the subscription: 2", false},
    };
    for (const auto& test : cases) {
        SubscriptionItem shownItem = item();
        test.state(shownItem);
        show({shownItem});
        const auto status = line("status");
        EXPECT_EQ(status.has_value(), test.status.has_value()) << test.label;
        // Looked up directly and not through line(): the status label has to exist in each case,
        // even while hidden, and carries an error's detail as its tool tip.
        EXPECT_EQ(in(0, "status")->toolTip().toStdString(), shownItem.errorDetail.value_or("")) << test.label;
        if (status && test.status) {
            EXPECT_TRUE(status->ends_with(*test.status)) << test.label << ": " << *status;
            // Red is kept for a failed update; the inner comparison yields a bool that must equal
            // `red`.
            EXPECT_EQ(in(0, "status")->palette().color(QPalette::WindowText) == QColor(0xd7, 0x26, 0x2b), test.red);
        }
        const auto schedule = line("schedule");
        // This line has two uses: the next update, or the notice that the subscription is off.
        // With the interval off it is missing.
        EXPECT_EQ(schedule.has_value(), test.schedule.has_value()) << test.label;
        if (schedule && test.schedule) {
            EXPECT_TRUE(schedule->starts_with(*test.schedule)) << test.label << ": " << *schedule;
        }
        EXPECT_EQ(line("change"), test.change) << test.label;
        // The buttons exist only along with the lines they belong to: `restore` with a change,
        // `returnAll` with exclusions.
        EXPECT_EQ(in<QPushButton>(0, "restore") != nullptr, test.change.has_value()) << test.label;
        EXPECT_EQ(line("excluded"), test.excluded) << test.label;
        EXPECT_EQ(in<QPushButton>(0, "returnAll") != nullptr, test.excluded.has_value()) << test.label;
        // This depends on `updated` alone, so an error after an earlier update leaves the entries
        // within reach.
        EXPECT_EQ(in<QPushButton>(0, "entries")->isEnabled(), shownItem.updated.has_value()) << test.label;
    }
}

TEST_F(SubscriptionsTabTest, TheScheduleControlsWriteTheItemAndKeepHiddenValues) {
    open();
    SubscriptionItem stored = item();
    // Day and time are set although a daily update shows no controls for them; they must appear
    // unchanged when the interval becomes custom.
    stored.schedule = {.interval = Interval::daily, .days = Days::weekday(3), .hour = 5, .minute = 45};
    show({stored});
    EXPECT_EQ(in<QComboBox>(0, "days"), nullptr);
    EXPECT_EQ(in<QTimeEdit>(0, "time"), nullptr);

    auto* interval = in<QComboBox>(0, "interval");
    EXPECT_EQ(interval->currentText().toStdString(), "Every Day");
    // Setting the index by code wouldn't emit activated(), so the test emits it as a user's choice
    // would.
    interval->activated(interval->findData(int(Interval::custom)));
    time.settle();
    EXPECT_EQ(shown().schedule.interval, Interval::custom);
    ASSERT_NE(in<QComboBox>(0, "days"), nullptr);
    // Day 3 is Tuesday, as days count from Sunday as 1.
    EXPECT_EQ(in<QComboBox>(0, "days")->currentText().toStdString(), "On Tuesdays");
    EXPECT_EQ(in<QTimeEdit>(0, "time")->time(), QTime(5, 45));

    int writes = 0;
    const auto watch = model().subscriptions.observe([&](const auto&) { ++writes; }, {.removeDuplicates = false});
    // From 5:45 to 7:10 the item passes through 7:45, because the hour is written first.
    in<QTimeEdit>(0, "time")->setTime(QTime(7, 10));
    EXPECT_EQ(writes, 2) << "hour, then minute";
    EXPECT_EQ(shown().schedule.hour, 7);
    EXPECT_EQ(shown().schedule.minute, 10);
    auto* days = in<QComboBox>(0, "days");
    days->activated(days->findText("On Weekdays"));
    EXPECT_EQ(shown().schedule.days, Days::weekdays());

    time.settle();
    // Looked up again, since the settled view may have replaced the box.
    interval = in<QComboBox>(0, "interval");
    interval->activated(interval->findData(int(Interval::hourly)));
    time.settle();
    EXPECT_EQ(in<QComboBox>(0, "days"), nullptr);
    // Hourly needs neither days nor time, yet both stay stored for a return to custom.
    EXPECT_EQ(shown().schedule, (UpdateSchedule{Interval::hourly, Days::weekdays(), 7, 10}));

    in<QAbstractButton>(0, "enabled")->click();
    EXPECT_FALSE(shown().enabled);
}

TEST_F(SubscriptionsTabTest, AStoredDayOutOfRangeShowsNoChoiceUntilOneIsPicked) {
    open();
    // Neither number names a weekday, and 24:75 is no time. Showing the item must not change it in
    // the model: the days stand at index -1, no choice, and the stored values stay.
    for (const int64_t day : {0, 9}) {
        SubscriptionItem stored = item();
        stored.schedule = {.interval = Interval::custom, .days = Days::weekday(day), .hour = 24, .minute = 75};
        show({stored});
        EXPECT_EQ(in<QComboBox>(0, "days")->currentIndex(), -1) << day;
        EXPECT_EQ(shown().schedule.days, Days::weekday(day)) << "kept";
        EXPECT_EQ(shown().schedule.hour, 24) << "shown as now, not written";
    }
}

TEST_F(SubscriptionsTabTest, ARefusalKeepsTheTextAndASuccessClearsBoth) {
    open();
    auto field = [&]() -> AddField& { return view->subscribeField(); };
    field().field().setText("ftp://lists.example/a.txt");
    // setText() doesn't emit textEdited(), so the test does it as typing would.
    field().field().textEdited(field().field().text());
    field().button().click();
    time.settle();
    const auto* error = view->boxes().back()->findChild<QLabel*>("error");
    EXPECT_TRUE(error->isVisibleTo(view.get()));
    EXPECT_EQ(error->text().toStdString(), "Enter an address starting with https://");
    EXPECT_EQ(field().text(), "ftp://lists.example/a.txt");

    field().setText("https://lists.example/a.txt");
    // The return key subscribes just as the button does, and success clears the error and the
    // text.
    field().field().returnPressed();
    time.settle();
    EXPECT_EQ(tab->subscribeError.get(), std::nullopt);
    EXPECT_FALSE(view->boxes().back()->findChild<QLabel*>("error")->isVisibleTo(view.get()));
    EXPECT_EQ(field().text(), "");
    ASSERT_EQ(world.settings->links.get().size(), 1u);
    EXPECT_EQ(world.settings->links.get()[0].url, "https://lists.example/a.txt");
}

TEST_F(SubscriptionsTabTest, ReturnAllCanBeUndoneAndRedone) {
    auto link = testsupport::makeLink("https://lists.example/a.txt");
    link.removed = {"b.example", "c.example"};
    world.settings->links = {link};
    world.settings->linkEntries = {{link.url, {"a.example", "b.example", "c.example"}}};
    open();
    // Built by hand to match the stored link: the id leads to it, and the count of 2 makes the
    // button appear.
    SubscriptionItem shownItem{.id = link.id, .url = link.url, .removed = 2};
    show({shownItem});

    in<QPushButton>(0, "returnAll")->click();
    EXPECT_TRUE(world.bridge->linkDetails(link.id).removed.empty());
    EXPECT_EQ(undo->undoActionName(), "Address change");
    undo->undo();
    EXPECT_EQ(world.bridge->linkDetails(link.id).removed, (std::set<std::string>{"b.example", "c.example"}));
    undo->redo();
    EXPECT_TRUE(world.bridge->linkDetails(link.id).removed.empty());
    undo->undo();
    EXPECT_EQ(world.bridge->linkDetails(link.id).removed.size(), 2u);

    // Without an undo manager the addresses still return.
    undo.reset();
    // Called on the tab itself; the lambda given to it now returns null.
    tab->returnAll(shownItem);
    EXPECT_TRUE(world.bridge->linkDetails(link.id).removed.empty());
}

TEST_F(SubscriptionsTabTest, TheButtonsReachTheBridgeAndTheSheet) {
    auto link = testsupport::makeLink("https://Lists.Example/a.txt");
    world.settings->links = {link};
    open();
    // The update time enables `entries`, and the change brings `restore`.
    SubscriptionItem shownItem{.id = link.id, .url = link.url, .updated = platform::now(), .change = {{1, 1}}};
    show({shownItem});

    in<QPushButton>(0, "entries")->click();
    EXPECT_EQ(tab->entriesShown.get(), shownItem);
    // Both buttons ask before they act, so each leaves an alert; the list is named without its
    // scheme, capitals kept.
    in<QPushButton>(0, "unsubscribe")->click();
    in<QPushButton>(0, "restore")->click();
    ASSERT_EQ(world.alerts.shown().size(), 2u);
    EXPECT_EQ(world.alerts.shown()[0].message, "Unsubscribe from the list Lists.Example/a.txt?");
    EXPECT_EQ(world.alerts.shown()[1].message, "Restore the previous version of the list Lists.Example/a.txt?");

    in<QPushButton>(0, "update")->click();
    // The request may go out after the click has returned, hence the wait.
    EXPECT_TRUE(time.settleUntil([&] { return world.session->requests().size() == 1; }));

    model().actions.reset();
    in<QPushButton>(0, "unsubscribe")->click();
    EXPECT_EQ(world.alerts.shown().size(), 2u) << "nothing without the controller";
}

}  // namespace
}  // namespace fenwarden::testing
