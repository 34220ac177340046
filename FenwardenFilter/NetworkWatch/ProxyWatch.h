#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Time/Date.h"

namespace fenwarden {

// The watch of proxy settings and local proxies. Only what the filter state
// and the flow filter use is declared so far; the watch belongs to the network
// watch issue, so until then it knows of no proxy and never calls `changed`.
class ProxyWatch {
public:
    struct State {
        std::optional<std::string> client;     // the program named as client of a local proxy
        std::optional<std::string> unchecked;  // "autoConf", "unseen" or none
        std::optional<std::string> owner;      // the program that holds the local proxy
        bool elsewhere = false;                // proxied flows came lately from elsewhere than a known client

        bool operator==(const State&) const = default;
    };

    virtual ~ProxyWatch() = default;

    static ProxyWatch& shared();

    // The state at `now`, from a copy of the watch's tables.
    virtual State state(platform::Date now, bool sandboxed) const;

    // Sets, under `lock`, what is called when the local proxies change.
    void onChange(std::function<void()> callback);

protected:
    mutable std::mutex lock;
    std::function<void()> changed;
};

}  // namespace fenwarden
