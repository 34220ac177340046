#pragma once

#include <filesystem>
#include <memory>

#include "Fenwarden/PlatformUI/NotificationCenter.h"

class QDBusConnection;

namespace fenwarden {

// User notifications through the desktop's notification server
// ("org.freedesktop.Notifications" on the session bus).
//
// What is on screen is kept in a registry file in the runtime folder (one
// login session), with the server's ids and the server's unique bus name, so
// a later run can close the notices of the one before; when the server was
// restarted its ids mean nothing and are dropped unclosed. Actions count only
// from the current owner of the server's name and for notifications in the
// registry. The server is offered a category's actions only when it says it
// shows actions.
//
// An attachment named "notification-*.png" in the registry's folder belongs
// to the centre once posted: it is deleted when its notification goes
// (closed, withdrawn, replaced, refused, or forgotten for a new server), and
// a new centre deletes those no record keeps. Main thread only.
class DBusNotificationCenter final : public NotificationCenter {
public:
    // `registryFolder`: made 0700 when missing.
    DBusNotificationCenter(const QDBusConnection& bus, std::filesystem::path registryFolder);
    ~DBusNotificationCenter() override;
    // On the session bus, with the registry in the application's runtime folder.
    static DBusNotificationCenter& shared();

    void add(NotificationRequest request, Posted done) override;
    void removeDelivered(const std::vector<std::string>& identifiers) override;
    void removeAllDelivered() override;
    void delivered(DeliveredList done) override;
    void authorizationStatus(Authorization done) override;
    void requestAuthorization(Granted done) override;
    void setCategories(std::vector<NotificationCategory> categories) override;
    void setResponder(Responder responder) override;

private:
    struct State;
    std::shared_ptr<State> state;
};

}  // namespace fenwarden
