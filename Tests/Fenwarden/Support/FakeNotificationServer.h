/*
 * Plays a desktop notification server on D-Bus and gives tests the means to wait for it.
 * NotificationServerHost serves the object on its own thread, where handleMessage() records calls
 * under a lock and replies to them. The test reads copies of those records, sends signals back
 * through signal(), and uses waitForBus() to keep its own side moving.
 */
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include "Fenwarden/Support/AppTestTime.h"
#include "Fenwarden/Support/BusServiceHost.h"

namespace testsupport {

// A desktop notification server that numbers notifications from 1 and
// records what it is asked. It shows actions unless told otherwise.
class FakeNotificationServer final : public QDBusVirtualObject {
public:
    struct Notify {
        uint replaces = 0;
        QString summary;
        QStringList actions;
        QVariantMap hints;
    };

    static inline const QString service = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString path = QStringLiteral("/org/freedesktop/Notifications");

    explicit FakeNotificationServer(bool showsActions = true) : showsActions(showsActions) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const auto arguments = message.arguments();
        std::lock_guard guard(lock);
        if (message.member() == QStringLiteral("GetCapabilities")) {
            QStringList capabilities{QStringLiteral("body")};
            if (showsActions) capabilities << QStringLiteral("actions");
            connection.send(message.createReply(capabilities));
        } else if (message.member() == QStringLiteral("Notify") && arguments.size() == 8) {
            // Of the eight arguments, counted from 0, number 1 is the id to replace, 3 the
            // summary, 5 the actions and 6 the hints; the others are not recorded.
            const uint replaces = arguments[1].toUInt();
            QVariantMap hints;
            // Hint values may arrive wrapped in a QDBusVariant; they are unwrapped so that tests
            // can compare plain values.
            const auto wrapped = qdbus_cast<QVariantMap>(arguments[6]);
            for (auto hint = wrapped.begin(); hint != wrapped.end(); ++hint)
                hints[hint.key()] = hint.value().canConvert<QDBusVariant>() ? hint.value().value<QDBusVariant>().variant()
                                                                           : hint.value();
            notifies.push_back({replaces, arguments[3].toString(), arguments[5].toStringList(), hints});
            // A replacement keeps its id and uses up no number: new, replace 1, new gives 1, 1, 2.
            connection.send(message.createReply(replaces ? replaces : ++last));
        } else if (message.member() == QStringLiteral("CloseNotification")) {
            // A call without arguments is recorded as id 0. No closing signal follows by itself; a
            // test sends it through signal().
            closes.push_back(arguments.value(0).toUInt());
            connection.send(message.createReply());
        } else {
            // Tells Qt that the message was not handled here, which also covers a Notify with
            // another number of arguments.
            return false;
        }
        return true;
    }

    std::vector<Notify> notifiesSoFar() {
        std::lock_guard guard(lock);
        return notifies;
    }
    std::vector<uint> closesSoFar() {
        std::lock_guard guard(lock);
        return closes;
    }

private:
    const bool showsActions;
    std::mutex lock;
    std::vector<Notify> notifies;
    std::vector<uint> closes;
    uint last = 0;
};

// The server on a connection and thread of its own, owning the name.
class NotificationServerHost : public BusServiceHost {
public:
    // The host's base deletes the server when its thread finishes, so the pointer is good while
    // the host lives and the caller must not delete it.
    explicit NotificationServerHost(const std::string& address,
                                    FakeNotificationServer* server = new FakeNotificationServer)
        : BusServiceHost(address, FakeNotificationServer::service, FakeNotificationServer::path, server),
          server(server),
          registered(isRegistered()) {}

    // Sends one of the server's signals, once the bus has routed it.
    void signal(const QString& name, const QVariantList& arguments) {
        auto message = QDBusMessage::createSignal(FakeNotificationServer::path, FakeNotificationServer::service, name);
        message.setArguments(arguments);
        connection.send(message);
        // The answer is not needed: this blocking question travels on the same connection behind
        // the signal, so its reply shows that the bus has already taken the signal.
        connection.interface()->isServiceRegistered(FakeNotificationServer::service);
    }

    FakeNotificationServer* server;
    const bool registered;
};

// Runs main work and delivers Qt events, waiting for the bus between them,
// until `done` holds; at most 20 s. Answers whether it came to hold.
inline bool waitForBus(AppTestTime& time, const std::function<bool()>& done) {
    const QDeadlineTimer deadline(20000);
    // Wakes the wait below when the bus stays silent; without it processEvents could block past
    // the deadline, which is checked just between waits.
    QTimer wake;
    wake.start(20000);
    while (true) {
        time.settle();
        if (done()) return true;
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

}  // namespace testsupport
