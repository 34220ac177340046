#pragma once

#include <string>

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QString>
#include <QThread>

namespace testsupport {

// A service of a test on a private bus: its object served on a connection
// and thread of their own, owning the service's name, so that it answers
// while the test's own thread waits for a reply. The object is the host's.
class BusServiceHost {
public:
    BusServiceHost(const std::string& address, QString service, QString path, QDBusVirtualObject* object)
        : connection(QDBusConnection::connectToBus(QString::fromStdString(address),
                                                   QStringLiteral("bus-service-%1").arg(++instances))),
          ownName(std::move(service)),
          objectPath(std::move(path)) {
        object->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, object, &QObject::deleteLater);
        thread.start();
        registered = connection.registerVirtualObject(objectPath, object) && connection.registerService(ownName);
    }
    ~BusServiceHost() {
        connection.unregisterService(ownName);
        connection.unregisterObject(objectPath);
        QDBusConnection::disconnectFromBus(connection.name());
        thread.quit();
        thread.wait();
    }
    BusServiceHost(const BusServiceHost&) = delete;
    BusServiceHost& operator=(const BusServiceHost&) = delete;

    // Whether the object and the name were taken.
    bool isRegistered() const { return registered; }

    QDBusConnection connection;

private:
    QThread thread;
    const QString ownName;
    const QString objectPath;
    bool registered = false;
    static inline int instances = 0;
};

}  // namespace testsupport
