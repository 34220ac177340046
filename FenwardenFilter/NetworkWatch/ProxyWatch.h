#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

    // Who holds a local proxy; `name` names the client, or the program when known.
    struct Holder {
        enum class Kind { client, program, unknown, device, internet };
        Kind kind = Kind::unknown;
        std::optional<std::string> name;

        bool operator==(const Holder&) const = default;
    };

    // A local proxy endpoint and its holder.
    struct Found {
        std::string host;
        std::string port;
        Holder holder;

        bool operator==(const Found&) const = default;
    };

    virtual ~ProxyWatch() = default;

    static ProxyWatch& shared();

    // The state at `now`, from a copy of the watch's tables.
    virtual State state(platform::Date now, bool sandboxed) const;

    // The local proxy at the destination, if any.
    virtual std::optional<Found> found(const std::optional<std::string>& ip, const std::optional<std::string>& host,
                                       const std::optional<std::string>& port);
    // The filter's own check of a proxy endpoint was seen.
    virtual void noteSelfCheckFlow(const std::optional<std::string>& host, const std::optional<std::string>& port);
    // When a client of a local proxy was last seen.
    virtual std::optional<platform::Date> clientAt() const;
    // A UDP relay through a local proxy was asked for within 10 s, or (unless
    // `tunnelDefault` says otherwise) a local proxy client is known.
    virtual bool udpRelayActive(bool tunnelDefault, platform::Date now) const;

    // Sets, under `lock`, what is called when the local proxies change.
    void onChange(std::function<void()> callback);

protected:
    mutable std::mutex lock;
    std::function<void()> changed;
};

// The holder's case as the block log names it.
std::string_view toString(ProxyWatch::Holder::Kind kind);

}  // namespace fenwarden
