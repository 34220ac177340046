/*
 * Runs the D-Bus notification centre against fake notification servers on a private bus. A notice
 * is posted under an identifier, the server answers with a number, and the centre keeps the pair
 * in a registry file so that a later centre can replace or close the notice. Answers arrive
 * through callbacks, so the helpers wait on the bus until one has come. The tests rely on the fake
 * server numbering its notices from 1, and cover restarts, foreign senders, a missing server and
 * damaged registry files.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "Platform/Storage/Files.h"

#include <QDBusConnection>

#include "Fenwarden/PlatformUI/DBusNotificationCenter.h"
#include "Fenwarden/Support/AppTestTime.h"
#include "Fenwarden/Support/FakeNotificationServer.h"
#include "Fenwarden/Support/PrivateBus.h"
#include "Support/TemporaryFolder.h"

namespace fenwarden {
namespace {

using ServerHost = testsupport::NotificationServerHost;

class NotificationCenterTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bus) GTEST_SKIP() << "dbus-daemon is not available";
        client = QDBusConnection::connectToBus(QString::fromStdString(bus->address()), QStringLiteral("client"));
        ASSERT_TRUE(client.isConnected());
    }
    void TearDown() override {
        if (bus) QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    }

    // All centres of one test share the same registry folder, so a second call gives a centre that
    // starts from what the first one left behind. The category "shared" offers one action, and
    // responses from every centre land in the same list.
    std::unique_ptr<DBusNotificationCenter> makeCenter() {
        auto center = std::make_unique<DBusNotificationCenter>(client, registry.path() / "fenwarden");
        center->setCategories({{"shared", {{"add", "Add"}}}});
        center->setResponder([this](const NotificationResponse& response) { responses.push_back(response); });
        return center;
    }

    bool waitFor(const std::function<bool()>& done) { return testsupport::waitForBus(time, done); }

    // Gives the centre's answer, or nullopt when none came while waiting. As nullopt equals
    // neither true nor false, a missing answer fails either expectation.
    std::optional<bool> post(NotificationCenter& center, const std::string& identifier) {
        std::optional<bool> accepted;
        center.add({.identifier = identifier, .title = "Title " + identifier, .body = "Body", .category = "shared",
                    .attachment = "/tmp/icon.png"},
                   [&](bool answer) { accepted = answer; });
        waitFor([&] { return accepted.has_value(); });
        return accepted;
    }

    // Lists identifiers in the centre's order. It also serves as a round trip on the bus: signals
    // sent earlier have been handled by the time the answer is in.
    std::vector<std::string> deliveredOf(NotificationCenter& center) {
        std::optional<std::vector<DeliveredNotification>> list;
        center.delivered([&](std::vector<DeliveredNotification> answer) { list = std::move(answer); });
        waitFor([&] { return list.has_value(); });
        std::vector<std::string> identifiers;
        for (const auto& each : list.value_or(std::vector<DeliveredNotification>{})) identifiers.push_back(each.identifier);
        return identifiers;
    }

    testsupport::AppTestTime time;
    std::optional<testsupport::PrivateBus> bus = testsupport::PrivateBus::start();
    QDBusConnection client{QString()};
    testsupport::TemporaryFolder registry{"notifications"};
    std::vector<NotificationResponse> responses;
};

TEST_F(NotificationCenterTest, ANewerNoticeReplacesTheOlderAndClosingCloses) {
    ServerHost host(bus->address());
    ASSERT_TRUE(host.registered);
    auto center = makeCenter();
    EXPECT_EQ(post(*center, "shared-a"), true);
    EXPECT_EQ(post(*center, "shared-b"), true);
    EXPECT_EQ(post(*center, "shared-a"), true);
    const auto notifies = host.server->notifiesSoFar();
    ASSERT_EQ(notifies.size(), 3u);
    EXPECT_EQ(notifies[0].replaces, 0u);
    // The server numbered shared-a 1 and shared-b 2, so posting shared-a again must name 1 as the
    // notice it replaces. The first post had nothing to replace and sent 0.
    EXPECT_EQ(notifies[2].replaces, 1u) << "by identifier";
    // The protocol's action list is flat, with each key followed by its label, so one action makes
    // two strings.
    EXPECT_EQ(notifies[0].actions, (QStringList{QStringLiteral("add"), QStringLiteral("Add")}));
    EXPECT_EQ(notifies[0].hints.value(QStringLiteral("image-path")).toString(), QStringLiteral("file:///tmp/icon.png"));
    // The replacement counts as the newest notice, which moves shared-a behind shared-b.
    EXPECT_EQ(deliveredOf(*center), (std::vector<std::string>{"shared-b", "shared-a"}));

    // An identifier the centre does not know must cause no call: the server sees a single close,
    // for number 1.
    center->removeDelivered({"shared-a", "unknown"});
    EXPECT_TRUE(waitFor([&] { return host.server->closesSoFar() == std::vector<uint>{1}; }));
    EXPECT_EQ(deliveredOf(*center), std::vector<std::string>{"shared-b"});

    // The arguments are the notice's number and the reason; reason 2 means that the user dismissed
    // it. Number 2 belongs to shared-b, the last one left.
    host.signal(QStringLiteral("NotificationClosed"), {2u, 2u});
    EXPECT_TRUE(deliveredOf(*center).empty()) << "closed by the user";
}

TEST_F(NotificationCenterTest, ALaterCentreKnowsAndClosesTheNoticesOfAnEarlierOne) {
    ServerHost host(bus->address());
    ASSERT_TRUE(host.registered);
    // The centre is a temporary and is gone after this statement, so the next one can know the
    // notice only from the registry.
    EXPECT_EQ(post(*makeCenter(), "outage"), true);
    auto later = makeCenter();
    EXPECT_EQ(deliveredOf(*later), std::vector<std::string>{"outage"});
    later->removeAllDelivered();
    EXPECT_TRUE(waitFor([&] { return host.server->closesSoFar() == std::vector<uint>{1}; }));
}

TEST_F(NotificationCenterTest, ARestartedServerGetsNoStaleIds) {
    {
        ServerHost first(bus->address());
        ASSERT_TRUE(first.registered);
        EXPECT_EQ(post(*makeCenter(), "outage"), true);
    }
    // The registry still pairs "outage" with number 1 of the first server, while this server has
    // given out no number yet. The centre has to drop the pair, or it would close or replace a
    // notice that is not its own.
    ServerHost second(bus->address());
    ASSERT_TRUE(second.registered);
    auto center = makeCenter();
    EXPECT_TRUE(deliveredOf(*center).empty());
    center->removeAllDelivered();
    EXPECT_EQ(post(*center, "outage"), true);
    EXPECT_TRUE(second.server->closesSoFar().empty()) << "its id 1 is someone else's";
    EXPECT_EQ(second.server->notifiesSoFar().at(0).replaces, 0u);
}

TEST_F(NotificationCenterTest, OnlyTheServersActionsOnOurNoticesCount) {
    ServerHost host(bus->address());
    ASSERT_TRUE(host.registered);
    auto center = makeCenter();
    EXPECT_EQ(post(*center, "shared-a"), true);
    ServerHost intruder(bus->address());  // queued for the name; the first keeps it
    intruder.signal(QStringLiteral("ActionInvoked"), {1u, QStringLiteral("add")});
    // This comes from the right server, but number 7 was never given out; the only notice posted
    // has number 1.
    host.signal(QStringLiteral("ActionInvoked"), {7u, QStringLiteral("add")});
    deliveredOf(*center);  // a round trip: the signals before it were handled
    EXPECT_TRUE(responses.empty()) << "another sender, then an unknown id";

    host.signal(QStringLiteral("ActionInvoked"), {1u, QStringLiteral("add")});
    ASSERT_TRUE(waitFor([&] { return !responses.empty(); }));
    EXPECT_EQ(responses[0].notification.identifier, "shared-a");
    EXPECT_EQ(responses[0].action, "add");
}

TEST_F(NotificationCenterTest, AServerThatShowsNoActionsIsOfferedNone) {
    ServerHost host(bus->address(), new testsupport::FakeNotificationServer(/*showsActions=*/false));
    ASSERT_TRUE(host.registered);
    auto center = makeCenter();
    EXPECT_EQ(post(*center, "shared-a"), true);
    // The category still defines its action, so the empty list must follow from what the server
    // says it can show.
    EXPECT_TRUE(host.server->notifiesSoFar().at(0).actions.isEmpty());
}

TEST_F(NotificationCenterTest, WithoutAServerNothingIsAllowedOrPosted) {
    auto center = makeCenter();
    std::optional<NotificationAuthorization> status;
    center->authorizationStatus([&](NotificationAuthorization answer) { status = answer; });
    ASSERT_TRUE(waitFor([&] { return status.has_value(); }));
    EXPECT_EQ(status, NotificationAuthorization::denied);
    EXPECT_EQ(post(*center, "outage"), false);

    // The same centre is asked again once a server has appeared, so an earlier denial must not
    // stick.
    ServerHost host(bus->address());
    ASSERT_TRUE(host.registered);
    std::optional<bool> granted;
    center->requestAuthorization([&](bool answer) { granted = answer; });
    ASSERT_TRUE(waitFor([&] { return granted.has_value(); }));
    EXPECT_EQ(granted, true);
}

TEST_F(NotificationCenterTest, ACorruptOrForeignRegistryIsReplaced) {
    ServerHost host(bus->address());
    ASSERT_TRUE(host.registered);
    const auto file = registry.path() / "fenwarden" / "notifications.json";
    // The first two rows are broken in syntax or in types. The third is well formed and lists
    // "outage", so a centre that accepted it would report a notice it never posted.
    const struct {
        const char* name;
        std::string text;
        bool foreign;
    } rows[] = {
        {"not JSON", "{\"server\":", false},
        {"wrong types", R"({"server":1,"notifications":[{"identifier":2,"id":"x"},7]})", false},
        {"someone else's", R"({"server":"x","notifications":[{"identifier":"outage","id":1}]})", true},
    };
    for (const auto& row : rows) {
        ASSERT_TRUE(platform::makeFolder(file.parent_path(), 0700));
        ASSERT_TRUE(platform::writeFileAtomically(file, row.text));
        // Only root can give the file away, so for other users this row is skipped. Root could
        // still read the file, so it is the owner and not a failed read that marks it as foreign.
        if (row.foreign && (::geteuid() != 0 || ::chown(file.c_str(), 65534, 65534) != 0)) continue;
        auto center = makeCenter();
        EXPECT_TRUE(deliveredOf(*center).empty()) << row.name;
        EXPECT_EQ(post(*center, "outage"), true) << row.name;
        // A fresh centre reads the file again, which shows that the post replaced the bad registry
        // on disk and not just in memory.
        EXPECT_EQ(deliveredOf(*makeCenter()), std::vector<std::string>{"outage"}) << row.name << ": written anew";
    }
}

}  // namespace
}  // namespace fenwarden
