/*
 * Routes a click by two strings, the notification's category and the action, to one of the
 * callbacks. The names in `categories` and in `respond` must agree, or a button shows and does
 * nothing. `registerCategories` hands the centre a responder that points at this object, so the
 * destructor takes it back, and the centre must outlive the object. Callbacks are looked up at
 * click time, so they may be set before or after registering.
 */
#include "Fenwarden/Problems/NotificationCenterActions.h"

#include <string>

#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

// A click on the notification itself.
constexpr const char* bodyClick = "default";

// The text of the user-info key, when the notification carries one.
const std::string* userInfoText(const NotificationResponse& response, const std::string& key) {
    // The result points into the response, so it is valid only while that lives.
    const auto& info = response.notification.userInfo;
    const auto found = info.find(key);
    return found == info.end() ? nullptr : &found->second;
}

// The sign-in category lists no body click, and `respond` does nothing with one there.
std::vector<NotificationCategory> categories() {
    // The centre offers only the actions a category lists, so the body click
    // is listed wherever it does something; servers do not show its title.
    return {
        {"program",
         {{bodyClick, ""}, {"allow", platform::localized("Allow")}, {"ignore", platform::localized("Ignore")}}},
        {"shared", {{bodyClick, ""}, {"add", platform::localized("Add to List")}}},
        {"sign-in", {{"sign-in", platform::localized("Open Sign-In Page")}}},
    };
}

}  // namespace

NotificationCenterActions::NotificationCenterActions(NotificationCenter& center) : center(center) {}

NotificationCenterActions::~NotificationCenterActions() {
    // An object that never registered leaves the centre's responder as it is.
    if (registered) center.setResponder(nullptr);
}

void NotificationCenterActions::setCallbacks(Callbacks given) { callbacks = std::move(given); }

void NotificationCenterActions::registerCategories() {
    center.setCategories(categories());
    center.setResponder([this](const NotificationResponse& response) { respond(response); });
    registered = true;
}

void NotificationCenterActions::respond(const NotificationResponse& response) const {
    const auto& category = response.notification.category;
    const std::string& action = response.action;
    if (category == "shared") {
        // Without the site even the body click does nothing, though `showList` takes no site.
        const std::string* site = userInfoText(response, "site");
        if (!site) return;
        if (action == "add" && callbacks.addToList) callbacks.addToList(*site);
        if (action == bodyClick && callbacks.showList) callbacks.showList();
    } else if (category == "program") {
        const std::string* program = userInfoText(response, "program");
        if (!program) return;
        // An unset callback is skipped, since calling an empty function would throw. With
        // "program" set to "x", the action "allow" runs `decide` with "x" and `allowed`.
        if (action == "allow" && callbacks.decide) callbacks.decide(*program, SecureConnectionApp::State::allowed);
        if (action == "ignore" && callbacks.decide) callbacks.decide(*program, SecureConnectionApp::State::ignored);
        if (action == bodyClick && callbacks.showPrograms) callbacks.showPrograms();
    } else if (category == "sign-in") {
        if (action == "sign-in" && callbacks.signIn) callbacks.signIn();
    }
}

}  // namespace fenwarden
