#pragma once

#include <string>
#include <vector>

#include "Fenwarden/PlatformUI/NotificationCenter.h"

namespace fenwarden {

// For tests: a notification centre in memory that answers at once: posts
// are accepted unless `refuses`, the authorization is `authorization`, and a
// request grants it when `grants`.
class FakeNotificationCenter final : public NotificationCenter {
public:
    void add(NotificationRequest request, Posted done) override;
    void removeDelivered(const std::vector<std::string>& identifiers) override;
    void removeAllDelivered() override;
    void delivered(DeliveredList done) override;
    void authorizationStatus(Authorization done) override;
    void requestAuthorization(Granted done) override;
    void setCategories(std::vector<NotificationCategory> categories) override;
    void setResponder(Responder responder) override;

    // The user chose `action` on the delivered notification `identifier`.
    void respond(const std::string& identifier, const std::string& action);
    std::vector<std::string> deliveredIdentifiers() const;

    std::vector<NotificationRequest> posted;  // accepted, in order
    std::vector<DeliveredNotification> shown;  // on screen now
    std::vector<std::vector<std::string>> removals;
    std::vector<NotificationCategory> categories;
    NotificationAuthorization authorization = NotificationAuthorization::authorized;
    bool refuses = false;
    bool grants = true;
    int authorizationRequests = 0;
    Responder responder;
};

}  // namespace fenwarden
