/*
 * Runs each cancel action at most once: whatever ends a subscription first takes the action out of
 * its field.
 */
#include "Platform/Observation/Subscription.h"

#include <utility>

namespace platform {

Subscription::Subscription(std::function<void()> cancelAction) : cancelAction(std::move(cancelAction)) {}

Subscription::Subscription(Subscription&& other) noexcept : cancelAction(std::exchange(other.cancelAction, nullptr)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        // Ends the observation held so far; overwriting the field would drop its action uncalled.
        cancel();
        cancelAction = std::exchange(other.cancelAction, nullptr);
    }
    return *this;
}

Subscription::~Subscription() {
    cancel();
}

void Subscription::cancel() {
    // Emptied before the call, so an action that comes back here finds nothing to run.
    if (auto action = std::exchange(cancelAction, nullptr)) action();
}

void SubscriptionBag::insert(Subscription subscription) {
    subscriptions.push_back(std::move(subscription));
}

void SubscriptionBag::cancelAll() {
    // Cancelling may destroy handlers that touch the bag's owner: empty the
    // bag first.
    auto ending = std::exchange(subscriptions, {});
    ending.clear();
}

}  // namespace platform
