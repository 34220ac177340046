#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/DBus/BusConnection.h"

namespace platform {

// The system resolver service (systemd-resolved) as seen over D-Bus.
// Every call is a failure when the bus cannot be reached or the service's
// name has no owner. Thread-safe: calls run on the connection's queue.
class Resolved {
public:
    static constexpr const char* serviceName = "org.freedesktop.resolve1";

    // A search or routing domain of a link; a routing-only one only sends
    // its names to the link's servers and is never appended to short names.
    struct LinkDomain {
        std::string name;
        bool routingOnly = false;
        bool operator==(const LinkDomain&) const = default;
    };
    // What the service holds for one link: servers as address text
    // (inet_ntop's form) and domains, both in the service's order.
    struct LinkSettings {
        std::vector<std::string> servers;
        std::vector<LinkDomain> domains;
        bool operator==(const LinkSettings&) const = default;
    };

    // Over the system bus, or the bus at `busAddress`.
    explicit Resolved(const std::optional<std::string>& busAddress);
    // Over the system bus, made at first use.
    static Resolved& system();

    bool running() const;
    // 0, or the errno of the failed call (ENOTCONN without the service).
    int flushCaches() const;

    // The link's settings (empty for a link the service holds nothing
    // for); none when the call failed or its reply was of another type.
    std::optional<LinkSettings> link(int32_t index) const;
    // Replace the link's domains, or its servers (IPv4 or IPv6 text; EINVAL
    // for other text, before anything is sent): 0, or the call's errno.
    // The service refuses links that another manager configures (EBUSY).
    int setLinkDomains(int32_t index, const std::vector<LinkDomain>& domains) const;
    int setLinkServers(int32_t index, const std::vector<std::string>& servers) const;

private:
    // Runs `work` on the connection when the service's name has an owner;
    // else ENOTCONN.
    int withService(const std::function<int(sd_bus* connection)>& work) const;

    std::shared_ptr<BusConnection> bus;
};

}  // namespace platform
