#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "Platform/Observation/Subscription.h"

namespace platform {

// Announces to every subscriber, in the order they subscribed. Main thread
// only, like everything it serves.
//
// Re-entrancy: a handler may subscribe, cancel (its own or another
// subscription) or send again. A subscriber added during a delivery first
// hears the next one; one cancelled during a delivery is not called again,
// not even later in that same delivery. The signal may be destroyed before its
// subscriptions, which then cancel nothing.
template <typename... Arguments>
class Signal {
public:
    using Handler = std::function<void(const Arguments&...)>;

    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    Subscription observe(Handler handler) {
        purgeCancelled();
        auto entry = std::make_shared<Entry>(Entry{std::move(handler), true});
        entries.push_back(entry);
        return Subscription([weakEntry = std::weak_ptr<Entry>(entry)] {
            if (auto cancelled = weakEntry.lock()) cancelled->active = false;
        });
    }

    void send(const Arguments&... arguments) {
        purgeCancelled();
        // A copy: handlers may change the list while it is delivered.
        const auto receivers = entries;
        for (const auto& entry : receivers) {
            if (entry->active) entry->handler(arguments...);
        }
    }

private:
    struct Entry {
        Handler handler;
        bool active;
    };

    void purgeCancelled() {
        std::erase_if(entries, [](const auto& entry) { return !entry->active; });
    }

    std::vector<std::shared_ptr<Entry>> entries;
};

}  // namespace platform
