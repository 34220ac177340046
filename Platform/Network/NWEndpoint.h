#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Where a connection goes, or where a proxied flow's datagram was sent.
struct NWEndpoint {
    struct Host {
        enum class Kind { name, ipv4, ipv6 };
        Kind kind = Kind::name;
        // A name as given, a dotted quad, or IPv6 text (possibly with a "%zone").
        std::string text;

        // An address text becomes an address, anything else a name.
        static Host from(const std::string& text);
        bool operator==(const Host&) const = default;
    };

    enum class Kind { hostPort, other };

    Kind kind = Kind::hostPort;
    Host host;
    uint16_t port = 0;
    // What an endpoint that is no host and port calls itself.
    std::string description;

    static NWEndpoint hostPort(const std::string& host, uint16_t port) {
        return {Kind::hostPort, Host::from(host), port, {}};
    }
    // A port number in decimal, 1 to 65535; none for anything else.
    static std::optional<uint16_t> parsePort(const std::string& text);

    bool operator==(const NWEndpoint&) const = default;
};

}  // namespace platform
