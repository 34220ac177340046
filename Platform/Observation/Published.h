#pragma once

#include <concepts>
#include <deque>
#include <functional>
#include <utility>

#include "Platform/Observation/ObservableObject.h"
#include "Platform/Observation/Signal.h"
#include "Platform/Observation/Subscription.h"

namespace platform {

struct ObserveOptions {
    // The value current when the observation starts is not passed.
    bool skipCurrent = true;
    // A value equal to the last one this observer saw (the current one at the
    // start included) is not passed.
    bool removeDuplicates = true;
};

// A property of an ObservableObject that announces every assignment, also of
// an equal value. One assignment, in this order:
//   1. the owner's `objectWillChange`;
//   2. each subscriber, with the new value, while the property still holds
//      the old one, so handlers use the value they are given;
//   3. the value is stored;
//   4. the owner's after-store hook (where a store writes the value through).
// Assigning the same property from inside its own delivery (steps 1 to 4) is
// applied after the outer assignment has finished, in order, so the last
// assignment wins and every value is announced. Main thread only.
template <std::equality_comparable T>
class Published {
public:
    Published(ObservableObject& owner, T initial, std::function<void()> afterStore = nullptr)
        : owner(owner), current(std::move(initial)), afterStore(std::move(afterStore)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& get() const { return current; }
    operator const T&() const { return current; }

    Published& operator=(T value) {
        set(std::move(value));
        return *this;
    }

    void set(T value) {
        if (delivering) {
            waiting.push_back(std::move(value));
            return;
        }
        delivering = true;
        announceAndStore(std::move(value));
        while (!waiting.empty()) {
            T next = std::move(waiting.front());
            waiting.pop_front();
            announceAndStore(std::move(next));
        }
        delivering = false;
    }

    // Later values, filtered by `options` (by default: not the current one,
    // and only values that differ from the last one passed or skipped).
    Subscription observe(std::function<void(const T&)> handler, ObserveOptions options = {}) {
        if (!options.skipCurrent) handler(current);
        if (!options.removeDuplicates) return changes.observe(std::move(handler));
        return changes.observe([handler = std::move(handler), last = current](const T& value) mutable {
            if (value == last) return;
            last = value;
            handler(value);
        });
    }

    // The current value at once, then every assigned value.
    Subscription observeAll(std::function<void(const T&)> handler) {
        return observe(std::move(handler), {.skipCurrent = false, .removeDuplicates = false});
    }

private:
    void announceAndStore(T value) {
        owner.objectWillChange().send();
        changes.send(value);
        current = std::move(value);
        if (afterStore) afterStore();
    }

    ObservableObject& owner;
    T current;
    std::function<void()> afterStore;
    Signal<T> changes;
    bool delivering = false;
    std::deque<T> waiting;
};

}  // namespace platform
