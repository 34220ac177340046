/*
 * Keeps what is on screen in `shown` and logs accepted posts and removals separately, so later
 * removals do not erase the record of a post. Callbacks run before the method returns, after the
 * state has changed, and may be empty.
 */
#include "Support/Fenwarden/FakeNotificationCenter.h"

#include <algorithm>
#include <utility>

namespace fenwarden {

void FakeNotificationCenter::add(NotificationRequest request, Posted done) {
    if (refuses) {
        if (done) done(false);
        return;
    }
    // A post with an identifier already on screen replaces the old one, as in the system's centre;
    // `posted` keeps both.
    std::erase_if(shown, [&](const auto& each) { return each.identifier == request.identifier; });
    // These fields are copied first because the next line moves the request away.
    shown.push_back({request.identifier, request.category, request.userInfo});
    posted.push_back(std::move(request));
    if (done) done(true);
}

void FakeNotificationCenter::removeDelivered(const std::vector<std::string>& identifiers) {
    removals.push_back(identifiers);
    std::erase_if(shown, [&](const auto& each) {
        return std::find(identifiers.begin(), identifiers.end(), each.identifier) != identifiers.end();
    });
}

// The identifiers are collected before anything is erased, and the call is logged in `removals`
// even when nothing was shown.
void FakeNotificationCenter::removeAllDelivered() { removeDelivered(deliveredIdentifiers()); }

void FakeNotificationCenter::delivered(DeliveredList done) {
    if (done) done(shown);
}

void FakeNotificationCenter::authorizationStatus(Authorization done) {
    if (done) done(authorization);
}

void FakeNotificationCenter::requestAuthorization(Granted done) {
    ++authorizationRequests;
    // Only an undecided authorization changes; a later request is counted but repeats the earlier
    // decision.
    if (authorization == NotificationAuthorization::notDetermined)
        authorization = grants ? NotificationAuthorization::authorized : NotificationAuthorization::denied;
    if (done) done(authorization == NotificationAuthorization::authorized);
}

void FakeNotificationCenter::setCategories(std::vector<NotificationCategory> list) { categories = std::move(list); }

void FakeNotificationCenter::setResponder(Responder handler) { responder = std::move(handler); }

void FakeNotificationCenter::respond(const std::string& identifier, const std::string& action) {
    const auto found = std::find_if(shown.begin(), shown.end(), [&](const auto& each) { return each.identifier == identifier; });
    // A response to a notification no longer on screen, or before a responder is set, does
    // nothing.
    if (found == shown.end() || !responder) return;
    responder(NotificationResponse{*found, action});
}

std::vector<std::string> FakeNotificationCenter::deliveredIdentifiers() const {
    std::vector<std::string> identifiers;
    for (const auto& each : shown) identifiers.push_back(each.identifier);
    return identifiers;
}

}  // namespace fenwarden
