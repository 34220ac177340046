#include "Fenwarden/PlatformUI/DBusNotificationCenter.h"

#include <QDBusConnection>

namespace fenwarden {

struct DBusNotificationCenter::State {};

DBusNotificationCenter::DBusNotificationCenter(const QDBusConnection&, std::filesystem::path)
    : state(std::make_shared<State>()) {}

DBusNotificationCenter::~DBusNotificationCenter() = default;

DBusNotificationCenter& DBusNotificationCenter::shared() {
    static auto* center = new DBusNotificationCenter(QDBusConnection::sessionBus(), {});
    return *center;
}

void DBusNotificationCenter::add(NotificationRequest, Posted done) {
    if (done) done(false);
}
void DBusNotificationCenter::removeDelivered(const std::vector<std::string>&) {}
void DBusNotificationCenter::removeAllDelivered() {}
void DBusNotificationCenter::delivered(DeliveredList done) {
    if (done) done({});
}
void DBusNotificationCenter::authorizationStatus(Authorization done) {
    if (done) done(NotificationAuthorization::denied);
}
void DBusNotificationCenter::requestAuthorization(Granted done) {
    if (done) done(false);
}
void DBusNotificationCenter::setCategories(std::vector<NotificationCategory>) {}
void DBusNotificationCenter::setResponder(Responder) {}

}  // namespace fenwarden
