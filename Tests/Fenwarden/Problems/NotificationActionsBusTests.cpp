/*
 * Follows notices from the bridge through the real D-Bus centre and actions to a fake server on a
 * private bus, and the user's choices back again as signals. Because everything crosses the bus, a
 * test waits for a condition or makes a round trip before it looks at a result. The tests also
 * watch the image files that go with notifications, which live in the runtime folder and must
 * disappear with them. The fixture builds the chain from the bus upwards and takes it down in
 * reverse.
 */
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QUrl>

#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Fenwarden/PlatformUI/DBusNotificationCenter.h"
#include "Fenwarden/Problems/NotificationCenterActions.h"
#include "Fenwarden/Support/FakeNotificationServer.h"
#include "Fenwarden/Support/PrivateBus.h"

namespace fenwarden::testing {
namespace {

namespace fs = std::filesystem;

// A started bridge whose notifications go through the real centre and
// actions to a fake notification server on a private bus.
class NotificationActionsBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // `TearDown` runs even after a skip or a failed assertion here, so it has to cope with
        // members that were never made.
        if (!bus) GTEST_SKIP() << "dbus-daemon is not available";
        // Qt keeps connections by name. `TearDown` drops this name, or the next test would get the
        // old connection back instead of one to its own bus.
        client = QDBusConnection::connectToBus(QString::fromStdString(bus->address()), QStringLiteral("actions"));
        ASSERT_TRUE(client.isConnected());
        host = std::make_unique<testsupport::NotificationServerHost>(bus->address());
        ASSERT_TRUE(host->registered);
        // The folders come from `made`, since `world` is still null while the constructor runs.
        world = std::make_unique<BridgeWorld>("tech.tavrin.fenwarden", "UTC", [this](BridgeWorld& made) {
            // The centre is made first, because the actions keep working on it.
            center = std::make_unique<DBusNotificationCenter>(client, made.folders.applicationRuntimeFolder());
            actions = std::make_unique<NotificationCenterActions>(*center);
            return BridgeWorld::Notifier{*center, *actions};
        });
        // Set before the start, so that the bridge finds notifications switched on; the wait below
        // confirms it.
        world->userDefaults.set("notifications", true);
        world->bridge->start();
        ASSERT_TRUE(waitFor([&] { return world->bridge->model.showNotifications.get(); }));
    }
    void TearDown() override {
        // The bridge was handed the centre and the actions, so it goes first, then the actions,
        // then the centre they refer to.
        world.reset();
        actions.reset();
        center.reset();
        host.reset();
        if (bus) QDBusConnection::disconnectFromBus(QStringLiteral("actions"));
    }

    // Needs `world`, whose time it drives, so it can't be used before `SetUp` has made it.
    bool waitFor(const std::function<bool()>& done) { return testsupport::waitForBus(world->time, done); }

    // The server's notification `id` gets `action`, and the centre has seen it.
    void choose(uint id, const QString& action) {
        // The round trip starts after the signal was sent. Without it, a test that expects a click
        // to do nothing would pass merely because the click had not arrived.
        host->signal(QStringLiteral("ActionInvoked"), {id, action});
        roundTrip();
    }
    void roundTrip() {
        std::optional<bool> answered;
        center->delivered([&](const auto&) { answered = true; });
        ASSERT_TRUE(waitFor([&] { return answered.has_value(); }));
    }

    // Waits until the fake daemon had a call of `selector`.
    bool daemonGets(const std::string& selector) {
        // Returns at once if the call was already made. Otherwise it waits for one more call at a
        // time: with 3 calls so far it waits for a 4th, then a 5th, and gives up when no further
        // one comes.
        for (size_t count = world->daemon.calls().size(); world->callsOf(selector) == 0; ++count)
            if (!world->daemon.waitForCalls(count + 1)) return false;
        return true;
    }

    size_t notifies() { return host->server->notifiesSoFar().size(); }
    // The image file the server was asked to show with its notification number `index`.
    fs::path attachment(size_t index) {
        // `at` throws when the server has not been asked that often, so wait for the post first.
        const auto notify = host->server->notifiesSoFar().at(index);
        return QUrl(notify.hints.value("image-path").toString()).toLocalFile().toStdString();
    }
    fs::path runtime() const { return world->folders.applicationRuntimeFolder(); }

    // Proposes an installed program, as a notification with its icon, and
    // waits until the centre took it.
    std::string propose() {
        const auto program = (world->scratch.path() / "vpn").string();
        // The file has to exist before the bridge is told of the program.
        platform::writeFileAtomically(program, std::string_view("x"));
        world->bridge->tellProposedProgram(program);
        // An expectation rather than an assertion, because GoogleTest's fatal assertions can't be
        // used in a function that returns a value.
        EXPECT_TRUE(waitFor([&] { return world->bridge->telling.empty(); }));
        return program;
    }

    // Declared first, so that the bus is destroyed after the members that talk over it.
    std::optional<testsupport::PrivateBus> bus = testsupport::PrivateBus::start();
    QDBusConnection client{QString()};
    std::unique_ptr<testsupport::NotificationServerHost> host;
    std::unique_ptr<DBusNotificationCenter> center;
    std::unique_ptr<NotificationCenterActions> actions;
    std::unique_ptr<BridgeWorld> world;
};

TEST_F(NotificationActionsBusTest, AProgramNoticeOffersItsActionsAndAnswersThem) {
    const auto program = propose();
    ASSERT_EQ(notifies(), 1u);
    const auto icon = attachment(0);
    // The list alternates between identifiers and labels. "default" is the click on the body,
    // which has no button and so an empty label.
    EXPECT_EQ(host->server->notifiesSoFar()[0].actions,
              (QStringList{"default", "", "allow", "Allow", "ignore", "Ignore"}));
    EXPECT_EQ(icon.parent_path(), runtime());
    EXPECT_TRUE(fs::exists(icon));

    choose(1, "default");
    ASSERT_NE(world->windows.last, nullptr);
    EXPECT_EQ(world->windows.last->navigation().page.get(), SettingsPage::secureConnection);
    EXPECT_EQ(world->windows.last->shows, 1);

    choose(1, "allow");
    ASSERT_TRUE(daemonGets("decideSecureConnectionApp:state:reply:"));
    const auto calls = world->daemon.calls();
    // The search can't come up empty, since `daemonGets` has just seen this call.
    const auto decision = std::find_if(calls.begin(), calls.end(), [](const auto& call) {
        return call.first == "decideSecureConnectionApp:state:reply:";
    });
    EXPECT_EQ(decision->second, (platform::XPCValues{program, std::string("allowed")}));
    EXPECT_EQ(world->windows.last->shows, 1) << "a button opens no window";
    // The decision taken, the notice is withdrawn with its attachment.
    ASSERT_TRUE(waitFor([&] { return !host->server->closesSoFar().empty(); }));
    // The server has the close request, but the centre deletes the image on its own side; the
    // round trip gives it time to finish.
    roundTrip();
    EXPECT_FALSE(fs::exists(icon));

    propose();
    const auto again = attachment(1);
    ASSERT_TRUE(fs::exists(again));
    // The arguments are the notification's number and the reason, where 2 means that the user
    // dismissed it. No withdrawal is involved, so the centre must delete the image on the signal
    // alone.
    host->signal(QStringLiteral("NotificationClosed"), {2u, 2u});
    roundTrip();
    EXPECT_FALSE(fs::exists(again)) << "closed by the user";
}

TEST_F(NotificationActionsBusTest, ASignInNoticeActsOnlyOnItsButton) {
    std::optional<bool> posted;
    world->bridge->board().post({.id = "sign-in", .title = "T", .body = "B", .category = "sign-in"},
                                [&](bool accepted) { posted = accepted; });
    ASSERT_TRUE(waitFor([&] { return posted.has_value(); }));
    // No "default" is offered here, so the body is not announced as clickable.
    EXPECT_EQ(host->server->notifiesSoFar().at(0).actions, (QStringList{"sign-in", "Open Sign-In Page"}));

    // The server sends the body click all the same, so the actions themselves must ignore it.
    choose(1, "default");
    EXPECT_FALSE(world->bridge->signInPause.active) << "a click on the body does nothing";
    choose(1, "sign-in");
    EXPECT_TRUE(world->bridge->signInPause.active);
    EXPECT_TRUE(daemonGets("setMode:revertAfter:reply:")) << "the filter pauses for the sign-in";
}

TEST_F(NotificationActionsBusTest, ANewCentreSweepsTheAttachmentsNoRecordKeeps) {
    propose();
    const fs::path kept = attachment(0);
    // Named like an attachment, but no notification on record refers to it.
    const fs::path stale = runtime() / "notification-0F1E2D3C-0000-4000-8000-000000000000.png";
    // Begins much like an attachment's name without being one, so a sweep that matched too broadly
    // would delete it.
    const fs::path other = runtime() / "notifications.json.keep";
    platform::writeFileAtomically(stale, std::string_view("png"));
    platform::writeFileAtomically(other, std::string_view("x"));

    // The sweep happens in the constructor, so the files can be checked right away. The first
    // centre is still alive and its notification still up.
    DBusNotificationCenter later(client, runtime());
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(kept)) << "its notification is still on screen";
    EXPECT_TRUE(fs::exists(other)) << "only our attachments";
}

}  // namespace
}  // namespace fenwarden::testing
