#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/AppProxy/NEAppProxyFlow.h"
#include "Platform/Data/Bytes.h"
#include "Platform/Network/NWEndpoint.h"

namespace fenwarden {

// The DNS proxy's use of the system's proxied flows: opening them, reading
// the datagrams of a UDP flow with a way to answer each, and the remote end
// of a TCP flow. Keeps no state and takes no locks.
struct ProxyFlows {
    ProxyFlows() = delete;

    struct Datagram {
        platform::Bytes data;
        std::string host;  // the server the program asked
        std::string port;  // decimal
        // Writes one datagram back into the flow, as sent by that server.
        // Keeps the flow alive; may be called any number of times, from any thread.
        std::function<void(platform::Bytes)> answer;
    };

    static void open(platform::NEAppProxyFlow& flow, std::function<void(std::optional<int> error)> then);
    // One read: the datagrams whose endpoint is a host and a port, in order;
    // none when the read failed or delivered nothing.
    static void readDatagrams(const std::shared_ptr<platform::NEAppProxyUDPFlow>& flow,
                              std::function<void(std::optional<std::vector<Datagram>>)> then);
    static std::optional<std::pair<std::string, std::string>> remoteEndpoint(const platform::NEAppProxyTCPFlow& flow);
    // A name unchanged; an address as text, without an IPv6 zone.
    static std::string hostText(const platform::NWEndpoint::Host& host);
};

}  // namespace fenwarden
