/*
 * Tests what the status menu's actions do, whether called through performMenuAction with a
 * selector and an object or directly on the bridge. A MenuWorld records the effects: addresses
 * opened, alerts shown, pages of the settings window, quits, and calls that reached the fake
 * daemon. Several actions finish later, so effects are read after a fence, after settling, or
 * after the world's clock has been advanced by hand. Alerts are answered by a script prepared
 * before the action or by an explicit answer once they are open. The last test puts the same
 * alerts into real Qt message boxes and sends them key presses.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Before Qt's headers, whose "emit" keyword the logger's member would meet.
#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Platform/Localization/Localization.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>

#include "Fenwarden/PlatformUI/QtAlertPresenter.h"
#include "Fenwarden/Support/Screenshots.h"

namespace fenwarden::testing {
namespace {

using Selector = StatusMenuTarget::Selector;
using Mode = Policy::ListMode;

// The first argument of this call is the mode as text and the second the time after which it
// reverts, in seconds.
constexpr const char* setModeCall = "setMode:revertAfter:reply:";

// A bridge whose status menu actions are watched: the pages it opens, the
// addresses it opens, what reaches the fake daemon.
class MenuWorld : public BridgeWorld {
public:
    explicit MenuWorld(std::string_view timeZone = "UTC") : BridgeWorld("tech.tavrin.fenwarden", timeZone) {
        // Replacing the opener keeps the tests from starting a browser. The closure holds this
        // object's address, so a MenuWorld has to stay where it was built.
        bridge->signInPause.openPage = [this](const std::string& address) { opened.push_back(address); };
    }

    // How many calls of the selector the daemon had once those sent before
    // have arrived.
    size_t daemonCalls(const std::string& selector) {
        fence();
        return callsOf(selector);
    }

    // The revert times of the mode requests, in order.
    std::vector<double> pauses() {
        // Requests for modes other than "off" are passed over, so turning the filter on doesn't
        // count as a pause.
        fence();
        std::vector<double> found;
        for (const auto& [selector, arguments] : daemon.calls())
            if (selector == setModeCall && std::get<std::string>(arguments.at(0)) == "off")
                found.push_back(std::get<double>(arguments.at(1)));
        return found;
    }

    // No settings window exists until an action opens one, so the pointer is tested before its
    // navigation is read.
    bool shows(SettingsPage page) const { return windows.last && windows.last->navigation().page.get() == page; }

    void watchSite(std::string host) { bridge->model.sites = {Site{.host = std::move(host)}}; }

    // Denies the program and gives it a launcher rule. Without such a rule exemptFromLauncher
    // stores nothing, as a later test shows.
    void denyWithLauncherRule(const std::string& program) {
        settings->setDeniedApps({program});
        settings->setLauncherRule(program, true);
    }

    std::vector<std::string> opened;
};

// A block of org.example.helper that was started by org.example.app. Exempting it stores the
// helper as an exception under the launcher's entry, so both fields matter.
BlockRecord launchedBlock() {
    return {.target = "a.example", .reason = BlockRecord::Reason::denied, .appID = "org.example.helper",
            .launchedBy = "org.example.app"};
}

TEST(MenuActionsTest, EachSelectorWithTheRightAMissingAndAWrongObject) {
    using Effect = std::function<int(MenuWorld&)>;
    // These helpers return closures that outlive the call, so page and selector are captured by
    // value. Effects return int so that yes-or-no results and counts fit the same column of
    // expected values.
    const auto page = [](SettingsPage shown) -> Effect { return [shown](MenuWorld& w) { return int(w.shows(shown)); }; };
    const auto daemon = [](const char* selector) -> Effect {
        return [selector](MenuWorld& w) { return int(w.daemonCalls(selector)); };
    };
    const auto activations = [](MenuWorld& w) { return int(w.services.asked().size()); };
    // The id is made once and shared by object, setup and effect, so that changeCondition can find
    // its site. It also serves as the wrong object for selectors that expect text, while the text
    // below serves for the others.
    const platform::UUID someID = platform::UUID::random();
    const MenuObject text = std::string("x.example");
    const struct {
        Selector selector;
        MenuObject right;
        MenuObject wrong;
        // The effect with the right object, without one and with the wrong one.
        int expected[3];
        // Null where a new world already has the state the action needs.
        std::function<void(MenuWorld&)> setup;
        Effect effect;
    } rows[] = {
        {Selector::allowSite, std::string("News.example"), someID, {1, 0, 0}, nullptr,
         [](MenuWorld& w) { return int(w.settings->entries(false) == std::vector<std::string>{"news.example"}); }},
        {Selector::unblockSite, std::string("news.example"), someID, {1, 0, 0},
         [](MenuWorld& w) {
             // Unblocking works in black-list mode alone, and the new world starts in white-list
             // mode.
             w.settings->switchListMode(Mode::blocklist);
             w.settings->setEntries({"news.example"}, false);
         },
         [](MenuWorld& w) { return int(w.settings->entries(false).empty()); }},
        {Selector::copyAddress, std::string("192.0.2.1"), someID, {1, 0, 0}, nullptr,
         [](MenuWorld& w) { return int(w.copied == std::vector<std::string>{"192.0.2.1"}); }},
        {Selector::refreshAddresses, {}, text, {1, 1, 1}, [](MenuWorld& w) { w.watchSite("news.example"); },
         [](MenuWorld& w) { return int(w.ipChecker.checks == std::vector<double>{0}); }},
        {Selector::pause, int64_t(3600), text, {1, 1, 1}, nullptr, daemon(setModeCall)},
        {Selector::resume, {}, text, {1, 1, 1}, nullptr, daemon(setModeCall)},
        {Selector::signIntoNetwork, {}, text, {1, 1, 1}, nullptr,
         [](MenuWorld& w) { return int(w.bridge->signInPause.active); }},
        {Selector::takeControl, {}, text, {1, 1, 1}, nullptr, [](MenuWorld& w) { return int(w.alerts.shown().size()); }},
        {Selector::turnOffLookupFilter, {}, text, {1, 1, 1}, nullptr,
         [](MenuWorld& w) { return int(!w.bridge->model.checkLookups.get()); }},
        {Selector::turnOff, {}, text, {1, 1, 1}, nullptr, daemon(setModeCall)},
        {Selector::turnOn, {}, text, {1, 1, 1}, nullptr, daemon(setModeCall)},
        {Selector::quit, {}, text, {1, 1, 1}, nullptr,
         [](MenuWorld& w) {
             // Quitting may wait up to two seconds for the daemon, so the clock is moved past that
             // before the quits are counted.
             w.time.advance(2);
             return w.quits;
         }},
        {Selector::openSettings, {}, text, {1, 1, 1}, nullptr, page(SettingsPage::filter)},
        {Selector::reportProblem, {}, text, {1, 1, 1}, nullptr, [](MenuWorld& w) { return w.problemReports; }},
        {Selector::showAbout, {}, text, {1, 1, 1}, nullptr, page(SettingsPage::about)},
        {Selector::checkForUpdates, {}, text, {1, 1, 1}, nullptr, [](MenuWorld& w) { return w.updates.checks; }},
        {Selector::openSite, std::string("news.example"), someID, {1, 0, 0}, nullptr,
         [](MenuWorld& w) { return int(w.opened == std::vector<std::string>{"https://news.example"}); }},
        {Selector::changeCondition, someID, text, {1, 0, 0},
         [someID](MenuWorld& w) { w.bridge->model.sites = {Site{.id = someID, .host = "news.example"}}; },
         [someID](MenuWorld& w) {
             // The site is revealed after the action has returned, so reading at once would find
             // nothing.
             w.time.settle();
             return int(w.bridge->model.revealSite.get() == someID);
         }},
        {Selector::exemptFromLauncher, launchedBlock(), text, {1, 0, 0},
         [](MenuWorld& w) { w.denyWithLauncherRule("org.example.app"); },
         [](MenuWorld& w) { return int(w.bridge->launchExceptions("org.example.app").size()); }},
        // 2: the site's condition revealed; 1: the External IP page alone.
        {Selector::showClosedSite, std::string("news.example"), someID, {2, 1, 1},
         [](MenuWorld& w) { w.watchSite("news.example"); },
         [](MenuWorld& w) {
             w.time.settle();
             // The revealed site has to be tested first: the page may be showing in that case too,
             // and would hide the difference between 2 and 1.
             if (w.bridge->model.revealSite.get()) return 2;
             return int(w.shows(SettingsPage::externalIP));
         }},
        {Selector::openSystemSettings, {}, text, {1, 1, 1}, nullptr, activations},
        {Selector::reinstall, {}, text, {1, 1, 1}, nullptr, activations},
        {Selector::retryFilter, {}, text, {1, 1, 1}, nullptr, activations},
        {Selector::allowSecureConnectionApp, std::string("org.example.vpn"), someID, {1, 0, 0}, nullptr,
         daemon("decideSecureConnectionApp:state:reply:")},
        {Selector::ignoreSecureConnectionApp, std::string("org.example.vpn"), someID, {1, 0, 0}, nullptr,
         daemon("decideSecureConnectionApp:state:reply:")},
        {Selector::chooseSecureConnection, {}, text, {1, 1, 1}, nullptr, page(SettingsPage::secureConnection)},
    };
    // Every selector but the setup window's, which shows a window of its own.
    ASSERT_EQ(std::size(rows), StatusMenuTarget::selectorCount - 1);

    for (const auto& row : rows) {
        // Actions that need no object are expected to work with all three, giving {1, 1, 1}. Those
        // that need one must do nothing when it is missing or of the wrong type, giving {1, 0, 0}.
        const MenuObject objects[] = {row.right, MenuObject{}, row.wrong};
        const char* const kinds[] = {"right", "missing", "wrong"};
        for (int index = 0; index < 3; ++index) {
            SCOPED_TRACE(std::string(StatusMenuTarget::text(row.selector)) + " " + kinds[index]);
            // A new world for each object, because calls, alerts and settings left by one run
            // would be counted in the next.
            MenuWorld world;
            if (row.setup) row.setup(world);
            world.bridge->performMenuAction(row.selector, objects[index]);
            EXPECT_EQ(row.effect(world), row.expected[index]);
        }
    }
}

// Finite numbers, whole or fractional, are passed on unchanged, even -5. A missing object, a text,
// NaN and both infinities fall back to 300 seconds; the text "3600" isn't parsed.
TEST(MenuActionsTest, PauseLengths) {
    const double infinity = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        MenuObject object;
        double seconds;
    } rows[] = {
        {"five minutes", int64_t(300), 300},
        {"an hour", int64_t(3600), 3600},
        {"a fraction", 90.5, 90.5},
        {"negative, passed on", int64_t(-5), -5},
        {"missing", MenuObject{}, 300},
        {"a text", std::string("3600"), 300},
        {"not a number", std::nan(""), 300},
        {"infinite", infinity, 300},
        {"minus infinity", -infinity, 300},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MenuWorld world;
        world.bridge->pause(row.object);
        EXPECT_EQ(world.pauses(), std::vector<double>{row.seconds});
    }
}

// The object 0 stands for a pause that ends at the next local midnight. At 23:59 that leaves 60
// seconds, and thirty seconds into an ordinary day 86400 - 30 = 86370. The length must come from
// the calendar: a day of 23 hours gives 82800 - 30 = 82770 and one of 25 hours 90000 - 30 = 89970,
// where a fixed 24 hours would miss midnight by an hour.
TEST(MenuActionsTest, UntilTomorrowPausesToTheStartOfTheNextDay) {
    const struct {
        const char* name;
        const char* zone;
        platform::Date now;
        double seconds;
    } rows[] = {
        // 2024-01-01.
        {"at 23:59", "UTC", platform::Date{725846400 + 86340}, 60},
        {"at 00:00:30", "UTC", platform::Date{725846400 + 30}, 86370},
        // 2026-03-29 00:00:30 CET: the day has 23 hours.
        {"on the day clocks go forward", "Europe/Berlin", platform::Date{796431630}, 82770},
        // 2026-10-25 00:00:30 CEST: the day has 25 hours.
        {"on the day clocks go back", "Europe/Berlin", platform::Date{814572030}, 89970},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The zone is fixed when the world is built, so the result doesn't depend on the machine
        // that runs the test.
        MenuWorld world(row.zone);
        // The clock has to be set before the action, which works out the seconds when it is
        // performed.
        world.time.clock().setNow(row.now);
        world.bridge->performMenuAction(Selector::pause, int64_t(0));
        EXPECT_EQ(world.pauses(), std::vector<double>{row.seconds});
    }
}

TEST(MenuActionsTest, SitesJoinOrLeaveOnlyTheListOfTheirMode) {
    MenuWorld world;
    auto& settings = *world.settings;
    settings.switchListMode(Mode::blocklist);
    settings.setEntries({"example.com", "www.example.com", "other.example"}, false);
    // Allowing adds to the white list, so it has no effect while the black list is in force.
    world.bridge->allowSite(std::string("news.example"));
    EXPECT_EQ(settings.entries(false), (std::vector<std::string>{"example.com", "www.example.com", "other.example"}))
        << "no allowing in black-list mode";
    // Removing the host alone would leave it blocked through example.com, so the parent domain
    // goes too. other.example is unrelated and stays.
    world.bridge->unblockSite(std::string("www.example.com"));
    EXPECT_EQ(settings.entries(false), std::vector<std::string>{"other.example"}) << "the host and its parent domain";

    settings.switchListMode(Mode::allowlist);
    settings.setEntries({"www.example.com"}, false);
    world.bridge->unblockSite(std::string("www.example.com"));
    EXPECT_EQ(settings.entries(false), std::vector<std::string>{"www.example.com"}) << "no unblocking in white-list mode";
    world.bridge->allowSite(std::string("WWW.News.example."));
    EXPECT_EQ(settings.entries(false), (std::vector<std::string>{"www.example.com", "news.example"}));
}

TEST(MenuActionsTest, ExemptingTwiceStoresTheProgramOnce) {
    MenuWorld world;
    world.denyWithLauncherRule("org.example.app");
    // The second identical call must not add the helper again, while another program under the
    // same launcher is appended after it.
    world.bridge->exemptFromLauncher(launchedBlock());
    world.bridge->exemptFromLauncher(launchedBlock());
    auto other = launchedBlock();
    other.appID = "org.example.other";
    world.bridge->exemptFromLauncher(other);
    EXPECT_EQ(world.bridge->launchExceptions("org.example.app"),
              (std::vector<std::string>{"org.example.helper", "org.example.other"}));

    // One record lacks the program to exempt, the other names a launcher without a rule. Neither
    // has a place to be stored.
    auto withoutProgram = launchedBlock();
    withoutProgram.appID.reset();
    auto withoutRule = launchedBlock();
    withoutRule.launchedBy = "org.example.unruled";
    world.bridge->exemptFromLauncher(withoutProgram);
    world.bridge->exemptFromLauncher(withoutRule);
    // One launcher has exceptions, so org.example.unruled did not get an entry of its own.
    EXPECT_EQ(world.settings->launched.get().deniedExcept.size(), 1u);
}

TEST(MenuActionsTest, OnlyAnAddressThatIsAURLOpens) {
    MenuWorld world;
    for (const char* host : {"news.example", "", "news example", "[::1", "192.0.2.1"})
        world.bridge->openSite(std::string(host));
    EXPECT_EQ(world.opened, (std::vector<std::string>{"https://news.example", "https://192.0.2.1"}));
}

TEST(MenuActionsTest, QuitAsksOnlyWhileTheFilterProtectsAndEndsWithinTwoSeconds) {
    {
        SCOPED_TRACE("off for good");
        MenuWorld world;
        world.controller->setup = FilterController::Setup::ready();
        // With the filter off there is no protection to lose, so quitting shows no alert and sends
        // the daemon no mode request.
        FilterStatus off;
        off.mode = Policy::Mode::off;
        world.controller->status = off;
        world.bridge->quit({});
        world.time.advance(2);
        EXPECT_TRUE(world.alerts.shown().empty());
        EXPECT_EQ(world.quits, 1);
        EXPECT_EQ(world.daemonCalls(setModeCall), 0u);
    }

    MenuWorld world;
    // A silent daemon shows that quitting doesn't depend on its reply.
    world.daemon.setAnswering(false);
    world.controller->setup = FilterController::Setup::ready();
    FilterStatus on;
    on.mode = Policy::Mode::enforce;
    world.controller->status = on;
    // The scripted response presses the second button, Cancel. Advancing by 5 seconds, well past
    // the limit of two, would bring a quit that was still pending to light.
    world.alerts.script({Alert::response(1)});
    world.bridge->quit({});
    world.time.advance(5);
    EXPECT_EQ(world.quits, 0) << "cancelled";

    // The script is used up, so this alert stays open until it is answered by hand.
    world.bridge->quit({});
    ASSERT_EQ(world.alerts.shown().size(), 2u);
    EXPECT_EQ(world.alerts.shown()[1], world.bridge->makeQuitAlert());
    EXPECT_EQ(world.alerts.shown()[1].message, "Quit Fenwarden?");
    world.alerts.answer(Alert::firstButton);
    // The clock is held until the request has reached the daemon. The two steps after that add up
    // to exactly 2 seconds: nothing at 1.9, the quit at 2.0.
    ASSERT_TRUE(world.time.settleUntil([&] { return world.callsOf(setModeCall) == 1; }));
    world.time.advance(1.9);
    EXPECT_EQ(world.quits, 0);
    world.time.advance(0.1);
    EXPECT_EQ(world.quits, 1) << "the daemon stays silent";
}

TEST(MenuActionsTest, TakeControlWarnsAboutTheWhiteListAndAsksTheDaemonOnControl) {
    // Builds an enforcing status whose chosen field may be true, false or unset, where unset means
    // the daemon didn't say.
    const auto statusChosen = [](std::optional<bool> chosen) {
        FilterStatus status;
        status.mode = Policy::Mode::enforce;
        status.chosen = chosen;
        return status;
    };
    // The warning needs two things at once: white-list mode and a status that says outright that
    // no connection is chosen. An unset field or a missing status isn't taken for a no.
    const struct {
        const char* name;
        Mode mode;
        std::optional<FilterStatus> status;
        bool warns;
    } rows[] = {
        {"white list, none chosen", Mode::allowlist, statusChosen(false), true},
        {"white list, chosen", Mode::allowlist, statusChosen(true), false},
        {"white list, not said", Mode::allowlist, statusChosen(std::nullopt), false},
        {"white list, no status", Mode::allowlist, std::nullopt, false},
        {"black list, none chosen", Mode::blocklist, statusChosen(false), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MenuWorld world;
        world.settings->switchListMode(row.mode);
        world.controller->status = row.status;
        world.bridge->takeControl({});
        ASSERT_EQ(world.alerts.shown().size(), 1u);
        // Comparing with the alert built for the same flag tests the decision here. The wording of
        // both variants is checked once, below.
        EXPECT_EQ(world.alerts.shown()[0], world.bridge->makeTakeControlAlert(row.warns));
    }

    MenuWorld world;
    const Alert plain = world.bridge->makeTakeControlAlert(false);
    const Alert warning = world.bridge->makeTakeControlAlert(true);
    EXPECT_EQ(plain.informativeText, "The lists and settings of this account will apply on the whole device.");
    EXPECT_EQ(warning.informativeText,
              "The lists and settings of this account will apply on the whole device. The white list doesn't work "
              "without a chosen secure connection.");
    ASSERT_EQ(plain.buttons.size(), 2u);
    EXPECT_EQ(plain.buttons[0], (Alert::Button{.title = "Control", .destructive = true}));
    EXPECT_EQ(plain.buttons[1], (Alert::Button{.title = platform::localized("Cancel (dialog)"), .cancel = true}));

    // The first response cancels and the second takes control, so the daemon must have no call
    // after the first attempt and one after the second.
    world.alerts.script({Alert::response(1), Alert::firstButton});
    world.bridge->takeControl({});
    EXPECT_EQ(world.daemonCalls("takeControlWithReply:"), 0u) << "cancelled";
    world.bridge->takeControl({});
    // The status request follows the daemon's reply to taking control. Waiting for it means that
    // the earlier call can be counted without another fence.
    EXPECT_TRUE(world.time.settleUntil([&] { return world.callsOf("statusWithReply:") == 1; }))
        << "taken: the controller asks for a status";
    EXPECT_EQ(world.callsOf("takeControlWithReply:"), 1u);
}

// Offscreen boxes as the application shows them: Return takes no control,
// Escape cancels.
TEST(MenuActionsTest, AlertScreenshotsAndKeys) {
    MenuWorld world;
    const struct {
        const char* state;
        Alert alert;
    } rows[] = {
        {"quit", world.bridge->makeQuitAlert()},
        {"take-control", world.bridge->makeTakeControlAlert(false)},
        {"take-control-warning", world.bridge->makeTakeControlAlert(true)},
    };
    for (const auto& row : rows) {
        // The box is built without a parent, so the test has to own and delete it.
        std::unique_ptr<QMessageBox> box(QtAlertPresenter::makeBox(row.alert, nullptr));
        // A box that hasn't been shown has no final size yet, so it is fitted to its contents
        // before the picture is taken.
        box->adjustSize();
        testsupport::saveScreenshots(*box, "alert", row.state);
    }

    std::unique_ptr<QMessageBox> box(QtAlertPresenter::makeBox(world.bridge->makeTakeControlAlert(true), nullptr));
    // The keys are judged by whether the box is still visible, so this one has to be shown first.
    box->show();
    QApplication::processEvents();
    // Qt reports the main Return key and the keypad's Enter as different keys, and either could
    // press a default button. sendEvent delivers at once, so the result can be read straight
    // after.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(box.get(), &press);
    }
    EXPECT_TRUE(box->isVisible()) << "Return chose a button";
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(box.get(), &escape);
    EXPECT_FALSE(box->isVisible());
    // Escape must give the same response as a click on Cancel, the second button. The box keeps
    // the response in a property that can still be read after it has closed.
    EXPECT_EQ(box->property("alertResponse").toInt(), Alert::response(1));
}

}  // namespace
}  // namespace fenwarden::testing
