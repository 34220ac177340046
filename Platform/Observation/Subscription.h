#pragma once

#include <functional>
#include <vector>

namespace platform {

// Keeps an observation alive: destroying it (or `cancel`) ends the
// observation, and its handler is never called again. Moving it moves the
// observation; a default one observes nothing.
class [[nodiscard]] Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancelAction);
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

    void cancel();

private:
    std::function<void()> cancelAction;
};

// The subscriptions an owner keeps for its whole life; they end with it.
class SubscriptionBag {
public:
    void insert(Subscription subscription);
    void cancelAll();
    bool empty() const { return subscriptions.empty(); }

private:
    std::vector<Subscription> subscriptions;
};

}  // namespace platform
