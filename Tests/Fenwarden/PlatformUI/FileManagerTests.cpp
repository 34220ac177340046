/*
 * Checks that revealInFileManager asks a file manager on D-Bus to show a path, and that it opens
 * the containing folder when no such service is there. Each test talks to a private bus, so a file
 * manager on the desktop's own bus takes no part. The fake service records the calls it gets,
 * while the fixture's callback records folders and gives the answer the test has set. A test that
 * wants the service must register it before it calls reveal, because its absence is what selects
 * the folder.
 */
#include "Fenwarden/PlatformUI/FileManager.h"

#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QStringList>

#include "Fenwarden/Support/BusServiceHost.h"
#include "Fenwarden/Support/PrivateBus.h"

namespace fenwarden {
namespace {

const QString serviceName = QStringLiteral("org.freedesktop.FileManager1");
const QString objectPath = QStringLiteral("/org/freedesktop/FileManager1");

// A file manager that records the items it is asked to show.
class FakeFileManager final : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }

    // Returning false leaves the message to Qt D-Bus, which answers the caller with an error. A
    // call that matches is recorded before its reply goes out, so a caller that has the reply can
    // rely on callsSoFar containing it.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != serviceName || message.member() != QStringLiteral("ShowItems")) return false;
        const auto arguments = message.arguments();
        {
            std::lock_guard guard(lock);
            calls.push_back({arguments.value(0).toStringList(), arguments.value(1).toString()});
        }
        connection.send(message.createReply());
        return true;
    }

    std::vector<std::pair<QStringList, QString>> callsSoFar() {
        std::lock_guard guard(lock);
        return calls;
    }

private:
    std::mutex lock;
    std::vector<std::pair<QStringList, QString>> calls;
};

class FileManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also skips the test body, which is why the tests can dereference bus
        // without checking it.
        if (!bus) GTEST_SKIP() << "dbus-daemon is not available";
        client = QDBusConnection::connectToBus(QString::fromStdString(bus->address()), QStringLiteral("reveal-client"));
        ASSERT_TRUE(client.isConnected());
    }
    void TearDown() override {
        if (bus) QDBusConnection::disconnectFromBus(QStringLiteral("reveal-client"));
    }

    bool reveal(const std::filesystem::path& path) {
        return revealInFileManager(path, client, [this](const std::filesystem::path& folder) {
            openedFolders.push_back(folder);
            return folderOpens;
        });
    }

    std::optional<testsupport::PrivateBus> bus = testsupport::PrivateBus::start();
    QDBusConnection client{QString()};
    std::vector<std::filesystem::path> openedFolders;
    bool folderOpens = true;
};

TEST_F(FileManagerTest, TheFileManagerShowsTheFileByItsAddress) {
    auto* manager = new FakeFileManager;
    testsupport::BusServiceHost host(bus->address(), serviceName, objectPath, manager);
    ASSERT_TRUE(host.isRegistered());
    EXPECT_TRUE(reveal("/opt/my apps/100% fenwarden"));
    const auto calls = manager->callsSoFar();
    ASSERT_EQ(calls.size(), 1u);
    // The path travels as a file URL: each space becomes %20 and the literal percent sign %25, so
    // "100% fenwarden" arrives as "100%25%20fenwarden" while the slashes stay.
    EXPECT_EQ(calls[0].first, QStringList{QStringLiteral("file:///opt/my%20apps/100%25%20fenwarden")});
    EXPECT_EQ(calls[0].second, QString()) << "no start-up id";
    EXPECT_TRUE(openedFolders.empty());
}

TEST_F(FileManagerTest, WithoutAFileManagerTheFolderOpens) {
    EXPECT_TRUE(reveal("/usr/local/bin/fenwarden"));
    EXPECT_EQ(openedFolders, std::vector<std::filesystem::path>{"/usr/local/bin"});

    // With no service, the callback's answer becomes the result of reveal, so a folder that does
    // not open must come back as false.
    folderOpens = false;
    EXPECT_FALSE(reveal("/usr/local/bin/fenwarden")) << "nothing took it";
}

}  // namespace
}  // namespace fenwarden
