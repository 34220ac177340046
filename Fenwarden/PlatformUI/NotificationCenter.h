#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fenwarden {

// A user notification to post. A newer one with the same identifier
// replaces the older one.
struct NotificationRequest {
    std::string identifier{};
    std::string title{};
    std::string body{};
    std::optional<std::string> category{};
    std::optional<std::filesystem::path> attachment{};  // an image file
    std::map<std::string, std::string> userInfo{};

    bool operator==(const NotificationRequest&) const = default;
};

// A notification this application posted that is still on screen, in this
// run or an earlier one of the same login session.
struct DeliveredNotification {
    std::string identifier{};
    std::optional<std::string> category{};
    std::map<std::string, std::string> userInfo{};

    bool operator==(const DeliveredNotification&) const = default;
};

struct NotificationAction {
    std::string identifier{};
    std::string title{};

    bool operator==(const NotificationAction&) const = default;
};

// The actions offered on the notifications of one category.
struct NotificationCategory {
    std::string identifier{};
    std::vector<NotificationAction> actions{};

    bool operator==(const NotificationCategory&) const = default;
};

// The user chose an action of one of our notifications.
struct NotificationResponse {
    DeliveredNotification notification{};
    std::string action{};  // "default" for a click on the notification itself

    bool operator==(const NotificationResponse&) const = default;
};

enum class NotificationAuthorization { notDetermined, denied, authorized };

// The user notifications of the application. Every completion and response
// runs on the main queue. Main thread only.
class NotificationCenter {
public:
    using Posted = std::function<void(bool accepted)>;
    using DeliveredList = std::function<void(std::vector<DeliveredNotification>)>;
    using Authorization = std::function<void(NotificationAuthorization)>;
    using Granted = std::function<void(bool granted)>;
    using Responder = std::function<void(const NotificationResponse&)>;

    virtual ~NotificationCenter() = default;

    virtual void add(NotificationRequest request, Posted done) = 0;
    virtual void removeDelivered(const std::vector<std::string>& identifiers) = 0;
    virtual void removeAllDelivered() = 0;
    virtual void delivered(DeliveredList done) = 0;
    virtual void authorizationStatus(Authorization done) = 0;
    virtual void requestAuthorization(Granted done) = 0;
    virtual void setCategories(std::vector<NotificationCategory> categories) = 0;
    // Where the actions users choose go; one responder at a time.
    virtual void setResponder(Responder responder) = 0;
};

}  // namespace fenwarden
